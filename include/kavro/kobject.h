// Kobjects: named, reference-counted objects shown as sysfs directories,
// and ksets, the sets of kobjects that own a directory of their own.
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>
#include <kavro/sysfs.h>

struct kset;
struct kernfs_node;
struct kset_uevent_ops;

// What a kind of kobject does: release frees the object that embeds it
// when the last reference goes; sysfs_ops read and write its files.
struct kobject_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
};

struct kobject {
	const char *name;
	struct list_head entry; // in its kset's member list
	struct kobject *parent; // holds a reference while in the hierarchy
	struct kset *kset;
	const struct kobject_type *ktype;
	refcount_t refcount;
	unsigned char state_initialized : 1;
	unsigned char state_in_sysfs : 1;
	unsigned char state_add_uevent_sent : 1;
	unsigned char state_remove_uevent_sent : 1;
	unsigned char uevent_suppress : 1;
	struct kernfs_node *sd; // its sysfs directory, while it has one
};

struct kset {
	struct list_head list;
	spinlock_word list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

// The /sys/kernel and /sys/firmware directories.
extern struct kobject *kernel_kobj;
extern struct kobject *firmware_kobj;

// Count 1, the given type; the kset, if any, is set before.
void kobject_init(struct kobject *kobj, const struct kobject_type *ktype);
// kobject_init, then names the kobject and adds its directory under
// parent (null: its kset's directory). 0 or a negative error; either way
// the caller drops its reference with kobject_put.
int kobject_init_and_add(struct kobject *kobj, const struct kobject_type *ktype, struct kobject *parent,
			 const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_get(struct kobject *kobj);
// The last reference removes what is left in sysfs and calls the type's
// release.
void kobject_put(struct kobject *kobj);
// A synthetic event request written to a "uevent" file ("ACTION [UUID
// [KEY=VALUE ...]]"): 0, or -EINVAL for a request that names no action.
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
// Removes the directory and leaves the kset; the object lives on until
// its last reference goes.
void kobject_del(struct kobject *kobj);
// A kset named name under parent: the kset or null.
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj);
