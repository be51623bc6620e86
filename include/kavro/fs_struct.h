// A task's file-system context: root, working directory and umask.
#pragma once

#include <kavro/dcache.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_word lock;
	seqcount_t seq;
	int umask;
	int in_exec;
	struct path root, pwd;
};

// The context of the first task, and of every task that has none of its own.
extern struct fs_struct init_fs;
// The calling task's context.
struct fs_struct *current_fs(void);
// Detaches the task from its context, freeing the context with its last user.
void exit_fs(struct task_struct *tsk);
int current_umask(void);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
// Every task (and the initial context) whose root or working directory is
// old_root gets new_root instead.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
