// What the lock engines and the leases share inside the file layer.
#pragma once

#include <kavro/filelock.h>

// Lock records and their queues.
void locks_init_core(struct file_lock_core *flc);
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type);
void locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter,
			bool (*conflict)(struct file_lock_core *, struct file_lock_core *));
void locks_wake_up_blocks(struct file_lock_core *blocker);
int locks_delete_block_core(struct file_lock_core *waiter);
// Sleeps until the request is no longer queued; -512 on a signal.
int locks_wait_unblocked(struct file_lock_core *flc);
// The same for at most timeout ticks: what is left of it (at least 1) once
// unqueued, 0 when it ran out, -512 on a signal.
long locks_wait_unblocked_timeout(struct file_lock_core *flc, long timeout);
// Unlinks a lock or lease from its inode list onto a disposal list.
void locks_delete_lock(struct file_lock_core *fl, struct list_head *dispose);
void locks_dispose_list(struct list_head *dispose);

// Leases.
void filelease_init(void);
void locks_free_lease(struct file_lock_core *flc);
// The type a lease is heading for: unlock or read while it is being broken.
int lease_target_type(struct file_lease *fl);
// Removes the leases of a file at its release.
void locks_remove_lease(struct file *filp, struct file_lock_context *ctx);
