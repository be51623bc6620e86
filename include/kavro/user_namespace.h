// User namespaces as the per-user counts see them, and the per-user records:
// one uid_record per user id, one ucounts per (user namespace, user id).
#pragma once

#include <kavro/atomic.h>
#include <kavro/cred.h>
#include <kavro/list.h>
#include <kavro/proc_ns.h>
#include <kavro/refcount.h>
#include <kavro/workqueue.h>

constexpr int UCOUNT_COUNTS = 10;
enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_TIME_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
};
constexpr int UCOUNT_RLIMIT_COUNTS = 4;
enum rlimit_type {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
};
// "Too big" as the rlimit counts report it.
constexpr long UCOUNT_TOO_BIG = 0x7fffffff;

// An id map: extents translating a namespace's ids to kernel ids. Up to
// five are kept inline; more (at most 340) in two arrays sorted by inside
// id (forward) and by kernel id (reverse). Written once; the count is
// stored last.
struct uid_gid_extent {
	u32 first;       // first id inside the namespace
	u32 lower_first; // its kernel id
	u32 count;
};
constexpr unsigned int UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr unsigned int UID_GID_MAP_MAX_EXTENTS = 340;
struct uid_gid_map {
	union {
		struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
	u32 nr_extents;
};

// The setgroups call may be used once a gid map exists.
constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1;

struct user_namespace {
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	long ucount_limits[UCOUNT_COUNTS];
	long rlimit_limits[UCOUNT_RLIMIT_COUNTS];
	// The creator's counts in the parent namespace: the next level up.
	struct ucounts *creator_ucounts;
	refcount_t refs;
	struct uid_gid_map uid_map, gid_map, projid_map;
	kgid_t group;
	unsigned long flags;
	bool creator_had_setfcap;
	struct work_item free_work;
	struct ns_header ns;
};

extern struct user_namespace init_user_ns;
inline struct user_namespace *to_user_ns(struct ns_header *ns) { return container_of(ns, struct user_namespace, ns); }

inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns && ns != &init_user_ns)
		refcount_inc(&ns->refs);
	return ns;
}
// The last reference frees the namespace (from a work item) and drops its
// parent.
void __put_user_ns(struct user_namespace *ns);
inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && ns != &init_user_ns && refcount_dec_and_test(&ns->refs))
		__put_user_ns(ns);
}

struct uid_record {
	refcount_t refs;
	struct hlist_node hash_link;
	kuid_t uid;
	atomic_long_t epoll_watches; // the user's epoll watches, against fs.epoll.max_user_watches
};
extern struct uid_record root_user;

struct uid_record *alloc_uid(kuid_t uid);
struct uid_record *find_user(kuid_t uid);
void free_uid(struct uid_record *up);
inline struct uid_record *get_uid(struct uid_record *up)
{
	if (up)
		refcount_inc(&up->refs);
	return up;
}

struct ucounts {
	struct hlist_node hash_link;
	struct user_namespace *ns;
	kuid_t uid;
	atomic_t refs;
	atomic_long_t counts[UCOUNT_COUNTS];
	atomic_long_t rlimit_counts[UCOUNT_RLIMIT_COUNTS];
};

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long limit);
inline long get_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
	return atomic_long_read(&ucounts->rlimit_counts[type]);
}

// Id mapping between a namespace's ids and kernel ids. The initial
// namespace maps every id but -1 to itself; an id without a mapping gives
// an invalid kernel id (or -1 going up), and the "munged" forms show an
// unmapped kernel id as the overflow id (65534).
constexpr u32 OVERFLOW_UID = 65534;
constexpr u32 OVERFLOW_GID = 65534;
kuid_t make_kuid(struct user_namespace *ns, u32 uid);
kgid_t make_kgid(struct user_namespace *ns, u32 gid);
u32 from_kuid(struct user_namespace *ns, kuid_t kuid);
u32 from_kgid(struct user_namespace *ns, kgid_t kgid);
u32 from_kuid_munged(struct user_namespace *ns, kuid_t kuid);
u32 from_kgid_munged(struct user_namespace *ns, kgid_t kgid);
// The kernel id of id..id+count-1 when one extent holds the whole range,
// else -1; and the way back.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_up(struct uid_gid_map *map, u32 id);
// Makes a child of cred's namespace owned by its effective ids and moves
// cred into it with every capability there: 0, -ENOSPC (too deep or over
// the limit), -EPERM (owner unmapped or chrooted), -ENOMEM.
int create_user_ns(struct cred *cred);
// With CL_NEW_USER_NS: new credentials in a new namespace (*new_cred).
int unshare_userns(u64 flags, struct cred **new_cred);
// Whether child is ancestor or lies below it.
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
// Whether setgroups may be used in ns (its gid map written, allowed).
bool userns_may_setgroups(struct user_namespace *ns);
// Writes a map of ns from text (the uid_map, gid_map and projid_map files):
// the count written or an error. cap_setid is CAP_SETUID, CAP_SETGID or -1
// (project ids); opener is the credentials the file was opened with.
long map_write(struct user_namespace *ns, const char *text, size_t count, int cap_setid, struct uid_gid_map *map,
	       struct uid_gid_map *parent_map, const struct cred *opener);
long proc_uid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener);
long proc_gid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener);
long proc_projid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener);
// The setgroups file: "allow" or "deny" (count written, -EINVAL, -EPERM).
long proc_setgroups_write(struct user_namespace *ns, const char *text, size_t count);
inline bool uid_valid(kuid_t uid) { return uid.val != INVALID_ID; }
inline bool gid_valid(kgid_t gid) { return gid.val != INVALID_ID; }

// Sets the initial namespace's limits from the thread limit.
void init_user_ns_limits(int thread_limit);
