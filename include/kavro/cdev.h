// Character devices: number ranges and the file operations behind them.
#pragma once

#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/types.h>

// One registered character device: count numbers from dev, served by ops.
struct cdev {
	void *owner;
	const struct file_operations *ops;
	struct list_head list;
	kdev_t dev;
	unsigned int count;
};

// Reserves count numbers from first under name; 0 or an error.
int register_chrdev_region(kdev_t first, unsigned int count, const char *name);
// Reserves count numbers with a free major from minor baseminor; the first in *dev.
int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(kdev_t first, unsigned int count);
struct cdev *cdev_alloc();
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *p, kdev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
