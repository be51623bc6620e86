// What the start-up code found on the initial stack.
#pragma once

#include <user/types.h>

enum : unsigned long {
	AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
	AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14,
	AT_PLATFORM = 15, AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25,
	AT_HWCAP2 = 26, AT_EXECFN = 31, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33,
	AT_MINSIGSTKSZ = 51,
};

struct auxv_entry {
	unsigned long type;
	unsigned long value;
};

extern "C" {
extern int user_argc;
extern char **user_argv;
extern char **user_envp;
extern const struct auxv_entry *user_auxv; // ends with an AT_NULL entry
}

// The value of an auxiliary-vector entry, or fallback when there is none.
unsigned long getauxval(unsigned long type, unsigned long fallback = 0);
// The value of an environment variable, or null.
const char *getenv(const char *name);

// Every program defines main; its result is the exit status.
int main(int argc, char **argv, char **envp);
