// NMI handler chains: one chain per NMI type, run by the NMI handler.
#pragma once

#include <kavro/cpu.h>
#include <kavro/list.h>
#include <kavro/types.h>
#include <x86/reboot.h>
#include <x86/tsc.h>
#include <kavro/panic.h>

struct pt_regs;

enum { NMI_LOCAL = 0, NMI_UNKNOWN, NMI_SERR, NMI_IO_CHECK, NMI_MAX };
constexpr unsigned long NMI_HANDLER_FIRST = 1UL << 0;
constexpr int NMI_DONE = 0, NMI_HANDLED = 1;

using nmi_handler_t = int (*)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

// An action ready for registration: its list link is empty.
#define NMI_ACTION_INIT(n, fn, fl) {LIST_HEAD_INIT(n.list), fn, 0, fl, #n}

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);
int nmi_handle(unsigned int type, struct pt_regs *regs);
void stop_nmi();
void restart_nmi();
void local_touch_nmi();
unsigned char default_get_nmi_reason();
void default_do_nmi(struct pt_regs *regs);

extern u64 nmi_longest_ns;
extern int nmi_ignore_count;
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};
extern struct nmi_stats nmi_stats[NR_CPUS];

inline bool list_empty_careful_entry(const struct list_head *l) { return l->next == l && l->prev == l; }

// Services of other code the NMI handler calls.
bool microcode_nmi_handler_enabled();
bool microcode_nmi_handler();
void microcode_offline_nmi_handler();

// Asks every online processor for a backtrace; false when that cannot be done.
bool trigger_all_cpu_backtrace();
