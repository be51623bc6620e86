// Shell-style wildcard matching ("*", "?", "[...]" classes and "\" escapes).
#pragma once

#include <kavro/types.h>

// True when the whole string matches the pattern.
bool glob_match(const char *pat, const char *str);
// The same for a string of len bytes that need not be terminated.
bool glob_match_len(const char *pat, const char *str, size_t len);
