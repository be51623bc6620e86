// The system's names: what uname reports and the host and domain names, in
// UTS namespaces: a task sees those of its namespace set's UTS namespace.
#pragma once

#include <kavro/container_of.h>
#include <kavro/proc_ns.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

struct user_namespace;
struct ucounts;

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
	refcount_t refs;
	// The user namespace that owns it, and its charge (none for the
	// initial one).
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_header ns;
};

extern struct uts_namespace init_uts_ns;
inline struct uts_namespace *to_uts_ns(struct ns_header *ns) { return container_of(ns, struct uts_namespace, ns); }

inline struct new_utsname *init_utsname() { return &init_uts_ns.name; }
// The names the current task sees.
struct new_utsname *utsname();

inline struct uts_namespace *get_uts_ns(struct uts_namespace *ns)
{
	refcount_inc(&ns->refs);
	return ns;
}
void free_uts_ns(struct uts_namespace *ns);
inline void put_uts_ns(struct uts_namespace *ns)
{
	if (refcount_dec_and_test(&ns->refs))
		free_uts_ns(ns);
}
// The UTS namespace of a new namespace set: old with a reference, or a
// copy of its names owned by user_ns with CL_NEW_UTS_NS (an error pointer:
// -ENOSPC over the namespace limit, -ENOMEM).
struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old);
// Guards every name field: readers copy under it, changes take it for
// writing.
struct rw_semaphore;
extern struct rw_semaphore uts_sem;

// The machine name uname reports ("i386", "i486", ... by processor family).
extern char uts_machine[65];
