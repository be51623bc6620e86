// The misc major (10): a registry in which a driver claims one minor, a
// fixed one or one handed out from 256 up, and gets its own operations
// behind it; /proc/misc lists the registrations, newest first.
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/miscdevice.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/read_write.h>
#include <kavro/seq_file.h>

namespace {

constexpr unsigned int MISC_DYNAMIC_FIRST = 256;
constexpr unsigned int MISC_MINOR_LAST = 0xfffff;
constexpr unsigned int MISC_MINORS = MISC_MINOR_LAST + 1; // all of them

LIST_HEAD(misc_device_list);
DEFINE_MUTEX(misc_lock);
DEFINE_IDA(misc_minor_ids);

void *misc_seq_start(struct seq_file *seq, s64 *pos)
{
	mutex_lock(&misc_lock);
	return seq_list_start(&misc_device_list, *pos);
}

void *misc_seq_next(struct seq_file *seq, void *v, s64 *pos) { return seq_list_next(v, &misc_device_list, pos); }

void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_lock); }

int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct misc_char_device *p = list_entry(static_cast<struct list_head *>(v), struct misc_char_device, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

const struct seq_file_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

struct misc_char_device *find_misc(unsigned int minor)
{
	struct misc_char_device *c;
	list_for_each_entry(c, &misc_device_list, list) {
		if (static_cast<unsigned int>(c->minor) != minor)
			continue;
		if (c->fops && (!c->fops->owner || try_module_get(static_cast<struct module *>(c->fops->owner))))
			return c;
	}
	return nullptr;
}

const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

} // namespace

int misc_open(struct inode *inode, struct file *file)
{
	const unsigned int minor = MINOR(inode->i_rdev);
	mutex_lock(&misc_lock);
	struct misc_char_device *c = find_misc(minor);
	if (!c && minor < MISC_DYNAMIC_MINOR) {
		mutex_unlock(&misc_lock);
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_lock);
		c = find_misc(minor);
	}
	int err = -ENODEV;
	if (c) {
		file->private_data = c;
		file->f_op = c->fops;
		err = 0;
		if (file->f_op->open)
			err = file->f_op->open(inode, file);
	}
	mutex_unlock(&misc_lock);
	return err;
}

int misc_register(struct misc_char_device *misc)
{
	const bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_lock);
	int err = 0;
	if (is_dynamic) {
		const int i = ida_alloc_range(&misc_minor_ids, MISC_DYNAMIC_FIRST, MISC_MINOR_LAST, GFP_KERNEL);
		if (i < 0) {
			err = -EBUSY;
			goto out;
		}
		misc->minor = i;
	} else {
		struct misc_char_device *c;
		list_for_each_entry(c, &misc_device_list, list) {
			if (c->minor == misc->minor) {
				err = -EBUSY;
				goto out;
			}
		}
		const int i = ida_alloc_range(&misc_minor_ids, static_cast<unsigned int>(misc->minor),
					      static_cast<unsigned int>(misc->minor), GFP_KERNEL);
		if (i < 0) {
			err = -EBUSY;
			goto out;
		}
	}
	// Device classes do not exist yet: the device stands for the node.
	misc->this_device = device_create(nullptr, misc->parent,
					  MKDEV(MISC_MAJOR, static_cast<unsigned int>(misc->minor)), misc, "%s",
					  misc->name);
	list_add(&misc->list, &misc_device_list);
out:
	mutex_unlock(&misc_lock);
	return err;
}

void misc_deregister(struct misc_char_device *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return;
	mutex_lock(&misc_lock);
	list_del_init(&misc->list);
	device_destroy(nullptr, MKDEV(MISC_MAJOR, static_cast<unsigned int>(misc->minor)));
	ida_free(&misc_minor_ids, static_cast<unsigned int>(misc->minor));
	if (misc->minor >= static_cast<int>(MISC_DYNAMIC_FIRST))
		misc->minor = MISC_DYNAMIC_MINOR;
	mutex_unlock(&misc_lock);
}

namespace {
int misc_init(void)
{
	struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	const int err = __register_chrdev(MISC_MAJOR, 0, MISC_MINORS, "misc", &misc_fops);
	if (err) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		proc_remove(ret);
		return err;
	}
	return 0;
}
subsys_initcall(misc_init);
} // namespace
