// File locks, leases and delegations.
#pragma once

struct inode;

// Breaks a delegation on the inode before it is changed; -EAGAIN with the
// inode stored (referenced) in *delegated_inode when the caller must wait.
int try_break_deleg(struct inode *inode, struct inode **delegated_inode);
// Waits for a broken delegation to go and drops the reference.
int break_deleg_wait(struct inode **delegated_inode);
// Breaks the leases that conflict with an open for mode (open flags).
int break_lease(struct inode *inode, unsigned int mode);
struct file;
// Drops every lock and lease the file holds, at its final release.
void locks_remove_file(struct file *filp);
// Drops the owner's POSIX locks on the file, at each close of a descriptor.
void locks_remove_posix(struct file *filp, void *owner);
