// sysfs over kernfs, through a mount: kobject directories and attribute
// files read and written through their show and store, links, duplicate
// names, and attribute files cut off when their object goes.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/moduleparam.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <x86/page.h>

#include "proc_files.h"

namespace {
bool sys_mounted()
{
	static bool mounted;
	if (!mounted) {
		init_mkdir("/kt_sys", 0555);
		mounted = init_mount("sysfs", "/kt_sys", "sysfs", 0, nullptr) == 0;
	}
	return mounted;
}


// A test object: "value" shows and stores a number; "big" shows a full page.
struct kt_obj {
	struct kobject kobj;
	int value;
	int stores;
};
kt_obj *to_obj(struct kobject *k) { return container_of(k, kt_obj, kobj); }
struct attribute value_attr = {"value", 0644};
struct attribute big_attr = {"big", 0444};
struct attribute *kt_attrs[] = {&value_attr, &big_attr, nullptr};
const struct attribute_group kt_group = {kt_attrs};

ssize_t kt_show(struct kobject *k, struct attribute *a, char *buf)
{
	if (a == &big_attr) {
		memset(buf, 'b', PAGE_SIZE);
		return PAGE_SIZE;
	}
	return sysfs_emit(buf, "%d\n", to_obj(k)->value);
}
ssize_t kt_store(struct kobject *k, struct attribute *, const char *buf, size_t count)
{
	to_obj(k)->stores++;
	int v;
	if (sscanf(buf, "%d", &v) != 1)
		return -EINVAL;
	to_obj(k)->value = v;
	return static_cast<ssize_t>(count);
}
const struct sysfs_ops kt_ops = {kt_show, kt_store};
void kt_release(struct kobject *k) { kfree(to_obj(k)); }
const struct kobject_type kt_ktype = {kt_release, &kt_ops};

const char *captured()
{
	const unsigned n = ktest_log::captured_len;
	ktest_log::captured[n < sizeof(ktest_log::captured) ? n : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}
} // namespace

KTEST(sysfs, objects_attributes_and_links)
{
	KEXPECT_TRUE(sys_mounted());
	struct listing l;
	KEXPECT_GE(list_dir("/kt_sys", &l), 0);
	KEXPECT_TRUE(strstr(l.names, " kernel ") != nullptr);
	// debugfs's mount point is an empty directory.
	KEXPECT_GE(list_dir("/kt_sys/kernel/debug", &l), 0);
	KEXPECT_STREQ(l.names, ". .. ");
	// The slab caches' directories, with their files.
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KEXPECT_GT(read_file("/kt_sys/kernel/slab/kmalloc-64/object_size", buf, 8192), 0);
	KEXPECT_STREQ(buf, "64\n");

	auto *obj = static_cast<kt_obj *>(kzalloc(sizeof(kt_obj), GFP_KERNEL));
	obj->value = 7;
	KEXPECT_EQ(kobject_init_and_add(&obj->kobj, &kt_ktype, kernel_kobj, "kt_obj"), 0);
	KEXPECT_EQ(sysfs_create_group(&obj->kobj, &kt_group), 0);
	KEXPECT_EQ(read_file("/kt_sys/kernel/kt_obj/value", buf, 8192), 2);
	KEXPECT_STREQ(buf, "7\n");
	// One byte at a time still gives one snapshot.
	KEXPECT_EQ(read_file("/kt_sys/kernel/kt_obj/value", buf, 8192, 1), 2);
	KEXPECT_EQ(write_file("/kt_sys/kernel/kt_obj/value", "42\n", 3), 3);
	KEXPECT_EQ(obj->value, 42);
	KEXPECT_EQ(write_file("/kt_sys/kernel/kt_obj/value", "", 0), 0);
	KEXPECT_EQ(obj->stores, 1); // an empty write never reaches store
	// Read-only files refuse writers at open.
	KEXPECT_EQ(write_file("/kt_sys/kernel/kt_obj/big", "1", 1), -EACCES);
	// A full page is cut to 4095 bytes, and said so.
	ktest_log::capture_start();
	KEXPECT_EQ(read_file("/kt_sys/kernel/kt_obj/big", buf, 8192), 4095);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "fill_read_buffer: ") != nullptr);

	// Links: to the object; a duplicate name is refused with a warning.
	KEXPECT_EQ(sysfs_create_link(kernel_kobj, &obj->kobj, "kt_link"), 0);
	KEXPECT_EQ(read_file("/kt_sys/kernel/kt_link/value", buf, 8192), 3);
	ktest_log::capture_start();
	KEXPECT_EQ(sysfs_create_link(kernel_kobj, &obj->kobj, "kt_link"), -EEXIST);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "sysfs: cannot create duplicate filename '/kernel/kt_link'") != nullptr);
	struct path p;
	KEXPECT_EQ(kern_path("/kt_sys/kernel/kt_link", WF_FOLLOW, &p), 0);
	KEXPECT_STREQ(reinterpret_cast<const char *>(p.dentry->d_name.name), "kt_obj");
	path_put(&p);
	KEXPECT_GE(list_dir("/kt_sys/kernel/kt_obj", &l), 0);
	KEXPECT_TRUE(strstr(l.names, "value") && strstr(l.names, "big"));

	// An open file of a removed object: later reads fail.
	struct file *f = filp_open("/kt_sys/kernel/kt_obj/value", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	sysfs_remove_link(kernel_kobj, "kt_link");
	kobject_del(&obj->kobj);
	if (!IS_ERR(f)) {
		s64 pos = 0;
		KEXPECT_EQ(kernel_read(f, buf, 16, &pos), -ENODEV);
		fput(f);
	}
	KEXPECT_EQ(read_file("/kt_sys/kernel/kt_obj/value", buf, 8192), -ENOENT);
	// A link to an object without a directory cannot be made.
	KEXPECT_EQ(sysfs_create_link(kernel_kobj, &obj->kobj, "kt_link"), -ENOENT);
	kobject_put(&obj->kobj);
	kfree(buf);
}

