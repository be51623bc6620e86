// Task credentials.
#pragma once

#include <kavro/types.h>

struct kuid_t {
	u32 val;
};
struct kgid_t {
	u32 val;
};

inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }

// A task's credentials: only the ids read so far.
struct cred {
	kuid_t uid, suid, euid, fsuid;
	kgid_t gid, sgid, egid, fsgid;
};

// The current task's credentials.
const struct cred *current_cred();

// Whether the caller's fs group or one of its supplementary groups is gid.
bool in_group_p(kgid_t grp);
