// Boot parameters and start-up code.
#pragma once

#include <kavro/compiler.h>
#include <kavro/cmdline.h>

// A boot parameter handled by a function that takes the value text; early
// ones run before memory set-up.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                         \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;       \
	static const struct obs_kernel_param __setup_##unique_id __used                   \
		__section(".init.setup") __aligned(__alignof__(struct obs_kernel_param)) = \
			{__setup_str_##unique_id, fn, early}

// "name=" style: the handler gets the text after the equals sign.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];

// The architecture's late timer set-up, run once interrupts are on (null:
// none).
extern void (*late_time_init)(void);

// The command line as the boot loader passed it.
extern "C" char boot_command_line[];

void parse_early_param();
void parse_early_options(char *cmdline);

// Initcalls: functions run once at start-up, level by level. Each level is
// an array of 32-bit place-relative offsets: the function lies at the
// entry's own address plus its value.
using initcall_t = int (*)(void);
using initcall_entry_t = int;

inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
	return reinterpret_cast<initcall_t>(reinterpret_cast<unsigned long>(entry) + *entry);
}

#ifdef KAVRO_HOST_TEST
// Host programs keep a plain pointer: no level table is linked there.
#define __define_initcall(fn, id) [[maybe_unused]] static const initcall_t __initcall_##fn##id = fn
#else
// The offset is emitted into the level's section by a stub that is never
// called and lives with the start-up code.
#define __define_initcall(fn, id)                                                                 \
	[[gnu::used, gnu::section(".init.text")]] static void __initcall_stub_##fn##id(void)       \
	{                                                                                         \
		asm(".pushsection \".initcall" #id ".init\", \"a\"\n\t.balign 4\n\t.long %c0 - .\n\t.popsection" \
		    : : "i"(fn));                                                                 \
	}
#endif
#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)

// Console initcalls: run by console_init, early in start-up and before the
// initcall levels, by drivers whose consoles must come up first. Their
// table has the same place-relative form.
#ifdef KAVRO_HOST_TEST
#define console_initcall(fn) [[maybe_unused]] static const initcall_t __con_initcall_##fn = fn
#else
#define console_initcall(fn)                                                                      \
	[[gnu::used, gnu::section(".init.text")]] static void __con_initcall_stub_##fn(void)       \
	{                                                                                         \
		asm(".pushsection \".con_initcall.init\", \"a\"\n\t.balign 4\n\t.long %c0 - .\n\t.popsection" \
		    : : "i"(fn));                                                                 \
	}
#endif
extern "C" const initcall_entry_t __con_initcall_start[], __con_initcall_end[];

// The level arrays, back to back: early, then 0 to 7.
extern "C" const initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[],
	__initcall7_start[], __initcall_end[];

// Runs one initcall with the start-up checks: the initcall's result, or
// -EPERM when it is blacklisted.
int do_one_initcall(initcall_t fn);
// Whether "initcall_blacklist=" names the function.
bool initcall_blacklisted(initcall_t fn);
extern bool initcall_debug;

// The architecture-independent start-up (kernel/init/main.cpp).
extern "C" [[noreturn]] void start_kernel();
