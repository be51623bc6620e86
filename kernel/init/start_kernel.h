// What the start-up files share among themselves.
#pragma once

#include <kavro/types.h>

// The command line as the boot loader passed it, kept for readers.
const char *get_saved_command_line();

// The early initcall level, run before the other processors start.
void do_pre_smp_initcalls(void);
// Levels 0 to 7, each after its parameter pass.
void do_initcalls(void);

// Set from "rodata": make the kernel's read-only data read-only at the end
// of start-up.
extern bool rodata_enabled;
