// sysfs: the files and links in the directories that kobjects show under
// /sys.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct kobject;

// One file of a kobject's directory.
struct attribute {
	const char *name;
	umode_t mode;
};

// Files made and removed together in a kobject's directory; attrs ends
// with a null entry.
struct attribute_group {
	struct attribute **attrs;
};

// How a kind of kobject reads and writes its files. buf holds a page, and
// a written text ends in a zero byte after count bytes.
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

struct file;

// A file of raw bytes in a kobject's directory, read at any offset through
// its own callback (size 0: no limit).
struct bin_attribute {
	struct attribute attr;
	size_t size;
	void *priv;
	ssize_t (*read)(struct file *file, struct kobject *kobj, const struct bin_attribute *attr, char *buf, s64 off,
			size_t count);
};

// A kobject's directory, under its parent's (the sysfs root without one):
// 0, -EEXIST when the name is taken, -ENOMEM.
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
// Removes the directory with everything in it.
void sysfs_remove_dir(struct kobject *kobj);
// Creates the group's files in the kobject's directory, all or none: 0 or
// a negative error.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
// A link NAME in kobj's directory to target's directory: 0, -EEXIST when
// the name is taken, -ENOENT when target has no directory.
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
// Removes the link NAME from kobj's directory if there is one.
void sysfs_remove_link(struct kobject *kobj, const char *name);
// Files one at a time, and groups removed again.
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
// Binary files: created with the attribute's mode and size (0 or a
// negative error), and removed by name.
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
// A read callback that copies from the attribute's priv at the offset.
ssize_t sysfs_bin_attr_simple_read(struct file *file, struct kobject *kobj, const struct bin_attribute *attr,
				   char *buf, s64 off, size_t count);
// An empty directory to mount on, in kobj's directory.
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);
// Formats into an attribute's page (at offset at); the bytes written, 0
// for a buffer that is not a page.
ssize_t sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
ssize_t sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);
// Makes the sysfs tree and registers the file system, at mount set-up.
int sysfs_init(void);

// Look-ups in the sysfs tree by path, for tests. Paths start with "/sys/"
// and links on the way are followed.
// The directory at path with a reference taken, or null.
struct kobject *sysfs_tree_get(const char *path);
// The name of the directory the link at path points to: its length,
// -EINVAL when path is no link, -ENOENT when nothing is there.
int sysfs_tree_readlink(const char *path, char *buf, size_t len);
// Reads or writes the file at path through its kobject's sysfs
// operations: what show or store returned, -ENOENT when there is no such
// file. A read keeps at most len - 1 bytes and ends them with a zero.
ssize_t sysfs_tree_read(const char *path, char *buf, size_t len);
ssize_t sysfs_tree_write(const char *path, const char *text, size_t len);
