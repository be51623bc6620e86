// Option strings and command lines: integer lists, sizes with suffixes,
// words of the form param=value, and argument vectors.
#pragma once

#include <kavro/types.h>

// Reads one integer at *str and advances past it: 0 no number, 1 a number
// ending the list, 2 a number followed by "," (consumed), 3 a number
// followed by "-" (a range; the cursor stays on the "-").
int get_option(char **str, int *pint);
// Reads a list like "1,3-5,9" into ints[1..nints-1] with the count in
// ints[0]; nints 0 only counts. Returns the text after the list.
char *get_options(const char *str, int nints, int *ints);
// A size with an optional K, M, G, T, P or E suffix.
unsigned long long memparse(const char *ptr, char **retptr);
// True when option is one of the comma-separated words of str.
bool parse_option_str(const char *str, const char *option);
// Splits off the next word of args (double quotes group white space);
// param and val point into args, val is null without "=". Returns the start
// of the following word.
char *next_arg(char *args, char **param, char **val);

// The white-space separated words of str as a null-terminated vector, or
// null; argv_free releases it.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

// Early searches of the raw boot command line (at most 2048 characters;
// any code up to 32 counts as white space). The first returns the 1-based
// position of the word equal to option, 0 when absent; the second copies the
// value of the last option=value word and returns its length, -1 when absent.
// Both return -1 for a null command line.
int cmdline_find_option_bool(const char *cmdline_ptr, const char *option);
int cmdline_find_option(const char *cmdline_ptr, const char *option, char *buffer, int bufsize);
