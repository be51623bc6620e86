// The page count above which a range flush becomes a whole flush, and its
// file "tlb_single_page_flush_ceiling" in the debugfs directory "x86".
#pragma once

#include <kavro/types.h>
#include <kavro/uaccess.h>

extern unsigned long tlb_single_page_flush_ceiling;
// "%ld\n" of the ceiling into buf; the length written.
long tlbflush_ceiling_read(char *buf, size_t len);
// Sets the ceiling from at most 31 characters of text, an integer in any
// base; -EINVAL for a negative or malformed number or longer text, else
// count.
long tlbflush_ceiling_parse(const char *text, size_t count);
// The same from user memory; -EFAULT when it cannot be read.
long tlbflush_ceiling_write(const char __user *ubuf, size_t count);
