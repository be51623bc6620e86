// Tty drivers: allocation, registration, device numbers and line names.
#include <kavro/bug.h>
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/tty.h>
#include <kavro/vt.h>

DEFINE_MUTEX(tty_mutex);

namespace {

LIST_HEAD(tty_drivers);

// The file operations every tty node shares.
const struct file_operations tty_fops = {
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

int tty_cdev_add(struct tty_driver *driver, kdev_t dev, unsigned int index, unsigned int count)
{
	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	cdev_init(driver->cdevs[index], &tty_fops);
	driver->cdevs[index]->owner = driver->owner;
	int err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

kdev_t line_devnum(const struct tty_driver *driver, unsigned int index)
{
	return MKDEV(driver->major, driver->minor_start) + index;
}

void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

} // namespace

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	if (driver->type == TTY_DRIVER_TYPE_PTY) {
		int i = index + driver->name_base;
		snprintf(p, 64, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
			 ptychar[(i >> 4) & 0xf], i & 0xf);
	} else if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE) {
		snprintf(p, 64, "%s", driver->name);
	} else {
		snprintf(p, 64, "%s%d", driver->name, index + driver->name_base);
	}
}

struct tty_driver *__tty_alloc_driver(unsigned int lines, void *owner, unsigned long flags)
{
	if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
		return ERR_PTR<struct tty_driver>(-EINVAL);
	auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
	if (!driver)
		return ERR_PTR<struct tty_driver>(-ENOMEM);
	kref_init(&driver->kref);
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);
	unsigned int cdevs = lines;
	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = static_cast<struct tty_struct **>(kzalloc(lines * sizeof(*driver->ttys), GFP_KERNEL));
		driver->termios =
			static_cast<struct kernel_termios **>(kzalloc(lines * sizeof(*driver->termios), GFP_KERNEL));
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = static_cast<struct tty_port **>(kzalloc(lines * sizeof(*driver->ports), GFP_KERNEL));
		if (!driver->ports)
			goto err_free_all;
	} else {
		cdevs = 1;
	}
	driver->cdevs = static_cast<struct cdev **>(kzalloc(cdevs * sizeof(*driver->cdevs), GFP_KERNEL));
	if (!driver->cdevs)
		goto err_free_all;
	return driver;
err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return ERR_PTR<struct tty_driver>(-ENOMEM);
}

void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}

int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	kdev_t dev;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i--)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

void tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *device)
{
	char name[64];
	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return ERR_PTR<struct device>(-EINVAL);
	}
	tty_line_name(driver, index, name);
	kdev_t devt = line_devnum(driver, index);
	struct device *dev = device_create(nullptr, device, devt, nullptr, "%s", name);
	if (IS_ERR(dev))
		return dev;
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		if (driver->flags & TTY_DRIVER_DISCARD_SAVED && driver->termios[index]) {
			kfree(driver->termios[index]);
			driver->termios[index] = nullptr;
		}
		int err = tty_cdev_add(driver, devt, index, 1);
		if (err) {
			device_destroy(nullptr, devt);
			return ERR_PTR<struct device>(err);
		}
	}
	return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	device_destroy(nullptr, line_devnum(driver, index));
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

int tty_dev_name_to_number(const char *name, u32 *number)
{
	const char *str = name;
	while (*str && !(*str >= '0' && *str <= '9'))
		str++;
	if (!*str)
		return -EINVAL;
	int index;
	int ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;
	size_t prefix_length = str - name;
	struct tty_driver *p;
	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers)
		if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0 && index >= 0 &&
		    static_cast<unsigned int>(index) < p->num) {
			*number = MKDEV(p->major, p->minor_start + index);
			mutex_unlock(&tty_mutex);
			return 0;
		}
	mutex_unlock(&tty_mutex);
	return -ENODEV;
}

// Finds the driver of a device number; the line index in *index.
struct tty_driver *get_tty_driver(kdev_t device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		kdev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = device - base;
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

// ---- /dev/tty, /dev/console and start-up ----------------------------------------

bool tty_legacy_tiocsti;    // TIOCSTI for callers without the administrator capability
int tty_ldisc_autoload = 1; // a missing discipline may be loaded on demand

namespace {

// /dev/console: the tty file operations with the redirecting write.
const struct file_operations console_fops = {
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const struct ctl_table tty_table[] = {
	{.procname = "legacy_tiocsti", .data = &tty_legacy_tiocsti, .maxlen = sizeof(bool), .mode = 0644,
	 .proc_handler = proc_dobool},
	{.procname = "ldisc_autoload", .data = &tty_ldisc_autoload, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

struct cdev *tty_cdev, *console_cdev;

void add_fixed_node(struct cdev **cdev, kdev_t dev, const struct file_operations *fops, const char *name,
		    const char *failure)
{
	*cdev = cdev_alloc();
	if (!*cdev)
		panic("%s", failure);
	cdev_init(*cdev, fops);
	if (cdev_add(*cdev, dev, 1) || register_chrdev_region(dev, 1, name) < 0)
		panic("%s", failure);
}

} // namespace

const struct file_operations *tty_default_fops() { return &tty_fops; }

int tty_init()
{
	__register_sysctl_init("dev/tty", tty_table, "tty_table", sizeof(tty_table) / sizeof(tty_table[0]));
	add_fixed_node(&tty_cdev, MKDEV(5, 0), &tty_fops, "/dev/tty", "Couldn't register /dev/tty driver\n");
	device_create(nullptr, nullptr, MKDEV(5, 0), nullptr, "tty");
	add_fixed_node(&console_cdev, MKDEV(5, 1), &console_fops, "/dev/console",
		       "Couldn't register /dev/console driver\n");
	device_create(nullptr, nullptr, MKDEV(5, 1), nullptr, "console");
	vty_init(&console_fops);
	return 0;
}
