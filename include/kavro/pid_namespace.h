// Process-id name spaces: a task numbers its processes in the name space it
// belongs to; the initial one is level 0.
#pragma once

#include <kavro/container_of.h>
#include <kavro/idr.h>
#include <kavro/proc_ns.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

struct task_struct;
struct kmem_cache;
struct user_namespace;
struct ucounts;

// The name space still hands out numbers (bit of pids_live).
constexpr int NS_ADMITS_NEW = 0x80000000;

struct pid_namespace {
	unsigned int level;
	struct pid_namespace *parent;
	// Number -> struct pid, read under RCU, changed under pid_alloc_lock.
	struct idr idr;
	// Live numbers, plus NS_ADMITS_NEW while new ones may be given.
	int pids_live;
	// The task that adopts orphans of this name space (its process 1).
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	// References (the initial namespace is never freed), the owner and
	// the charge, and the signal its init is reported killed by after a
	// reboot request inside it.
	refcount_t refs;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	int reboot_signal;
	struct rcu_callback rcu;
	struct ns_header ns;
};

extern struct pid_namespace init_pid_ns;
inline struct pid_namespace *to_pid_ns(struct ns_header *ns) { return container_of(ns, struct pid_namespace, ns); }
// The name space's own vm.memfd_noexec value (0 to 2).
int pidns_memfd_noexec_scope(struct pid_namespace *ns);
// Namespaces nest at most this deep below the initial one.
constexpr unsigned int MAX_PID_NS_LEVEL_DEPTH = 32;

inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		refcount_inc(&ns->refs);
	return ns;
}
void put_pid_ns(struct pid_namespace *ns);
// The pid namespace for a new namespace set's children: old with a
// reference, or a new child namespace of it owned by user_ns with
// CL_NEW_PID_NS (an error pointer: -EINVAL when the caller already chose a
// namespace for its children, -ENOSPC too deep or over the limit, -ENOMEM).
struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old);
// Stops the namespace from handing out numbers.
void disable_pid_allocation(struct pid_namespace *ns);
// Run by the namespace's init as its last thread exits: kills and reaps
// every other member.
void zap_pid_ns_processes(struct pid_namespace *ns);

// The name space of the task's innermost process id.
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
// The reboot command issued in a name space: 0 for the initial one (the
// caller brings the machine down); a child name space handles it itself.
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);

// The lowest number handed out again after the numbers wrap.
constexpr int PID_WRAP_FLOOR = 300;
extern int pid_max;
extern int pid_max_floor;
constexpr int PID_MAX_CEILING = 32768;

// Reserves a number in ns: requested (exactly) when non-zero, else the next
// one cyclically, skipping below PID_WRAP_FLOOR once the cursor passed it.
// The number, or -EEXIST (requested in use), -EAGAIN (range full) or
// another map error. The entry stays empty until pid_ns_publish.
int pid_ns_alloc_number(struct pid_namespace *ns, int requested);
// Makes a reserved number find ptr (counting it live); gives a number back
// (live: it was published), returning what pids_live is left.
void pid_ns_publish(struct pid_namespace *ns, int nr, void *ptr);
int pid_ns_free_number(struct pid_namespace *ns, int nr, bool live);
