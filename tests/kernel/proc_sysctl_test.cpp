// /proc/sys: registering and checking tables, directories made and removed
// with them, reads and writes through the handlers, polling, and the
// sysctl boot arguments.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

#include "../../kernel/init/init_steps.h"
#include "proc_files.h"

namespace {
long read_text(const char *path, char *buf, size_t size) { return read_file(path, buf, size); }


const char *captured()
{
	const unsigned n = ktest_log::captured_len;
	ktest_log::captured[n < sizeof(ktest_log::captured) ? n : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}

int kt_x = 5, kt_y = 7, kt_z;
u8 kt_small;
struct ctl_table_poll kt_poll = {{0}, {{0}, LIST_HEAD_INIT(kt_poll.wait.head)}};

const struct ctl_table table_a[] = {
	{"x", &kt_x, sizeof(int), 0644, proc_dointvec, &kt_poll, nullptr, nullptr},
};
const struct ctl_table table_b[] = {
	{"y", &kt_y, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
};
const struct ctl_table table_dup[] = {
	{"z", &kt_z, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
	{"x", &kt_z, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
} // namespace

KTEST(proc_sysctl, tables_directories_reads_and_writes)
{
	KEXPECT_TRUE(proc_mounted());
	struct sysctl_header *a = register_sysctl_sz("kt/dir", table_a, 1);
	struct sysctl_header *b = register_sysctl_sz("/kt//dir/", table_b, 1);
	KEXPECT_TRUE(a && b);
	struct listing n;
	KEXPECT_EQ(list_dir("/proc/sys/kt/dir", &n), 0);
	KEXPECT_STREQ(n.names, ". .. x y ");
	KEXPECT_EQ(list_dir("/proc/sys/kt", &n), 0);
	KEXPECT_STREQ(n.names, ". .. dir ");

	// A name taken by another table refuses the whole table.
	ktest_log::capture_start();
	KEXPECT_TRUE(register_sysctl_sz("kt/dir", table_dup, 2) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "sysctl duplicate entry: /kt/dir/x") != nullptr);
	KEXPECT_EQ(list_dir("/proc/sys/kt/dir", &n), 0);
	KEXPECT_STREQ(n.names, ". .. x y ");

	char buf[64];
	KEXPECT_EQ(read_text("/proc/sys/kt/dir/x", buf, sizeof(buf)), 2);
	KEXPECT_STREQ(buf, "5\n");
	KEXPECT_EQ(write_file("/proc/sys/kt/dir/x", "42\n", 3), 3);
	KEXPECT_EQ(kt_x, 42);
	// Read-only entries refuse writers; no file is executable.
	KEXPECT_EQ(write_file("/proc/sys/kt/dir/y", "1", 1), -EACCES);
	KEXPECT_EQ(kt_y, 7);
	struct path p;
	KEXPECT_EQ(kern_path("/proc/sys/kt/dir/x", 0, &p), 0);
	KEXPECT_EQ(inode_permission(nullptr, p.dentry->d_inode, ACC_EXEC), -EACCES);
	KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0644);

	// Five MiB is more than any handler is given.
	const size_t big = 5 << 20;
	char *huge = static_cast<char *>(kvzalloc(big, GFP_KERNEL));
	if (huge) {
		struct file *f = filp_open("/proc/sys/kt/dir/x", O_WRONLY, 0);
		s64 pos = 0;
		KEXPECT_EQ(kernel_write(f, huge, big, &pos), -ENOMEM);
		fput(f);
		kvfree(huge);
	}
	KEXPECT_EQ(kt_x, 42);

	// Polling: a change notice is seen once.
	struct file *f = filp_open("/proc/sys/kt/dir/x", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
		proc_sys_poll_notify(&kt_poll);
		KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x4bu);
		KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
		// Once the table goes, the open file's calls fail.
		unregister_sysctl_table(a);
		s64 pos = 0;
		KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
		KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x18u);
		fput(f);
	}
	path_put(&p);
	KEXPECT_EQ(read_text("/proc/sys/kt/dir/x", buf, sizeof(buf)), -ENOENT);
	KEXPECT_EQ(list_dir("/proc/sys/kt/dir", &n), 0);
	KEXPECT_STREQ(n.names, ". .. y ");
	// The directories go with their last table.
	unregister_sysctl_table(b);
	KEXPECT_EQ(list_dir("/proc/sys/kt", &n), -ENOENT);
	unregister_sysctl_table(nullptr);
}

KTEST(proc_sysctl, table_checks_and_mount_points)
{
	KEXPECT_TRUE(proc_mounted());
	static const struct {
		struct ctl_table entry;
		const char *message;
	} bad[] = {
		{{"m", &kt_z, sizeof(int), 0755, proc_dointvec, nullptr, nullptr, nullptr}, "kt/bad/m bogus .mode 0755"},
		{{"u8", &kt_small, sizeof(int), 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
		 "kt/bad/u8 array not allowed"},
		{{"nodata", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr}, "kt/bad/nodata No data"},
		{{"nolen", &kt_z, 0, 0644, proc_dointvec, nullptr, nullptr, nullptr}, "kt/bad/nolen No maxlen"},
		{{"nohandler", &kt_z, sizeof(int), 0644, nullptr, nullptr, nullptr, nullptr},
		 "kt/bad/nohandler No proc_handler"},
	};
	for (const auto &b : bad) {
		ktest_log::capture_start();
		KEXPECT_TRUE(register_sysctl_sz("kt/bad", &b.entry, 1) == nullptr);
		ktest_log::capture_stop();
		KEXPECT_TRUE(strstr(captured(), "sysctl table check failed: ") != nullptr);
		KEXPECT_TRUE(strstr(captured(), b.message) != nullptr);
	}
	struct listing n;
	KEXPECT_EQ(list_dir("/proc/sys/kt", &n), -ENOENT);

	// A permanently empty directory takes no table, and none is made
	// where entries exist; a file is no directory.
	struct sysctl_header *mp = register_sysctl_mount_point("kt/mp");
	KEXPECT_TRUE(mp != nullptr);
	KEXPECT_TRUE(register_sysctl_sz("kt/mp", table_b, 1) == nullptr);
	struct sysctl_header *b = register_sysctl_sz("kt/full", table_b, 1);
	KEXPECT_TRUE(register_sysctl_mount_point("kt/full") == nullptr);
	ktest_log::capture_start();
	KEXPECT_TRUE(register_sysctl_sz("kt/full/y/deeper", table_a, 1) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "sysctl could not get directory: /kt/full/y -20") != nullptr);
	KEXPECT_EQ(list_dir("/proc/sys/kt/mp", &n), 0);
	KEXPECT_STREQ(n.names, ". .. ");
	unregister_sysctl_table(b);
	unregister_sysctl_table(mp);
	KEXPECT_EQ(list_dir("/proc/sys/kt", &n), -ENOENT);
}

KTEST(proc_sysctl, start_up_tables_and_boot_arguments)
{
	KEXPECT_TRUE(proc_mounted());
	char buf[64];
	KEXPECT_GT(read_text("/proc/sys/kernel/pid_max", buf, sizeof(buf)), 0);
	KEXPECT_GT(read_text("/proc/sys/kernel/pty/max", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "4096\n");
	struct listing n;
	KEXPECT_EQ(list_dir("/proc/sys", &n), 0);
	KEXPECT_TRUE(strstr(n.names, " fs ") && strstr(n.names, " kernel ") && strstr(n.names, " vm "));
	// The command line holds "sysctl.kernel.printk_ratelimit_burst=17
	// sysctl/kernel/printk_ratelimit=3": start-up applied them after this
	// suite runs, so apply them here.
	do_sysctl_args();
	KEXPECT_GT(read_text("/proc/sys/kernel/printk_ratelimit_burst", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "17\n");
	KEXPECT_GT(read_text("/proc/sys/kernel/printk_ratelimit", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "3\n");
}
