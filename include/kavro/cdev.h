// Character devices: ranges of device numbers reserved under a name, and
// the cdev objects that serve them with their file operations.
#pragma once

#include <kavro/fs.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct seq_file;

// One character device: count numbers from dev, served by ops.
struct cdev {
	struct kobject kobj;
	void *owner;
	const struct file_operations *ops;
	struct list_head list; // the inodes bound to it
	kdev_t dev;
	unsigned int count;
};

constexpr unsigned int CHRDEV_MAJOR_MAX = 512;
constexpr unsigned int CHRDEV_MAJOR_HASH_SIZE = 255;

// Reserves count numbers from first under name (split at major boundaries); 0 or an error.
int register_chrdev_region(kdev_t first, unsigned int count, const char *name);
// Reserves count numbers with a free major from minor baseminor; the first in *dev.
int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
// Releases the ranges registered with exactly these bounds.
void unregister_chrdev_region(kdev_t first, unsigned int count);
// A range plus a cdev named name; 0 (major given), the chosen major, or an error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}

struct cdev *cdev_alloc();
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
// Publishes the cdev for [dev, dev + count); 0 or an error.
int cdev_add(struct cdev *p, kdev_t dev, unsigned int count);
void cdev_set_parent(struct cdev *p, struct kobject *kobj);
void cdev_del(struct cdev *p);
void cdev_put(struct cdev *p);
// Unbinds an inode from its cdev (inode eviction).
void cd_forget(struct inode *inode);
// The /proc/devices lines of one major.
void chrdev_show(struct seq_file *f, unsigned int major);
int chrdev_open(struct inode *inode, struct file *filp);
// The operations every character-device inode starts with.
extern const struct file_operations def_chr_fops;
// The registry's start-up.
void chrdev_init(void);
