// Higher-level string operations: sizes for people, escaping, trimming and
// keyword matching.
#pragma once

#include <kavro/types.h>

#ifndef __user
#define __user
#endif

struct device;
struct file;
struct task_struct;

// Unit flags of string_get_size.
enum string_size_units : unsigned int {
	STRING_UNITS_10 = 0,             // 1000-based: kB, MB, ...
	STRING_UNITS_2 = 1,              // 1024-based: KiB, MiB, ...
	STRING_UNITS_MASK = 1,
	STRING_UNITS_NO_SPACE = 1U << 30, // no space between number and unit
	STRING_UNITS_NO_BYTES = 1U << 31, // no "B" after the unit
};

// Escape classes of string_unescape.
enum : unsigned int {
	UNESCAPE_SPACE = 0x01,
	UNESCAPE_OCTAL = 0x02,
	UNESCAPE_HEX = 0x04,
	UNESCAPE_SPECIAL = 0x08,
	UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL,
};

// Escape classes and pass-through rules of string_escape_mem.
enum : unsigned int {
	ESCAPE_SPACE = 0x01,
	ESCAPE_SPECIAL = 0x02,
	ESCAPE_NULL = 0x04,
	ESCAPE_OCTAL = 0x08,
	ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL,
	ESCAPE_NP = 0x10,  // pass printable characters
	ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP,
	ESCAPE_HEX = 0x20,
	ESCAPE_NA = 0x40,  // pass ASCII characters
	ESCAPE_NAP = 0x80, // pass printable ASCII characters
	ESCAPE_APPEND = 0x100, // escape the only-set in addition to the classes
};

char *skip_spaces(const char *str);
char *strim(char *s);
char *strreplace(char *str, char old, char new_char);
char *kstrdup_and_replace(const char *src, char old, char new_char, gfp_t gfp);

bool sysfs_streq(const char *s1, const char *s2);
int __sysfs_match_string(const char *const *array, size_t n, const char *str);
int match_string(const char *const *array, size_t n, const char *string);
#define sysfs_match_string(a, s) __sysfs_match_string(a, ARRAY_SIZE(a), s)

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

int string_get_size(u64 size, u64 blk_size, unsigned int units, char *buf, int len);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
inline int string_unescape_inplace(char *buf, unsigned int flags) { return string_unescape(buf, buf, 0, flags); }
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);

char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);

int parse_int_array_user(const char __user *from, size_t count, int **array);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n);

// What the quotable copies read: up to buflen bytes of a task's argument
// area (arguments separated by NUL bytes), and the path of an open file
// built at the end of buf (or an error pointer).
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
