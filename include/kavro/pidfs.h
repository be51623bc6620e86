// Pid files: the file a pidfd descriptor stands for, on the internal pidfs.
#pragma once

struct file;
struct pid;

// Mounts the internal file system pid files live on.
void pidfs_init(void);
// A new pid file for pid (which it references) opened with flags, or an
// error pointer.
struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags);
// The pid a pid file stands for (no reference taken), or -EBADF as an
// error pointer for any other file.
struct pid *pidfd_pid(const struct file *file);
