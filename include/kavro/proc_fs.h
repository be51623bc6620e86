// Files of the process file system made by other subsystems.
#pragma once

#include <kavro/seq_file.h>
#include <kavro/types.h>

struct proc_dir_entry;

// Creates a read-only sequence file under parent (null: the top directory)
// whose text comes from ops; null when it cannot be made.
struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       const struct seq_file_operations *ops);

struct inode;
struct task_struct;
// The task a /proc inode belongs to, referenced; null when it has none or
// the task is gone.
struct task_struct *get_proc_task(const struct inode *inode);
