// The character-device registry: ranges of device numbers reserved under a
// name (listed in /proc/devices), and the device-number map from which
// opening a character-device inode finds its cdev and file operations.
#include <kavro/cdev.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/kobj_map.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

namespace {

constexpr unsigned int CHRDEV_MINOR_LIMIT = 0x100000; // minors 0 to 0xfffff
// Dynamic majors: first 254 down to 234, then 511 down to 384.
constexpr unsigned int CHRDEV_DYN_HIGH = 254, CHRDEV_DYN_LOW = 234;
constexpr unsigned int CHRDEV_DYN_EXT_HIGH = 511, CHRDEV_DYN_EXT_LOW = 384;

struct kobj_map *cdev_map;
DEFINE_MUTEX(chrdevs_lock);
DEFINE_SPINLOCK(cdev_lock);

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
};
struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

int find_dynamic_major()
{
	for (unsigned int i = CHRDEV_DYN_HIGH; i >= CHRDEV_DYN_LOW; i--) {
		if (!chrdevs[i])
			return static_cast<int>(i);
	}
	for (unsigned int i = CHRDEV_DYN_EXT_HIGH; i >= CHRDEV_DYN_EXT_LOW; i--) {
		struct char_device_struct *cd;
		for (cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
			if (cd->major == i)
				break;
		if (!cd)
			return static_cast<int>(i);
	}
	return -EBUSY;
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
						    const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
		       CHRDEV_MAJOR_MAX - 1);
		return static_cast<struct char_device_struct *>(ERR_PTR(-EINVAL));
	}
	if (static_cast<unsigned int>(minorct) > CHRDEV_MINOR_LIMIT - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a "
		       "single major\n",
		       name, baseminor, baseminor + static_cast<unsigned int>(minorct) - 1, 0U, CHRDEV_MINOR_LIMIT - 1);
		return static_cast<struct char_device_struct *>(ERR_PTR(-EINVAL));
	}
	auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));

	mutex_lock(&chrdevs_lock);
	int ret;
	struct char_device_struct **cp;
	if (major == 0) {
		ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			goto out;
		}
		major = static_cast<unsigned int>(ret);
	}
	ret = -EBUSY;
	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
		struct char_device_struct *c = *cp;
		if (c->major < major)
			continue;
		if (c->major > major)
			break;
		if (c->baseminor + static_cast<unsigned int>(c->minorct) <= baseminor)
			continue;
		if (c->baseminor >= baseminor + static_cast<unsigned int>(minorct))
			break;
		goto out; // overlaps
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strscpy(cd->name, name, sizeof(cd->name));
	cd->next = *cp;
	*cp = cd;
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return static_cast<struct char_device_struct *>(ERR_PTR(ret));
}

struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor, int minorct)
{
	struct char_device_struct *cd = nullptr;
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
			cd = *cp;
			*cp = cd->next;
			break;
		}
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

// The end of the piece of [n, to) that lies within n's major.
kdev_t piece_end(kdev_t n, kdev_t to)
{
	const kdev_t next = MKDEV(MAJOR(n) + 1, 0);
	return next > to || next == 0 ? to : next;
}

// ---- cdev objects ----

void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
	spin_unlock(&cdev_lock);
}

void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

const struct kobject_type ktype_cdev_default = {.release = cdev_default_release};
const struct kobject_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// Pins the owner and takes a reference, unless the cdev is going away.
struct kobject *cdev_get(struct cdev *p)
{
	auto *owner = static_cast<struct module *>(p->owner);
	if (owner && !try_module_get(owner))
		return nullptr;
	if (!refcount_inc_not_zero(&p->kobj.refcount)) {
		module_put(owner);
		return nullptr;
	}
	return &p->kobj;
}

struct kobject *exact_match(kdev_t dev, int *part, void *data)
{
	return &static_cast<struct cdev *>(data)->kobj;
}

int exact_lock(kdev_t dev, void *data) { return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1; }

struct kobject *base_probe(kdev_t dev, int *part, void *data)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

} // namespace

int register_chrdev_region(kdev_t from, unsigned int count, const char *name)
{
	const kdev_t to = from + count;
	kdev_t n, next;
	for (n = from; n < to; n = next) {
		next = piece_end(n, to);
		struct char_device_struct *cd =
			__register_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n), name);
		if (IS_ERR(cd)) {
			const int err = static_cast<int>(PTR_ERR(cd));
			const kdev_t failed = n;
			for (n = from; n < failed; n = next) {
				next = piece_end(n, to);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
			}
			return err;
		}
	}
	return 0;
}

int alloc_chrdev_region(kdev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(kdev_t from, unsigned int count)
{
	const kdev_t to = from + count;
	for (kdev_t n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	cdev->kobj.name = kstrdup(name, GFP_KERNEL);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : static_cast<int>(cd->major);
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

struct cdev *cdev_alloc()
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

int cdev_add(struct cdev *p, kdev_t dev, unsigned int count)
{
	p->dev = dev;
	p->count = count;
	if (WARN_ON(dev == 0))
		return -EBUSY;
	const int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error) {
		kfree_const(p->kobj.name);
		p->kobj.name = nullptr;
		return error;
	}
	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}

void cdev_put(struct cdev *p)
{
	if (p) {
		auto *owner = static_cast<struct module *>(p->owner);
		kobject_put(&p->kobj);
		module_put(owner);
	}
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
	spin_unlock(&cdev_lock);
}

int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p;
	struct cdev *new_cdev = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		int idx;
		struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		// Another open may have bound the inode meanwhile.
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_cdev;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_cdev);
	if (ret)
		return ret;

	const struct file_operations *fops = p->ops;
	if (!fops || (fops->owner && !try_module_get(static_cast<struct module *>(fops->owner)))) {
		cdev_put(p);
		return -ENXIO;
	}
	filp->f_op = fops;
	if (fops->open) {
		ret = fops->open(inode, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

void chrdev_show(struct seq_file *f, unsigned int major)
{
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
		if (cd->major == major)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	}
	mutex_unlock(&chrdevs_lock);
}

void chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("chrdev_init: no memory for the device-number map");
}
