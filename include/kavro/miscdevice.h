// Misc character devices: drivers that need a single device node claim one
// minor of major 10 with their own file operations.
#pragma once

#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct device;

constexpr int MISC_MAJOR = 10;
// Asks misc_register for a minor of its choosing (written back).
constexpr int MISC_DYNAMIC_MINOR = 255;

struct misc_char_device {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const void *const *groups;
	const char *nodename;
	umode_t mode;
};

// Registers the record (a dynamic minor is stored in it); 0 or -EBUSY, or
// the device-creation error.
int misc_register(struct misc_char_device *misc);
void misc_deregister(struct misc_char_device *misc);
// The open of every minor of major 10: the record's operations take over,
// with the record as the file's private data.
int misc_open(struct inode *inode, struct file *file);
