// The magic SysRq keys: emergency commands run from a key, the
// "sysrq-trigger" file or the serial line, enabled in groups by a mask.
#pragma once

#include <kavro/types.h>

// The mask bits that enable groups of commands (1 enables every command).
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_KEYBOARD = 0x0004;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;

// One command: its handler, the word of the help line, the message printed
// before it runs and the mask bit that must be enabled (0: none).
struct sysrq_key_op {
	void (*handler)(u8 key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

// Runs the command of key; check_mask false skips the enable test.
void __handle_sysrq(u8 key, bool check_mask);
// Runs the command of key when SysRq is on.
void handle_sysrq(u8 key);
// Fills the key's empty slot (0), or -1 when it is taken; a key without a
// slot gives 0 and stores nothing.
int register_sysrq_key(u8 key, const struct sysrq_key_op *op);
// Empties the key's slot when it holds op (0), else -1.
int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op);
// The current enable mask (1: every command).
int sysrq_mask(void);
// Applies a new enable mask; 0.
int sysrq_toggle_support(int enable_mask);
// The command character of each input key code (0: none).
constexpr unsigned int SYSRQ_KEY_CODES = 768;
extern const u8 sysrq_xlate[SYSRQ_KEY_CODES];
