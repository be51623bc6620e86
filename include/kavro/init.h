// Boot parameters and start-up code.
#pragma once

#include <kavro/compiler.h>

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

// The command line as the boot loader passed it.
extern "C" char boot_command_line[];

void parse_early_param();
void parse_early_options(char *cmdline);
char *next_arg(char *args, char **param, char **val);

// Initcalls: functions run once at start-up, level by level.
using initcall_t = int (*)(void);
#define __define_initcall(fn, id)                                                     \
	static const initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") \
		__aligned(__alignof__(initcall_t)) = fn
#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
extern "C" const initcall_t __initcall_start[], __initcall0_start[], __initcall_end[];
