// Capabilities: the privileges a task's credentials carry.
#pragma once

struct task_struct;
struct mnt_idmap;

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYSLOG = 34;

// Whether the current task's effective set holds the capability.
bool capable(int cap);

// Whether the task's effective set holds the capability; no audit record.
bool has_capability_noaudit(struct task_struct *t, int cap);

constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
// capable(cap), and the inode's owner and group are mapped in the caller's
// user namespace.
struct inode;
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_MKNOD = 27;
