// Pattern-table tokenizer for option strings such as mount options, and
// shell-style wildcard matching.
#pragma once

#include <kavro/types.h>

// A pattern captures at most this many arguments.
constexpr int MAX_OPT_ARGS = 3;

// One table row: a pattern like "uid=%u"; the row with a null pattern ends
// the table and its token is returned when nothing matches.
struct match_token {
	int token;
	const char *pattern;
};
using match_table_t = struct match_token[];

// A captured argument: the text from "from" up to (not including) "to",
// neither copied nor terminated.
struct substring_t {
	char *from;
	char *to;
};

int match_token(char *s, const struct match_token *table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);
