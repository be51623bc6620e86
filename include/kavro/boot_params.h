// The words of the boot command line that no parameter claims: they become
// the first program's arguments and environment.
#pragma once

// Argument slots 1 to 32 and environment entries 0 to 32 (two presets
// included); each array stays null-terminated.
constexpr unsigned int MAX_INIT_ARGS = 32;
constexpr unsigned int MAX_INIT_ENVS = 32;

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
// The programs named by "init=" (none by default) and "rdinit=" ("/init").
extern const char *execute_command;
extern const char *ramdisk_execute_command;
// Set by "reset_devices": drivers reset hardware a previous kernel left running.
extern int reset_devices;
// The kind ("init" or "env") and the word of an overflow, or null.
extern const char *panic_later, *panic_param;

// Puts back the "=" between a word's name and value (in place).
void repair_env_string(char *param, char *val);
// The main pass's handler of unclaimed words, and the one for the words
// after "--".
int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
void print_unknown_bootoptions();
// The words after the first "--" (null or an error pointer: none), each an
// argument of the first program.
void parse_init_args(char *args);

// The main pass over the command line (modified in place), then the words
// after "--", then the report of what user space will get.
void parse_boot_command_line(char *command_line);
// Panics when a word found no argument or environment slot.
void check_boot_init_vars();

// Whether a boot parameter name is an alias of a sysctl.
bool sysctl_is_alias(char *param);
