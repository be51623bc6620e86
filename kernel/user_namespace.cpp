// Id mapping of user namespaces. Only the initial namespace exists so far,
// and it maps every id except -1 to the same kernel id.
#include <kavro/user_namespace.h>

kuid_t make_kuid(struct user_namespace *, u32 uid) { return kuid_t{uid}; }
kgid_t make_kgid(struct user_namespace *, u32 gid) { return kgid_t{gid}; }
u32 from_kuid_munged(struct user_namespace *, kuid_t kuid) { return uid_valid(kuid) ? kuid.val : OVERFLOW_UID; }
u32 from_kgid_munged(struct user_namespace *, kgid_t kgid) { return gid_valid(kgid) ? kgid.val : OVERFLOW_GID; }
