// Kernel symbols: names for code addresses in reports.
#pragma once

#include <kavro/types.h>

// Room for "name+0xoffset/0xsize [module buildid]".
constexpr int KSYM_NAME_LEN = 512;
constexpr int KSYM_SYMBOL_LEN = 36 + KSYM_NAME_LEN + 3 + 56 + 42 + 1;

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

int core_kernel_text(unsigned long addr);
int __kernel_text_address(unsigned long addr);
