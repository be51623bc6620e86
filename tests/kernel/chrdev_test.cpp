// The character-device registry (number ranges, dynamic majors, opening a
// node through the device-number map) and the memory devices behind major 1.
#include <kavro/cdev.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/miscdevice.h>
#include <kavro/read_write.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include "deferred_files.h"
#include "unprivileged.h"
#include "user_pages.h"

namespace {

// Majors no driver of the system uses.
constexpr unsigned int TEST_MAJOR = 300;
constexpr unsigned int TEST_MAJOR2 = 302;

struct file *open_node(const char *name, unsigned int major, unsigned int minor, unsigned int flags)
{
	char path[64];
	snprintf(path, sizeof(path), "/chrdev-test/%s", name);
	init_mkdir("/chrdev-test", 0755);
	init_unlink(path);
	const int err = init_mknod(path, S_IFCHR | 0666, new_encode_dev(MKDEV(major, minor)));
	if (err)
		return ERR_PTR<struct file>(err);
	return filp_open(path, flags, 0);
}

int open_error(struct file *f)
{
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	fput(f);
	return 0;
}

int opens;
int counting_open(struct inode *, struct file *f)
{
	opens++;
	f->private_data = &opens;
	return 0;
}
const struct file_operations counting_fops = {.open = counting_open};

} // namespace

// Numbers beyond the limits are refused with the registry's messages.
KTEST(chrdev, ranges_out_of_limits)
{
	KEXPECT_EQ(register_chrdev_region(MKDEV(512, 0), 1, "too-big"), -EINVAL);
	kdev_t dev;
	KEXPECT_EQ(alloc_chrdev_region(&dev, 0xffff0, 0x20, "too-wide"), -EINVAL);
	KEXPECT_EQ(register_chrdev_region(MKDEV(511, 0xfffff), 1, "last"), 0);
	unregister_chrdev_region(MKDEV(511, 0xfffff), 1);
}

// Dynamic majors come from 254 downwards, the first whose chain is empty.
KTEST(chrdev, dynamic_majors_count_down)
{
	kdev_t a, b;
	KEXPECT_EQ(alloc_chrdev_region(&a, 0, 4, "dyn-a"), 0);
	KEXPECT_EQ(alloc_chrdev_region(&b, 7, 1, "dyn-b"), 0);
	KEXPECT_LE(MAJOR(a), 254u);
	KEXPECT_GE(MAJOR(a), 234u);
	KEXPECT_EQ(MAJOR(b), MAJOR(a) - 1);
	KEXPECT_EQ(MINOR(b), 7u);
	unregister_chrdev_region(b, 1);
	unregister_chrdev_region(a, 4);
	// Given back, the same major comes again.
	kdev_t c;
	KEXPECT_EQ(alloc_chrdev_region(&c, 0, 1, "dyn-c"), 0);
	KEXPECT_EQ(MAJOR(c), MAJOR(a));
	unregister_chrdev_region(c, 1);
}

// Disjoint ranges of one major coexist, overlapping ones do not; a range
// across a major boundary is two records released only with its own bounds.
KTEST(chrdev, overlaps_and_boundaries)
{
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR, 0), 4, "low"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR, 8), 4, "high"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR, 3), 2, "overlap"), -EBUSY);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR, 11), 1, "inside"), -EBUSY);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR, 4), 4, "between"), 0);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 0), 4);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 8), 4);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 4), 4);

	const kdev_t across = MKDEV(TEST_MAJOR2 - 1, 0xffffe);
	KEXPECT_EQ(register_chrdev_region(across, 4, "across"), 0);
	// Both pieces are taken.
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR2 - 1, 0xfffff), 1, "x"), -EBUSY);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR2, 1), 1, "x"), -EBUSY);
	// Other bounds release nothing.
	unregister_chrdev_region(MKDEV(TEST_MAJOR2, 0), 1);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR2, 0), 1, "x"), -EBUSY);
	unregister_chrdev_region(across, 4);
	KEXPECT_EQ(register_chrdev_region(across, 4, "again"), 0);
	unregister_chrdev_region(across, 4);

	// A failure part-way gives back the pieces registered before it.
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR2, 0), 1, "blocker"), 0);
	KEXPECT_EQ(register_chrdev_region(across, 4, "blocked"), -EBUSY);
	KEXPECT_EQ(register_chrdev_region(MKDEV(TEST_MAJOR2 - 1, 0xffffe), 2, "free-again"), 0);
	unregister_chrdev_region(MKDEV(TEST_MAJOR2 - 1, 0xffffe), 2);
	unregister_chrdev_region(MKDEV(TEST_MAJOR2, 0), 1);
}

