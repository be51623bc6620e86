// The system's names: what uname reports and the host and domain names.
// Only the initial name space exists; every task sees it.
#pragma once

#include <kavro/types.h>

// Each field holds at most 64 characters and its terminating zero.
constexpr size_t __NEW_UTS_LEN = 64;

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

// The names stay the first member: crash-dump readers find them at the
// start of the record.
struct uts_namespace {
	struct new_utsname name;
};

extern struct uts_namespace init_uts_ns;

inline struct new_utsname *init_utsname() { return &init_uts_ns.name; }
// The names the current task sees (every task sees the initial ones).
inline struct new_utsname *utsname() { return &init_uts_ns.name; }
// Guards every name field: readers copy under it, changes take it for
// writing.
struct rw_semaphore;
extern struct rw_semaphore uts_sem;

// The machine name uname reports ("i386", "i486", ... by processor family).
extern char uts_machine[65];
