// Stand-ins for the credential and capability services of processes.
#include <kavro/capability.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>

// Stand-in until user namespaces exist: every id is mapped, so the capability alone decides.
__weak bool capable_wrt_inode_uidgid(struct mnt_idmap *, const struct inode *, int cap) { return capable(cap); }