KTEST(sysfs, kernfs_names_and_paths)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KEXPECT_FALSE(IS_ERR(root));
	if (IS_ERR(root))
		return;
	struct kernfs_node *top = kernfs_root_to_node(root);
	struct kernfs_node *a = kernfs_create_dir_ns(top, "a", 0755, GLOBAL_ROOT_UID, kgid_t{0}, nullptr, nullptr);
	struct kernfs_node *b = kernfs_create_dir_ns(a, "b", 0755, GLOBAL_ROOT_UID, kgid_t{0}, nullptr, nullptr);
	struct kernfs_node *c = kernfs_create_dir_ns(top, "c", 0755, GLOBAL_ROOT_UID, kgid_t{0}, nullptr, nullptr);
	KEXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(top, "a", 0755, GLOBAL_ROOT_UID, kgid_t{0}, nullptr, nullptr)),
		   -EEXIST);
	char path[64];
	KEXPECT_EQ(kernfs_path_from_node(b, c, path, sizeof(path)), 7);
	KEXPECT_STREQ(path, "/../a/b");
	KEXPECT_EQ(kernfs_path_from_node(b, b, path, sizeof(path)), 1);
	KEXPECT_STREQ(path, "/");
	KEXPECT_EQ(kernfs_path_from_node(b, nullptr, path, sizeof(path)), 4);
	KEXPECT_STREQ(path, "/a/b");
	struct kernfs_node *w = kernfs_walk_and_get_ns(top, "//a///b/", nullptr);
	KEXPECT_TRUE(w == b);
	kernfs_put(w);
	static const char *const names[] = {"", "a", "some longer name"};
	for (const char *name : names) {
		const unsigned int h = kernfs_name_hash(name, nullptr);
		KEXPECT_TRUE(h >= 2 && h < 0x7fffffffU);
	}
	// Nothing goes below a directory whose removal started.
	struct kernfs_node *active = kernfs_get_active(b);
	KEXPECT_TRUE(active == b);
	kernfs_put_active(active);
	kernfs_remove(a);
	KEXPECT_TRUE(kernfs_get_active(b) == nullptr);
	KEXPECT_TRUE(kernfs_find_and_get_ns(top, "a", nullptr) == nullptr);
	KEXPECT_EQ(kernfs_remove_by_name_ns(top, "c", nullptr), 0);
	KEXPECT_EQ(kernfs_remove_by_name_ns(top, "c", nullptr), -ENOENT);
	(void)c;
	kernfs_destroy_root(root);
}

