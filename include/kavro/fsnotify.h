// File notification: the events the name-space operations report.
#pragma once

struct inode;
struct dentry;
struct qstr;

void fsnotify_create(struct inode *dir, struct dentry *dentry);
void fsnotify_mkdir(struct inode *dir, struct dentry *dentry);
void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry);
void fsnotify_delete(struct inode *dir, struct inode *inode, struct dentry *dentry);
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, bool isdir,
		   struct inode *target, struct dentry *moved);
void fsnotify_change(struct dentry *dentry, unsigned int ia_valid);
// An extended attribute of the dentry's inode changed.
void fsnotify_xattr(struct dentry *dentry);
struct file;
// Events of open files: opened, read, written, closed.
void fsnotify_open(struct file *file);
void fsnotify_access(struct file *file);
void fsnotify_modify(struct file *file);
void fsnotify_close(struct file *file);
