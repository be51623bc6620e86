// File locks, leases and delegations.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct inode;
struct file;
struct seq_file;
struct files_struct;
struct pid_namespace;

// Lock record flags.
constexpr unsigned int LK_POSIX = 0x1;
constexpr unsigned int LK_FLOCK = 0x2;
constexpr unsigned int LK_DELEG = 0x4;
constexpr unsigned int LK_ACCESS = 0x8;
constexpr unsigned int LK_EXISTS = 0x10;
constexpr unsigned int LK_LEASE = 0x20;
constexpr unsigned int LK_CLOSE = 0x40;
constexpr unsigned int LK_SLEEP = 0x80;
constexpr unsigned int LK_DOWNGRADE_PENDING = 0x100;
constexpr unsigned int LK_UNLOCK_PENDING = 0x200;
constexpr unsigned int LK_OFD = 0x400;
constexpr unsigned int LK_LAYOUT = 0x800;

// Lock types.
constexpr unsigned char F_RDLCK = 0;
constexpr unsigned char F_WRLCK = 1;
constexpr unsigned char F_UNLCK = 2;

// The end of a lock that reaches the end of the file however far it grows.
constexpr s64 OFFSET_MAX = 0x7fffffffffffffffLL;
// An engine's answer: the request is queued behind a conflicting lock.
constexpr int LOCK_DEFERRED = 1;
// The command a file's lock operation gets to cancel a request.
constexpr int F_CANCELLK = 1029;

// The head that lock and lease records share.
struct file_lock_core {
	struct file_lock_core *flc_blocker;      // what this request waits behind
	struct list_head flc_list;               // in one of the inode's lists
	struct hlist_node flc_link;              // in the blocked-request hash
	struct list_head flc_blocked_requests;   // requests waiting behind this one
	struct list_head flc_blocked_member;     // in the blocker's list
	void *flc_owner;
	unsigned int flc_flags;
	unsigned char flc_type;
	int flc_pid;
	struct wait_queue_head flc_wait;
	struct file *flc_file;
};

struct file_lock;
struct lock_data_ops {
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*fl_release_private)(struct file_lock *fl);
};
struct lock_callbacks {
	void *lm_mod_owner;
	void *(*lm_get_owner)(void *owner);
	void (*lm_put_owner)(void *owner);
	void (*lm_notify)(struct file_lock *fl);
	int (*lm_grant)(struct file_lock *fl, int result);
	bool (*lm_lock_expirable)(struct file_lock *fl);
	void (*lm_expire_lock)(void);
};

// A POSIX, open-file-description or flock lock, or a request for one.
struct file_lock {
	struct file_lock_core c;
	s64 fl_start;
	s64 fl_end;
	const struct lock_data_ops *fl_ops;
	const struct lock_callbacks *fl_lmops;
	void *fl_private[4];
};

// The locks and leases of one inode.
struct file_lock_context {
	spinlock_word flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

// The user's lock descriptions, 16 and 24 bytes.
struct flock {
	short l_type;
	short l_whence;
	int l_start;
	int l_len;
	int l_pid;
};
struct __attribute__((packed)) flock64 {
	short l_type;
	short l_whence;
	s64 l_start;
	s64 l_len;
	int l_pid;
};
static_assert(sizeof(struct flock) == 16 && sizeof(struct flock64) == 24);

// fcntl lock commands.
constexpr unsigned int F_GETLK = 5;
constexpr unsigned int F_SETLK = 6;
constexpr unsigned int F_SETLKW = 7;
constexpr unsigned int F_GETLK64 = 12;
constexpr unsigned int F_SETLK64 = 13;
constexpr unsigned int F_SETLKW64 = 14;
constexpr unsigned int F_OFD_GETLK = 36;
constexpr unsigned int F_OFD_SETLK = 37;
constexpr unsigned int F_OFD_SETLKW = 38;

int filelock_init(void);

// Records.
struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);

// Engines and entry points.
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int locks_delete_block(struct file_lock *waiter);
bool vfs_inode_has_locks(struct inode *inode);
bool locks_owner_has_blockers(struct file_lock_context *flctx, void *owner);
void locks_free_lock_context(struct inode *inode);
int locks_translate_pid(struct file_lock_core *fl, struct pid_namespace *ns);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

// The fcntl lock commands: the 16-byte form (commands 5-7) and the 24-byte one.
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock);

// Breaks a delegation on the inode before it is changed; -EAGAIN with the
// inode stored (referenced) in *delegated_inode when the caller must wait.
int try_break_deleg(struct inode *inode, struct inode **delegated_inode);
// Waits for a broken delegation to go and drops the reference.
int break_deleg_wait(struct inode **delegated_inode);
// Breaks the leases that conflict with an open for mode (open flags).
int break_lease(struct inode *inode, unsigned int mode);
// Drops every lock and lease the file holds, at its final release.
void locks_remove_file(struct file *filp);
// Drops the owner's POSIX locks on the file, at each close of a descriptor.
void locks_remove_posix(struct file *filp, void *owner);

struct fasync_struct;
struct file_lease;
struct lease_callbacks {
	bool (*lm_break)(struct file_lease *fl);
	int (*lm_change)(struct file_lease *fl, int type, struct list_head *dispose);
	void (*lm_setup)(struct file_lease *fl, void **priv);
	bool (*lm_breaker_owns_lease)(struct file_lease *fl);
};

// A lease, delegation or layout lease, or a breaker's request.
struct file_lease {
	struct file_lock_core c;
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct lease_callbacks *fl_lmops;
};
int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose);

// Breaks the leases of the inode that conflict with an access of mode (open
// flags; O_NONBLOCK does not wait) by a breaker of kind LK_LEASE or LK_DELEG.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int kind);
// Sets (type 0 or 1) or removes (type 2) a lease: vfs_setlease checks the
// caller's right to, kernel_setlease does not; generic_setlease is what a
// file without a setlease operation gets. *lease is cleared when the inode
// took the record; priv is the holder's fasync entry for an add (cleared
// when taken) and points to the owner for a removal.
int vfs_setlease(struct file *filp, int type, struct file_lease **lease, void **priv);
int kernel_setlease(struct file *filp, int type, struct file_lease **lease, void **priv);
int generic_setlease(struct file *filp, int type, struct file_lease **lease, void **priv);
struct notifier_entry;
// Told (type, record) of every lease about to be set.
int lease_register_notifier(struct notifier_entry *nb);
void lease_unregister_notifier(struct notifier_entry *nb);
struct timespec64;
// Sets *time to now while the inode's first lease is a write lease.
void lease_get_mtime(struct inode *inode, struct timespec64 *time);
// The fcntl lease commands.
int fcntl_setlease(unsigned int fd, struct file *filp, int type);
int fcntl_getlease(struct file *filp);