namespace {
const char bin_bytes[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
struct bin_attribute bin16 = {{"bin16", 0440}, sizeof(bin_bytes), const_cast<char *>(bin_bytes),
			      sysfs_bin_attr_simple_read};
struct bin_attribute bin_noread = {{"noread", 0444}, 8, nullptr, nullptr};
} // namespace

// Binary files: raw bytes at any offset, cut at the file's size; the
// directory /sys/firmware is there for them.
KTEST(sysfs, binary_files)
{
	KEXPECT_TRUE(sys_mounted());
	struct listing l;
	KEXPECT_GE(list_dir("/kt_sys", &l), 0);
	KEXPECT_TRUE(strstr(l.names, " firmware ") != nullptr);
	KEXPECT_EQ(sysfs_create_bin_file(kernel_kobj, &bin16), 0);
	KEXPECT_EQ(sysfs_create_bin_file(kernel_kobj, &bin_noread), 0);
	struct kstat st;
	KEXPECT_EQ(init_stat("/kt_sys/kernel/bin16", &st, 0), 0);
	KEXPECT_EQ(st.mode, static_cast<umode_t>(S_IFREG | 0440));
	KEXPECT_EQ(st.size, 16);
	char buf[128];
	struct file *f = filp_open("/kt_sys/kernel/bin16", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		const struct {
			s64 pos;
			size_t count;
			ssize_t want;
		} reads[] = {{10, 100, 6}, {0, 16, 16}, {0, 3, 3}, {15, 1, 1}, {16, 10, 0}, {40, 10, 0}, {3, 0, 0}};
		for (const auto &r : reads) {
			s64 pos = r.pos;
			memset(buf, 0, sizeof(buf));
			const ssize_t n = kernel_read(f, buf, r.count, &pos);
			KEXPECT_EQ(n, r.want);
			if (n > 0)
				KEXPECT_EQ(memcmp(buf, bin_bytes + r.pos, static_cast<size_t>(n)), 0);
		}
		fput(f);
	}
	// Without a read callback a read is an I/O error.
	KEXPECT_EQ(read_file("/kt_sys/kernel/noread", buf, sizeof(buf)), -EIO);
	// A second file of the same name is refused.
	ktest_log::capture_start();
	KEXPECT_EQ(sysfs_create_bin_file(kernel_kobj, &bin16), -EEXIST);
	ktest_log::capture_stop();
	sysfs_remove_bin_file(kernel_kobj, &bin16);
	sysfs_remove_bin_file(kernel_kobj, &bin_noread);
	KEXPECT_EQ(init_stat("/kt_sys/kernel/bin16", &st, 0), -ENOENT);
}

namespace {
MODULE_VERSION_OF(kt_versioned, "1.2.3");

umode_t sys_mode(const char *name)
{
	struct path p;
	if (kern_path(name, 0, &p))
		return 0;
	const umode_t mode = p.dentry->d_inode->i_mode;
	path_put(&p);
	return mode;
}
} // namespace

KTEST(sysfs, module_directories_uevent_and_version)
{
	KEXPECT_TRUE(sys_mounted());
	char buf[64];
	// A component that declares a version has a directory with it, even
	// without parameters; others have none.
	KEXPECT_EQ(read_file("/kt_sys/module/kt_versioned/version", buf, sizeof(buf)), 6);
	KEXPECT_STREQ(buf, "1.2.3\n");
	KEXPECT_EQ(sys_mode("/kt_sys/module/kt_versioned/version") & 0777, 0444);
	KEXPECT_EQ(read_file("/kt_sys/module/rcutree/version", buf, sizeof(buf)), -ENOENT);
	// Every component directory has a write-only "uevent" that takes
	// event requests by their action word.
	static const char *const dirs[] = {"/kt_sys/module/kt_versioned/uevent", "/kt_sys/module/rcutree/uevent"};
	for (const char *d : dirs)
		KEXPECT_EQ(sys_mode(d) & 0777, 0200);
	const struct {
		const char *text;
		long want;
	} requests[] = {
		{"add\n", 4}, {"change", 6}, {"remove 00000000-0000-0000-0000-000000000000", 43},
		{"bogus\n", -EINVAL}, {"\n", -EINVAL}, {"ad", -EINVAL}, {"adds", -EINVAL},
	};
	for (const auto &r : requests)
		KEXPECT_EQ(write_file("/kt_sys/module/rcutree/uevent", r.text, strlen(r.text)), r.want);
}
