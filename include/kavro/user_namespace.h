// User namespaces as the per-user counts see them, and the per-user records:
// one uid_record per user id, one ucounts per (user namespace, user id).
#pragma once

#include <kavro/atomic.h>
#include <kavro/cred.h>
#include <kavro/list.h>
#include <kavro/refcount.h>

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

struct user_namespace {
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	long ucount_limits[UCOUNT_COUNTS];
	long rlimit_limits[UCOUNT_RLIMIT_COUNTS];
	// The creator's counts in the parent namespace: the next level up.
	struct ucounts *creator_ucounts;
	refcount_t refs;
};

extern struct user_namespace init_user_ns;

inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns && ns != &init_user_ns)
		refcount_inc(&ns->refs);
	return ns;
}
// User namespaces other than the initial one are made by unshare and
// clone; until then the only one lives for ever.
inline void put_user_ns(struct user_namespace *ns) {}

struct uid_record {
	refcount_t refs;
	struct hlist_node hash_link;
	kuid_t uid;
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
// an invalid kernel id, and the "munged" forms show an unmapped kernel id
// as the overflow id (65534).
constexpr u32 OVERFLOW_UID = 65534;
constexpr u32 OVERFLOW_GID = 65534;
kuid_t make_kuid(struct user_namespace *ns, u32 uid);
kgid_t make_kgid(struct user_namespace *ns, u32 gid);
u32 from_kuid_munged(struct user_namespace *ns, kuid_t kuid);
u32 from_kgid_munged(struct user_namespace *ns, kgid_t kgid);
inline bool uid_valid(kuid_t uid) { return uid.val != INVALID_ID; }
inline bool gid_valid(kgid_t gid) { return gid.val != INVALID_ID; }

// Sets the initial namespace's limits from the thread limit.
void init_user_ns_limits(int thread_limit);
