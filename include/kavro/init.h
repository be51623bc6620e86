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
