// Mounting the real root file system when the initial RAM file system has
// no runnable first program: the device named by root= on /root, which then
// becomes the root.
#include <kavro/async.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/init_syscalls.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>

#include "init_steps.h"

namespace {

constexpr kdev_t ROOT_DEV_NFS = 0xff;
constexpr kdev_t ROOT_DEV_CIFS = 0xfe;
constexpr kdev_t ROOT_DEV_GENERIC = 0xfd;
constexpr kdev_t ROOT_DEV_RAM0 = MKDEV(1, 0);

char saved_root_name[64];
char *root_fs_names;
char *root_mount_data;
unsigned long root_mountflags = SBF_RDONLY | SBF_SILENT;
int root_delay;
bool root_wait;
// The longest wait for the root device in milliseconds; 0: without limit.
s64 root_wait_ms;
bool mount_initrd = true;
kdev_t ROOT_DEV;

int root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}

int readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= SBF_RDONLY;
	return 1;
}

int readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~SBF_RDONLY;
	return 1;
}

int rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = true;
	return 1;
}

int rootwait_timeout_setup(char *str)
{
	int sec;
	root_wait = true;
	root_wait_ms = 0;
	if (kstrtoint(str, 0, &sec) || sec < 0)
		pr_warn("ignoring invalid rootwait value\n");
	else if (sec > 0x7fffffff / 1000)
		pr_warn("ignoring excessive rootwait value\n");
	else
		root_wait_ms = static_cast<s64>(sec) * 1000;
	return 1;
}

int root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}

int fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}

int root_delay_setup(char *str)
{
	root_delay = static_cast<int>(simple_strtoul(str, nullptr, 0));
	return 1;
}

int no_initrd(char *str)
{
	mount_initrd = false;
	return 1;
}

int load_ramdisk(char *str)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}

// Splits the comma-separated list in place into zero-ended names, ended by
// an empty one; how many there are.
int split_fs_names(char *page, size_t size, const char *names)
{
	int count = 1;
	strscpy(page, names, size);
	for (char *p = page; *p; p++) {
		if (*p == ',') {
			*p = '\0';
			count++;
		}
	}
	return count;
}

int do_mount_root(const char *name, const char *fs, unsigned long flags, const void *data)
{
	char *data_page = nullptr;
	if (data) {
		data_page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		if (!data_page)
			return -ENOMEM;
		strscpy(data_page, static_cast<const char *>(data), PAGE_SIZE);
	}
	int ret = init_mount(name, "/root", fs, flags, data_page);
	if (!ret) {
		init_chdir("/root");
		struct kstat st;
		init_stat(".", &st, 0);
		ROOT_DEV = st.dev;
		pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
			(flags & SBF_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	}
	kfree(data_page);
	return ret;
}

void print_bdev_fs_names()
{
	char *names = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!names)
		return;
	const int n = list_bdev_fs_names(names, PAGE_SIZE);
	if (!n) {
		pr_err("Can't find any bdev filesystem to be used for mount!\n");
	} else {
		pr_err("List of all bdev filesystems:\n");
		const char *p = names;
		for (int i = 0; i < n; i++, p += strlen(p) + 1)
			pr_cont(" %s", p);
		pr_cont("\n");
	}
	kfree(names);
}

void mount_root_generic(const char *name, const char *pretty_name, unsigned long flags)
{
	char *fs_names = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!fs_names)
		panic("VFS: Unable to allocate the file system list");
	char b[32];
	snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	const int num_fs = root_fs_names ? split_fs_names(fs_names, PAGE_SIZE, root_fs_names)
					 : list_bdev_fs_names(fs_names, PAGE_SIZE);
retry:
	{
		const char *p = fs_names;
		for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
			if (!*p)
				continue;
			const int err = do_mount_root(name, p, flags, root_mount_data);
			switch (err) {
			case 0:
				kfree(fs_names);
				return;
			case -EACCES:
			case -EINVAL:
				flush_delayed_fput();
				continue;
			}
			pr_err("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
			pr_err("Please append a correct \"root=\" boot option; here are the available partitions:\n");
			print_bdev_fs_names();
			panic("VFS: Unable to mount root fs on %s", b);
		}
	}
	if (!(flags & SBF_RDONLY)) {
		flags |= SBF_RDONLY;
		goto retry;
	}
	pr_err("List of all partitions:\n");
	pr_err("No filesystem could mount root, tried: ");
	{
		const char *p = fs_names;
		for (int i = 0; i < num_fs; i++, p += strlen(p) + 1)
			pr_cont(" %s", p);
	}
	pr_cont("\n");
	panic("VFS: Unable to mount root fs on \"%s\" or %s", pretty_name, b);
}

