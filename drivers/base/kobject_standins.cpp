// What the kernel needs from the driver model's kobjects and ksets before
// the driver model exists: reference counts that call the type's release
// at zero, kset membership, and directories in the sysfs tree.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {
// /sys/kernel lives as long as the kernel.
void kernel_dir_release(struct kobject *) {}
const struct kobject_type kernel_dir_ktype = {kernel_dir_release, nullptr};
struct kobject kernel_dir = {"kernel", LIST_HEAD_INIT(kernel_dir.entry), nullptr, nullptr, &kernel_dir_ktype,
			     REFCOUNT_INIT(1), 1, 1, 0, 0, 0};

struct kobject firmware_dir = {"firmware", LIST_HEAD_INIT(firmware_dir.entry), nullptr, nullptr, &kernel_dir_ktype,
			       REFCOUNT_INIT(1), 1, 1, 0, 0, 0};

void kset_release(struct kobject *kobj) { kfree(container_of(kobj, struct kset, kobj)); }
const struct kobject_type kset_ktype = {kset_release, nullptr};

void leave_kset(struct kobject *kobj)
{
	struct kset *kset = kobj->kset;
	if (!kset)
		return;
	unsigned long flags;
	spin_lock_irqsave(&kset->list_lock, flags);
	list_del_init(&kobj->entry);
	spin_unlock_irqrestore(&kset->list_lock, flags);
	kobject_put(&kset->kobj);
}

// Names the kobject and adds its directory under parent, or under its
// kset's directory without one.
int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list args)
{
	const char *name = kvasprintf_const(GFP_KERNEL, fmt, args);
	if (!name)
		return -ENOMEM;
	kfree_const(kobj->name);
	kobj->name = name;
	if (!*name)
		return -EINVAL;
	parent = kobject_get(parent);
	struct kset *kset = kobj->kset;
	if (kset) {
		if (!parent)
			parent = kobject_get(&kset->kobj);
		kobject_get(&kset->kobj);
		unsigned long flags;
		spin_lock_irqsave(&kset->list_lock, flags);
		list_add_tail(&kobj->entry, &kset->list);
		spin_unlock_irqrestore(&kset->list_lock, flags);
	}
	kobj->parent = parent;
	const int err = sysfs_create_dir_ns(kobj, nullptr);
	if (err) {
		leave_kset(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (err == -EEXIST)
			pr_err("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       "kobject_add_internal", name);
		return err;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

// Takes the directory away and leaves the kset; the parent reference is
// the caller's to drop.
void remove_dir(struct kobject *kobj)
{
	sysfs_remove_dir(kobj);
	kobj->state_in_sysfs = 0;
	leave_kset(kobj);
	kobj->parent = nullptr;
}
} // namespace

// Stand-in until the driver model exists: /sys/kernel is a kobject of the in-memory sysfs tree.
__weak struct kobject *kernel_kobj = &kernel_dir;

// Stand-in until the driver model exists: /sys/firmware is a kobject of the in-memory sysfs tree.
__weak struct kobject *firmware_kobj = &firmware_dir;

// Stand-in until the driver model exists: sets the count to 1 and the type.
__weak void kobject_init(struct kobject *kobj, const struct kobject_type *ktype)
{
	if (WARN_ON(!kobj || !ktype))
		return;
	refcount_set(&kobj->refcount, 1);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->ktype = ktype;
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

// Stand-in until the driver model exists: initialises, names and adds the directory to the sysfs tree.
__weak int kobject_init_and_add(struct kobject *kobj, const struct kobject_type *ktype, struct kobject *parent,
				const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	const int err = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return err;
}

// Stand-in until the driver model exists: counts one more reference.
__weak struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		refcount_inc(&kobj->refcount);
	return kobj;
}

// Stand-in until the driver model exists: the last reference removes the directory and calls the release.
__weak void kobject_put(struct kobject *kobj)
{
	if (!kobj || !refcount_dec_and_test(&kobj->refcount))
		return;
	struct kobject *parent = kobj->parent;
	const char *name = kobj->name;
	if (kobj->state_in_sysfs)
		remove_dir(kobj);
	kobj->ktype->release(kobj);
	kfree_const(name);
	kobject_put(parent);
}

// Stand-in until the driver model exists: removes the directory from the sysfs tree and drops the parent.
__weak void kobject_del(struct kobject *kobj)
{
	if (!kobj || !kobj->state_in_sysfs)
		return;
	struct kobject *parent = kobj->parent;
	remove_dir(kobj);
	kobject_put(parent);
}

// Stand-in until the driver model exists: a kset whose kobject is a directory of the sysfs tree.
__weak struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
					struct kobject *parent_kobj)
{
	auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	INIT_LIST_HEAD(&kset->list);
	spin_lock_init(&kset->list_lock);
	kset->uevent_ops = uevent_ops;
	if (kobject_init_and_add(&kset->kobj, &kset_ktype, parent_kobj, "%s", name)) {
		kobject_put(&kset->kobj);
		return nullptr;
	}
	return kset;
}

// Stand-in until the driver model exists: no class device is made; the empty device stands for it.
__weak struct device *device_create(struct device_class *, struct device *, u32, void *, const char *, ...) { return nullptr; }
// Stand-in until the driver model exists: there is no class device to remove.
__weak void device_destroy(struct device_class *, u32) {}

// Stand-in until uevents exist: a request naming one of the eight actions is accepted (nobody can listen yet), others refused.
__weak int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	static const char *const actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	size_t len = 0;
	while (len < count && buf[len] != ' ')
		len++;
	for (const char *a : actions)
		if (len && strlen(a) == len && !memcmp(a, buf, len))
			return 0;
	pr_warn("synth uevent: %s: %s\n", kobj && kobj->name ? kobj->name : "unknown device",
		"unknown uevent action string");
	return -EINVAL;
}