// Opening a node finds its cdev through the map and switches to its
// operations; without a cdev (or after it is gone) the open fails with ENXIO.
KTEST(chrdev, open_dispatches_through_the_map)
{
	KEXPECT_EQ(open_error(open_node("none", TEST_MAJOR, 5, O_RDONLY)), -ENXIO);

	struct cdev *cd = cdev_alloc();
	KEXPECT_TRUE(cd != nullptr);
	if (!cd)
		return;
	cd->ops = &counting_fops;
	KEXPECT_EQ(cdev_add(cd, MKDEV(TEST_MAJOR, 4), 2), 0);
	opens = 0;
	struct file *f = open_node("four", TEST_MAJOR, 4, O_RDONLY);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(f->f_op, &counting_fops);
		KEXPECT_EQ(f->private_data, static_cast<void *>(&opens));
		KEXPECT_EQ(f->f_inode->i_cdev, cd);
		fput(f);
	}
	KEXPECT_EQ(open_error(open_node("five", TEST_MAJOR, 5, O_RDONLY)), 0);
	KEXPECT_EQ(open_error(open_node("six", TEST_MAJOR, 6, O_RDONLY)), -ENXIO);
	KEXPECT_EQ(opens, 2);
	release_deferred_files();
	cdev_del(cd);
	KEXPECT_EQ(open_error(open_node("four", TEST_MAJOR, 4, O_RDONLY)), -ENXIO);
	KEXPECT_EQ(opens, 2);

	// Number 0 cannot be published.
	struct cdev *zero = cdev_alloc();
	if (zero) {
		KEXPECT_EQ(cdev_add(zero, 0, 1), -EBUSY);
		cdev_put(zero);
	}
}

// __register_chrdev: range and cdev in one; the chosen major is returned.
KTEST(chrdev, register_with_operations)
{
	const int major = __register_chrdev(0, 0, 2, "both", &counting_fops);
	KEXPECT_GT(major, 0);
	if (major <= 0)
		return;
	opens = 0;
	KEXPECT_EQ(open_error(open_node("both", static_cast<unsigned int>(major), 1, O_RDONLY)), 0);
	KEXPECT_EQ(opens, 1);
	KEXPECT_EQ(__register_chrdev(static_cast<unsigned int>(major), 1, 1, "clash", &counting_fops), -EBUSY);
	release_deferred_files();
	__unregister_chrdev(static_cast<unsigned int>(major), 0, 2, "both");
	KEXPECT_EQ(open_error(open_node("both", static_cast<unsigned int>(major), 1, O_RDONLY)), -ENXIO);
}

namespace {
constexpr unsigned long UBUF = ktest_user::USER_BASE + 0x300000;
constexpr size_t UBUF_PAGES = 4;

u8 *map_buffer()
{
	u8 *first = nullptr;
	for (size_t i = 0; i < UBUF_PAGES; i++) {
		auto *p = static_cast<u8 *>(ktest_user::map_user_page(UBUF + i * 4096));
		if (!p)
			return nullptr;
		memset(p, 0xaa, 4096);
		if (!first)
			first = p;
	}
	return first;
}

void unmap_buffer()
{
	for (size_t i = 0; i < UBUF_PAGES; i++)
		ktest_user::unmap_user_page(UBUF + i * 4096);
}

ssize_t read_dev(struct file *f, size_t count, s64 pos = 0)
{
	return vfs_read(f, reinterpret_cast<char __user *>(UBUF), count, &pos);
}
} // namespace

// null, zero and full as their users see them.
KTEST(memdev, null_zero_full)
{
	if (!map_buffer())
		return;
	struct file *null = open_node("null", 1, 3, O_RDWR);
	struct file *zero = open_node("zero", 1, 5, O_RDWR);
	struct file *full = open_node("full", 1, 7, O_RDWR);
	KEXPECT_FALSE(IS_ERR(null) || IS_ERR(zero) || IS_ERR(full));
	if (IS_ERR(null) || IS_ERR(zero) || IS_ERR(full))
		return;
	s64 pos = 0;
	KEXPECT_EQ(read_dev(null, 100), 0);
	KEXPECT_EQ(vfs_write(null, reinterpret_cast<const char __user *>(UBUF), 1048576, &pos), 1048576);
	KEXPECT_EQ(vfs_llseek(null, 12345, 0), 0);

	// 10000 bytes cleared (in pieces of 4096); the byte after stays.
	KEXPECT_EQ(read_dev(zero, 10000), 10000);
	bool all_zero = true;
	for (unsigned long a = UBUF; a < UBUF + 10000; a++) {
		u8 c;
		if (copy_from_user(&c, reinterpret_cast<const void __user *>(a), 1) || c)
			all_zero = false;
	}
	KEXPECT_TRUE(all_zero);
	u8 after = 0;
	KEXPECT_EQ(copy_from_user(&after, reinterpret_cast<const void __user *>(UBUF + 10000), 1), 0ul);
	KEXPECT_EQ(after, 0xaa);
	KEXPECT_EQ(vfs_write(zero, reinterpret_cast<const char __user *>(UBUF), 77, &pos), 77);

	KEXPECT_EQ(read_dev(full, 4096), 4096);
	pos = 0;
	KEXPECT_EQ(vfs_write(full, reinterpret_cast<const char __user *>(UBUF), 1, &pos), -ENOSPC);
	// A buffer the reader cannot write.
	KEXPECT_EQ(vfs_read(zero, reinterpret_cast<char __user *>(UBUF + UBUF_PAGES * 4096), 16, &pos), -EFAULT);
	fput(null);
	fput(zero);
	fput(full);
	unmap_buffer();
}