void mount_root(const char *root_device_name)
{
	if (ROOT_DEV == ROOT_DEV_NFS || ROOT_DEV == ROOT_DEV_CIFS)
		return; // network roots are not built: the initial RAM file system stays
	if (ROOT_DEV == ROOT_DEV_GENERIC) {
		mount_root_generic(root_device_name, root_device_name, root_mountflags);
		return;
	}
	if (ROOT_DEV == 0 && root_device_name[0] && root_fs_names) {
		// File systems that need no block device, mounted by name.
		char *fs_names = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		if (fs_names) {
			const int num_fs = split_fs_names(fs_names, PAGE_SIZE, root_fs_names);
			const char *p = fs_names;
			for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
				struct file_system_type *type = get_fs_type(p);
				if (!type)
					continue;
				const bool needs_dev = type->fs_flags & FSTF_REQUIRES_DEV;
				put_filesystem(type);
				if (!needs_dev && !do_mount_root(root_device_name, p, root_mountflags, root_mount_data)) {
					kfree(fs_names);
					return;
				}
			}
			kfree(fs_names);
		}
	}
	init_unlink("/dev/root");
	const int err = init_mknod("/dev/root", S_IFBLK | 0600, new_encode_dev(ROOT_DEV));
	if (err < 0)
		pr_emerg("Failed to create /dev/root: %d\n", err);
	mount_root_generic("/dev/root", root_device_name, root_mountflags);
}

// /proc/sys/kernel/real-root-dev: kept for programs that write it; it
// changes nothing here.
int real_root_dev;
const struct ctl_table do_mounts_table[] = {
	{"real-root-dev", &real_root_dev, sizeof(int), 0644, proc_dointvec},
};

int __init do_mounts_sysctls_init()
{
	__register_sysctl_init("kernel", do_mounts_table, "do_mounts_table", ARRAY_SIZE(do_mounts_table));
	return 0;
}
} // namespace

late_initcall(do_mounts_sysctls_init);

__setup("root=", root_dev_setup);
__setup("ro", readonly);
__setup("rw", readwrite);
__setup("rootwait", rootwait_setup);
__setup("rootwait=", rootwait_timeout_setup);
__setup("rootflags=", root_data_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootdelay=", root_delay_setup);
__setup("noinitrd", no_initrd);
__setup("load_ramdisk=", load_ramdisk);

void prepare_namespace(void)
{
	if (root_delay) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay);
		msleep(static_cast<unsigned int>(root_delay) * 1000);
	}
	if (saved_root_name[0]) {
		if (!strncmp(saved_root_name, "fit", 3) || !strncmp(saved_root_name, "mtd", 3) ||
		    !strncmp(saved_root_name, "ubi", 3))
			ROOT_DEV = ROOT_DEV_GENERIC;
		else if (!strcmp(saved_root_name, "/dev/nfs"))
			ROOT_DEV = ROOT_DEV_NFS;
		else if (!strcmp(saved_root_name, "/dev/cifs"))
			ROOT_DEV = ROOT_DEV_CIFS;
		else if (!strcmp(saved_root_name, "/dev/ram"))
			ROOT_DEV = ROOT_DEV_RAM0;
		// There are no block devices to look any other name up in.
	}
	if (mount_initrd) {
		init_unlink("/dev/ram");
		init_mknod("/dev/ram", S_IFBLK | 0600, new_encode_dev(ROOT_DEV_RAM0));
	}
	init_unlink("/initrd.image");
	if (root_wait && !ROOT_DEV) {
		// There are no block devices for a name to turn up as: the wait
		// ends only with its limit.
		pr_info("Waiting for root device %s...\n", saved_root_name);
		const ktime_t start = ktime_get_raw();
		while (!root_wait_ms || ktime_get_raw() - start < root_wait_ms * 1000000)
			msleep(5);
		async_synchronize_full();
	}
	mount_root(saved_root_name);
	if (ROOT_DEV == ROOT_DEV_NFS || ROOT_DEV == ROOT_DEV_CIFS)
		return;
	// The mounted root becomes this process's root (moving mounts comes
	// with the mount calls).
	init_chroot(".");
}
