// Sequential text files built from records.
#pragma once

#include <kavro/types.h>

struct seq_file;

// Appends len bytes; 0 when they fit, else -1 with the buffer marked full.
int seq_write(struct seq_file *m, const void *data, size_t len);
// Moves the text at p down to s, escaping the characters of esc as a
// backslash and three octal digits; the end of the result, or null when the
// escapes do not fit in front of the remaining text.
char *mangle_path(char *s, const char *p, const char *esc);
// Appends formatted text.
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