// The empty minors and those above the table.
KTEST(memdev, empty_minors)
{
	static const unsigned int empty[] = {0, 1, 2, 6, 10, 12, 200};
	for (unsigned int minor : empty)
		if (open_error(open_node("empty", 1, minor, O_RDONLY)) != -ENXIO)
			ktest_fail(__kt, __FILE__, __LINE__, "minor %u opened", minor);
}

// port: the raw-I/O capability, the position as the port number, the end
// at 0xffff, and the seeks it accepts.
KTEST(memdev, port_device)
{
	{
		unprivileged_scope s;
		KEXPECT_TRUE(s.ok());
		KEXPECT_EQ(open_error(open_node("port", 1, 4, O_RDONLY)), -EPERM);
	}
	if (!map_buffer())
		return;
	struct file *port = open_node("port", 1, 4, O_RDONLY);
	KEXPECT_FALSE(IS_ERR(port));
	if (IS_ERR(port))
		return;
	s64 pos = 0xffff;
	KEXPECT_EQ(vfs_read(port, reinterpret_cast<char __user *>(UBUF), 4, &pos), 1);
	KEXPECT_EQ(pos, 0x10000);
	KEXPECT_EQ(vfs_read(port, reinterpret_cast<char __user *>(UBUF), 4, &pos), 0);
	KEXPECT_EQ(vfs_llseek(port, 0x3f8, 0), 0x3f8);
	KEXPECT_EQ(vfs_llseek(port, 8, 1), 0x400);
	KEXPECT_EQ(vfs_llseek(port, 0, 2), -EINVAL);
	KEXPECT_EQ(vfs_llseek(port, -1, 0), -EOVERFLOW);
	KEXPECT_EQ(port->f_pos, 0x400);
	fput(port);
	unmap_buffer();
}

// random, urandom and kmsg answer through the registry.
KTEST(memdev, random_and_kmsg)
{
	if (!map_buffer())
		return;
	static const unsigned int minors[] = {8, 9, 11};
	for (unsigned int minor : minors) {
		struct file *f = open_node("dev", 1, minor, O_RDONLY | O_NONBLOCK);
		if (IS_ERR(f)) {
			ktest_fail(__kt, __FILE__, __LINE__, "minor %u: %ld", minor, PTR_ERR(f));
			continue;
		}
		const ssize_t n = read_dev(f, 512);
		if (n <= 0)
			ktest_fail(__kt, __FILE__, __LINE__, "minor %u read %zd", minor, n);
		fput(f);
	}
	unmap_buffer();
}
// The misc registry: fixed minors are taken once, dynamic ones come from 256
// up and return to 255 on removal, and opening a minor hands the file to
// the record's operations.

namespace {
int misc_opens;
int misc_test_open(struct inode *, struct file *f)
{
	misc_opens++;
	return f->private_data ? 0 : -EINVAL;
}
const struct file_operations misc_test_fops = {.open = misc_test_open};

struct file *open_misc(unsigned int minor)
{
	char path[64];
	snprintf(path, sizeof(path), "/misc-test/%u", minor);
	init_mkdir("/misc-test", 0755);
	init_unlink(path);
	const int err = init_mknod(path, S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, minor)));
	if (err)
		return ERR_PTR<struct file>(err);
	return filp_open(path, O_RDONLY, 0);
}
} // namespace

KTEST(chrdev, misc_minors_and_open)
{
	struct misc_char_device a = {.minor = 144, .name = "misc-a", .fops = &misc_test_fops};
	struct misc_char_device b = {.minor = 144, .name = "misc-b", .fops = &misc_test_fops};
	struct misc_char_device d = {.minor = MISC_DYNAMIC_MINOR, .name = "misc-d", .fops = &misc_test_fops};
	KEXPECT_EQ(misc_register(&a), 0);
	KEXPECT_EQ(misc_register(&b), -EBUSY);
	KEXPECT_EQ(misc_register(&d), 0);
	KEXPECT_GE(d.minor, 256);

	misc_opens = 0;
	struct file *f = open_misc(144);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(f->private_data, static_cast<void *>(&a));
		KEXPECT_EQ(f->f_op, &misc_test_fops);
		fput(f);
	}
	f = open_misc(static_cast<unsigned int>(d.minor));
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(f->private_data, static_cast<void *>(&d));
		fput(f);
	}
	KEXPECT_EQ(misc_opens, 2);
	// Nobody's minors: one module request below 255, none above.
	f = open_misc(143);
	KEXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV);
	f = open_misc(0x12345);
	KEXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV);

	const int dynamic = d.minor;
	misc_deregister(&d);
	KEXPECT_EQ(d.minor, MISC_DYNAMIC_MINOR);
	f = open_misc(static_cast<unsigned int>(dynamic));
	KEXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV);
	misc_deregister(&a);
	KEXPECT_EQ(misc_register(&b), 0);
	KEXPECT_EQ(misc_register(&d), 0);
	KEXPECT_EQ(d.minor, dynamic); // the lowest free one again
	misc_deregister(&d);
	misc_deregister(&b);
}
