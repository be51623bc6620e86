// Files with no name in any directory, all on one shared inode of the
// internal "anon_inodefs"; their /proc links read "anon_inode:<name>".
#pragma once

struct file;
struct file_operations;

// A file on the shared inode with the access mode and O_NONBLOCK of flags.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
// The same, installed in a new descriptor (O_CLOEXEC of flags applies).
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
