// /proc through the VFS: registered entries and their removal while files
// are open, the mount's root with process directories, self links, the
// process texts and descriptor directories.
#include <kavro/cdev.h>
#include <kavro/crash_dump.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init_syscalls.h>
#include <kavro/kstrtox.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/pid.h>
#include <kavro/proc_fs.h>
#include <kavro/read_write.h>
#include <kavro/readdir.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <net/net_namespace.h>
#include <x86/page.h>

#include "proc_files.h"
#include "unprivileged.h"
#include "user_pages.h"

namespace {
// The last component a path resolves to, following links.
int resolve(const char *path, char *name, size_t size)
{
	struct path p;
	const int err = kern_path(path, WF_FOLLOW, &p);
	if (err)
		return err;
	strscpy(name, reinterpret_cast<const char *>(p.dentry->d_name.name), size);
	path_put(&p);
	return 0;
}

int hello_show(struct seq_file *m, void *) { seq_printf(m, "hello %s\n", static_cast<const char *>(m->private_data)); return 0; }

const char *captured()
{
	const unsigned n = ktest_log::captured_len;
	ktest_log::captured[n < sizeof(ktest_log::captured) ? n : sizeof(ktest_log::captured) - 1] = '\0';
	return ktest_log::captured;
}
} // namespace

KTEST(procfs, registered_entries_names_and_order)
{
	KEXPECT_TRUE(proc_mounted());
	char buf[256];
	char data[] = "world";
	struct proc_dir_entry *dir = proc_mkdir("kt_reg", nullptr);
	KEXPECT_TRUE(dir != nullptr);
	KEXPECT_TRUE(proc_create_single_data("b", 0, dir, hello_show, data) != nullptr);
	KEXPECT_TRUE(proc_create_single_data("aa", 0, dir, hello_show, data) != nullptr);
	// A path through an existing directory names the parent.
	KEXPECT_TRUE(proc_create_single_data("kt_reg/c", 0, nullptr, hello_show, data) != nullptr);
	KEXPECT_EQ(read_file("/proc/kt_reg/c", buf, sizeof(buf)), 12);
	KEXPECT_STREQ(buf, "hello world\n");

	// Shorter names first, then bytewise.
	struct listing l;
	KEXPECT_GE(list_dir("/proc/kt_reg", &l), 0);
	KEXPECT_STREQ(l.names, ". .. b c aa ");

	// Refused names, each with its warning; nothing is half-registered.
	static const struct {
		const char *name;
		const char *message;
	} bad[] = {
		{"b", "proc_dir_entry 'kt_reg/b' already registered"},
		{"missing/x", "name 'missing/x'"},
		{".", "name '.'"},
		{"..", "name '..'"},
	};
	for (const auto &b : bad) {
		ktest_log::capture_start();
		struct proc_dir_entry *parent = b.name[0] == 'm' ? nullptr : dir;
		KEXPECT_TRUE(proc_create_single(b.name, 0, parent, hello_show) == nullptr);
		ktest_log::capture_stop();
		KEXPECT_TRUE(strstr(captured(), b.message) != nullptr);
	}
	ktest_log::capture_start();
	KEXPECT_TRUE(proc_mkdir("12", nullptr) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "create '/proc/12' by hand") != nullptr);
	struct proc_dir_entry *ok = proc_mkdir("12x", nullptr);
	KEXPECT_TRUE(ok != nullptr);
	proc_remove(ok);

	// 23 characters fit inside the entry, 24 need their own buffer; 256 is
	// too long.
	char name[260];
	static const unsigned int lens[] = {23, 24, 255, 256};
	for (unsigned int len : lens) {
		memset(name, 'n', len);
		name[len] = '\0';
		if (len == 256)
			ktest_log::capture_start();
		struct proc_dir_entry *e = proc_create_single_data(name, 0, dir, hello_show, data);
		if (len == 256) {
			ktest_log::capture_stop();
			KEXPECT_TRUE(e == nullptr);
			KEXPECT_TRUE(strstr(captured(), "name len 256") != nullptr);
			continue;
		}
		KEXPECT_TRUE(e != nullptr);
		char path[300];
		snprintf(path, sizeof(path), "/proc/kt_reg/%s", name);
		KEXPECT_EQ(read_file(path, buf, sizeof(buf)), 12);
		remove_proc_entry(name, dir);
		KEXPECT_EQ(read_file(path, buf, sizeof(buf)), -ENOENT);
	}

	// A permanently empty directory takes nothing.
	struct proc_dir_entry *mp = proc_create_mount_point("kt_mp");
	KEXPECT_TRUE(mp != nullptr);
	ktest_log::capture_start();
	KEXPECT_TRUE(proc_mkdir("kt_mp/sub", nullptr) == nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "attempt to add to permanently empty directory") != nullptr);
	KEXPECT_GE(list_dir("/proc/kt_mp", &l), 0);
	KEXPECT_STREQ(l.names, ". .. ");

	KEXPECT_EQ(remove_proc_subtree("kt_reg", nullptr), 0);
	KEXPECT_EQ(read_file("/proc/kt_reg/b", buf, sizeof(buf)), -ENOENT);
	KEXPECT_EQ(remove_proc_subtree("kt_reg", nullptr), -ENOENT);
	proc_remove(mp);
}

namespace {
int releases, opens;
int counted_open(struct inode *inode, struct file *file)
{
	opens++;
	return single_open(file, hello_show, pde_data(inode));
}
int counted_release(struct inode *inode, struct file *file)
{
	releases++;
	return single_release(inode, file);
}
const struct proc_file_operations counted_ops = {
	.proc_flags = 0,
	.proc_open = counted_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = counted_release,
};
} // namespace

KTEST(procfs, removal_releases_open_files_once)
{
	KEXPECT_TRUE(proc_mounted());
	char data[] = "x";
	releases = opens = 0;
	KEXPECT_TRUE(proc_create_data("kt_counted", 0, nullptr, &counted_ops, data) != nullptr);
	struct file *f = filp_open("/proc/kt_counted", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	char buf[32];
	s64 pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 8);
	// Removal runs the owner's release for the open file ...
	remove_proc_entry("kt_counted", nullptr);
	KEXPECT_EQ(opens, 1);
	KEXPECT_EQ(releases, 1);
	// ... later calls fail, and closing does not release it again.
	pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -EIO);
	KEXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -EINVAL);
	fput(f);
	KEXPECT_EQ(releases, 1);
	KEXPECT_EQ(read_file("/proc/kt_counted", buf, sizeof(buf)), -ENOENT);
}

KTEST(procfs, root_lists_entries_self_and_processes)
{
	KEXPECT_TRUE(proc_mounted());
	struct listing l;
	KEXPECT_GE(list_dir("/proc", &l), 0);
	KEXPECT_TRUE(strstr(l.names, " self thread-self 1 2 ") != nullptr);
	KEXPECT_TRUE(strstr(l.names, " fs ") != nullptr);
	KEXPECT_TRUE(strstr(l.names, " vmstat ") != nullptr);

	char name[32], want[32];
	KEXPECT_EQ(resolve("/proc/self", name, sizeof(name)), 0);
	snprintf(want, sizeof(want), "%d", task_tgid_vnr(current));
	KEXPECT_STREQ(name, want);
	KEXPECT_EQ(resolve("/proc/thread-self", name, sizeof(name)), 0);
	snprintf(want, sizeof(want), "%d", task_pid_vnr(current));
	KEXPECT_STREQ(name, want);

	// Process numbers: decimal, no leading zero, within 32 bits; 0 is no
	// process.
	static const char *const missing[] = {"/proc/0012", "/proc/4294967296", "/proc/0", "/proc/99999",
					      "/proc/1x"};
	for (const char *p : missing)
		KEXPECT_EQ(resolve(p, name, sizeof(name)), -ENOENT);
	KEXPECT_EQ(resolve("/proc/1", name, sizeof(name)), 0);

	KEXPECT_EQ(list_dir("/proc/self/", &l), 0);
	KEXPECT_TRUE(strstr(l.names, ". .. task fd map_files fdinfo ns net environ auxv status limits comm cmdline stat statm maps mem cwd root exe") == l.names);
	KEXPECT_EQ(list_dir("/proc/self/task", &l), 0);
	snprintf(want, sizeof(want), ". .. %d ", task_pid_vnr(current));
	KEXPECT_STREQ(l.names, want);
	// The links resolve to the task's root and working directory.
	// (A task without a context of its own has neither.)
	if (current->fs) {
		KEXPECT_EQ(resolve("/proc/self/root", name, sizeof(name)), 0);
		KEXPECT_STREQ(name, "/");
	} else {
		KEXPECT_EQ(resolve("/proc/self/cwd", name, sizeof(name)), -ENOENT);
	}
	KEXPECT_EQ(resolve("/proc/2/exe", name, sizeof(name)), -ENOENT); // kthreadd runs no program
}

KTEST(procfs, process_texts)
{
	KEXPECT_TRUE(proc_mounted());
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	char want[64];
	// stat: pid, name in parentheses, state letter, ppid.
	KEXPECT_GT(read_file("/proc/2/stat", buf, 4096), 0);
	KEXPECT_EQ(strncmp(buf, "2 (kthreadd) ", 13), 0);
	int fields = 0;
	for (const char *p = buf; *p; p++)
		fields += *p == ' ';
	KEXPECT_EQ(fields, 51);
	KEXPECT_EQ(buf[strlen(buf) - 1], '\n');
	// The same text however it is sliced.
	char *again = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KEXPECT_GT(read_file("/proc/2/stat", again, 4096, 3), 0);
	KEXPECT_EQ(strncmp(buf, again, 13), 0);

	KEXPECT_GT(read_file("/proc/self/status", buf, 4096), 0);
	snprintf(want, sizeof(want), "Name:\t%s\n", current->comm);
	KEXPECT_EQ(strncmp(buf, want, strlen(want)), 0);
	snprintf(want, sizeof(want), "\nPid:\t%d\n", task_pid_vnr(current));
	KEXPECT_TRUE(strstr(buf, want) != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nSigBlk:\t") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nCapEff:\t") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nvoluntary_ctxt_switches:\t") != nullptr);

	// A kernel thread: Kthread 1, no memory lines, statm all zeros.
	KEXPECT_GT(read_file("/proc/2/status", buf, 4096), 0);
	KEXPECT_TRUE(strstr(buf, "\nKthread:\t1\n") != nullptr);
	KEXPECT_TRUE(strstr(buf, "VmSize") == nullptr);
	KEXPECT_GT(read_file("/proc/2/statm", buf, 4096), 0);
	KEXPECT_STREQ(buf, "0 0 0 0 0 0 0\n");

	KEXPECT_GT(read_file("/proc/self/limits", buf, 4096), 0);
	KEXPECT_EQ(strncmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n", 79), 0);
	KEXPECT_TRUE(strstr(buf, "\nMax open files            ") != nullptr);
	KEXPECT_GT(read_file("/proc/2/comm", buf, 4096), 0);
	KEXPECT_STREQ(buf, "kthreadd\n");
	kfree(again);
	kfree(buf);
}

KTEST(procfs, descriptor_directory)
{
	KEXPECT_TRUE(proc_mounted());
	// Descriptors of this task, in a table of its own: open two files and
	// see them listed.
	struct files_struct *saved = current->files;
	struct files_struct *mine = dup_fd(current_files(), nullptr);
	KEXPECT_FALSE(IS_ERR(mine));
	if (IS_ERR(mine))
		return;
	current->files = mine;
	init_mkdir("/kt_fd", 0755);
	struct file *w = filp_open("/kt_fd/w", O_CREAT | O_WRONLY, 0644);
	struct file *r = filp_open("/kt_fd/w", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(w));
	KEXPECT_FALSE(IS_ERR(r));
	const int fdw = get_unused_fd_flags(0);
	KEXPECT_GE(fdw, 0);
	fd_install(static_cast<unsigned int>(fdw), w);
	const int fdr = get_unused_fd_flags(0);
	KEXPECT_GE(fdr, 0);
	fd_install(static_cast<unsigned int>(fdr), r);

	struct listing l;
	KEXPECT_EQ(list_dir("/proc/self/fd", &l), 0);
	char want[32];
	snprintf(want, sizeof(want), " %d %d ", fdw, fdr);
	KEXPECT_TRUE(strstr(l.names, want) != nullptr);

	// The link leads to the open file; its mode follows the open mode.
	char path[64], name[32];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fdw);
	KEXPECT_EQ(resolve(path, name, sizeof(name)), 0);
	KEXPECT_STREQ(name, "w");
	struct path p = {};
	KEXPECT_EQ(kern_path(path, 0, &p), 0);
	if (p.dentry) {
		KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFLNK | 0300);
		path_put(&p);
	}
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fdr);
	p = {};
	KEXPECT_EQ(kern_path(path, 0, &p), 0);
	if (p.dentry) {
		KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFLNK | 0500);
		path_put(&p);
	}

	// fdinfo: position, flags (close-on-exec included) and the inode.
	char info[128];
	set_close_on_exec(static_cast<unsigned int>(fdr), 1);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fdr);
	KEXPECT_GT(read_file(path, info, sizeof(info)), 0);
	char want_info[96];
	snprintf(want_info, sizeof(want_info), "pos:\t0\nflags:\t0%o\nmnt_id:\t", O_CLOEXEC | O_RDONLY);
	KEXPECT_EQ(strncmp(info, want_info, strlen(want_info)), 0);
	snprintf(want_info, sizeof(want_info), "\nino:\t%lu\n", file_inode(r)->i_ino);
	KEXPECT_TRUE(strstr(info, want_info) != nullptr);
	KEXPECT_GE(list_dir("/proc/self/fdinfo", &l), 0);
	snprintf(want, sizeof(want), " %d %d ", fdw, fdr);
	KEXPECT_TRUE(strstr(l.names, want) != nullptr);

	// Closed descriptors are gone.
	KEXPECT_EQ(close_fd(static_cast<unsigned int>(fdw)), 0);
	KEXPECT_EQ(close_fd(static_cast<unsigned int>(fdr)), 0);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fdw);
	KEXPECT_EQ(resolve(path, name, sizeof(name)), -ENOENT);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fdr);
	KEXPECT_EQ(read_file(path, info, sizeof(info)), -ENOENT);
	KEXPECT_EQ(resolve("/proc/self/fd/abc", name, sizeof(name)), -ENOENT);
	current->files = saved;
	put_files_struct(mine);
}

namespace {
// Whether every line of text is "key:" padded to 16 columns, a number
// right-aligned in 8 or more, and " kB".
bool meminfo_shaped(const char *text, int *lines)
{
	*lines = 0;
	for (const char *line = text; *line; (*lines)++) {
		const char *end = strchr(line, '\n');
		if (!end)
			return false;
		const char *colon = strchr(line, ':');
		if (!colon || colon > end || end - line < 16 + 8 + 3)
			return false;
		for (const char *p = colon + 1; p < line + 16; p++)
			if (*p != ' ')
				return false;
		if (strncmp(end - 3, " kB", 3))
			return false;
		const char *digit = end - 4;
		if (*digit < '0' || *digit > '9')
			return false;
		line = end + 1;
	}
	return true;
}
} // namespace

KTEST(procfs, system_wide_files)
{
	KEXPECT_TRUE(proc_mounted());
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	int lines;
	KEXPECT_GT(read_file("/proc/meminfo", buf, 8192), 0);
	KEXPECT_TRUE(meminfo_shaped(buf, &lines));
	KEXPECT_EQ(lines, 41);
	KEXPECT_EQ(strncmp(buf, "MemTotal:       ", 16), 0);
	KEXPECT_TRUE(strstr(buf, "\nKernelStack:    ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nPercpu:         ") != nullptr);

	// devices: a header, then the character majors in order, each with its
	// registered names; a region given back is gone.
	KEXPECT_EQ(register_chrdev_region(MKDEV(241, 0), 1, "kt_dev"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(241, 5), 1, "kt_dev2"), 0);
	KEXPECT_GT(read_file("/proc/devices", buf, 8192, 7), 0);
	KEXPECT_EQ(strncmp(buf, "Character devices:\n", 19), 0);
	KEXPECT_TRUE(strstr(buf, "\n241 kt_dev\n241 kt_dev2\n") != nullptr ||
		     strstr(buf, "\n241 kt_dev2\n241 kt_dev\n") != nullptr);
	KEXPECT_TRUE(strstr(buf, "  5 ") != nullptr && strstr(buf, "  5 ") < strstr(buf, "241 kt_dev"));
	unregister_chrdev_region(MKDEV(241, 0), 1);
	unregister_chrdev_region(MKDEV(241, 5), 1);
	KEXPECT_GT(read_file("/proc/devices", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, "kt_dev") == nullptr);

	// interrupts: the header, the timer's line with its handler, then the
	// platform's rows; small reads give the same text.
	KEXPECT_GT(read_file("/proc/interrupts", buf, 8192), 0);
	{
		// The first column is as wide as the largest line number.
		const size_t width = strspn(buf, " ");
		KEXPECT_GE(width, 11UL);
		KEXPECT_EQ(strncmp(buf + width, "CPU0", 4), 0);
		char label[16];
		snprintf(label, sizeof(label), "\n%*d: ", static_cast<int>(width - 8), 0);
		const char *timer = strstr(buf, label);
		KEXPECT_TRUE(timer != nullptr);
		const char *eol = timer ? strchr(timer + 1, '\n') : nullptr;
		const char *name = timer ? strstr(timer, "  timer\n") : nullptr;
		KEXPECT_TRUE(name != nullptr && eol != nullptr && name + 7 == eol);
		const char *nmi = strstr(buf, "NMI: ");
		KEXPECT_TRUE(nmi != nullptr && strstr(buf, "LOC: ") != nullptr);
		KEXPECT_TRUE(timer != nullptr && timer < nmi);
		char *again = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
		if (again) {
			KEXPECT_GT(read_file("/proc/interrupts", again, 8192, 9), 0);
			// (the counts may have moved on: compare up to the timer's count)
			KEXPECT_EQ(strncmp(again, buf, width + 4), 0);
			kfree(again);
		}
	}

	KEXPECT_GT(read_file("/proc/version", buf, 8192), 0);
	KEXPECT_EQ(strncmp(buf, "Kavro version ", 14), 0);
	KEXPECT_EQ(buf[strlen(buf) - 1], '\n');

	// "a.bc d.ef" with two decimals each.
	KEXPECT_GT(read_file("/proc/uptime", buf, 8192), 0);
	const char *dot = strchr(buf, '.');
	KEXPECT_TRUE(dot && dot[3] == ' ');
	KEXPECT_GT(read_file("/proc/loadavg", buf, 8192), 0);
	KEXPECT_TRUE(buf[1] == '.' && buf[4] == ' ');
	KEXPECT_TRUE(strchr(buf, '/') != nullptr);

	// The whole /proc/stat fits the buffer made at open.
	KEXPECT_GT(read_file("/proc/stat", buf, 8192), 0);
	KEXPECT_EQ(strncmp(buf, "cpu  ", 5), 0);
	KEXPECT_TRUE(strstr(buf, "\ncpu0 ") != nullptr);
	// The ticks since boot were charged to some kind of use: the ten
	// counters of the total line are not all zero.
	{
		unsigned long long charged = 0;
		const char *q = buf + 4;
		for (int k = 0; k < 10; k++) {
			char *end;
			while (*q == ' ')
				q++;
			charged += simple_strtoull(q, &end, 10);
			q = end;
		}
		KEXPECT_GT(charged, 0ULL);
	}
	KEXPECT_TRUE(strstr(buf, "\nintr ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nctxt ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nbtime ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nprocs_running ") != nullptr);
	KEXPECT_TRUE(strstr(buf, "\nsoftirq ") != nullptr);

	KEXPECT_GT(read_file("/proc/softirqs", buf, 8192), 0);
	KEXPECT_EQ(strncmp(buf, "                    CPU0", 24), 0);
	KEXPECT_TRUE(strstr(buf, "\n          HI:") != nullptr);

	KEXPECT_GT(read_file("/proc/cmdline", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, "ktest=") != nullptr);
	KEXPECT_EQ(buf[strlen(buf) - 1], '\n');
	KEXPECT_GT(read_file("/proc/filesystems", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, "nodev\tproc\n") != nullptr);
	KEXPECT_GT(read_file("/proc/cpuinfo", buf, 8192), 0);
	KEXPECT_EQ(strncmp(buf, "processor\t: 0\n", 14), 0);

	// kmsg: a non-blocking read with nothing unread answers -EAGAIN.
	struct file *f = filp_open("/proc/kmsg", O_RDONLY | O_NONBLOCK, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		s64 pos = 0;
		ssize_t n;
		int rounds = 0;
		// Its read goes through a user buffer.
		ktest_user::map_user_page(ktest_user::USER_BASE);
		char __user *ubuf = reinterpret_cast<char __user *>(ktest_user::USER_BASE);
		while ((n = vfs_read(f, ubuf, PAGE_SIZE, &pos)) > 0 && rounds < 1000)
			rounds++;
		ktest_user::unmap_user_page(ktest_user::USER_BASE);
		KEXPECT_EQ(n, -EAGAIN);
		fput(f);
	}
	// Permanent files cannot be removed.
	ktest_log::capture_start();
	remove_proc_entry("meminfo", nullptr);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(captured(), "removing permanent /proc entry 'meminfo'") != nullptr);
	KEXPECT_GT(read_file("/proc/meminfo", buf, 8192), 0);
	kfree(buf);
}

KTEST(procfs, mount_options)
{
	init_mkdir("/kt_proc2", 0555);
	char options[] = "subset=pid,hidepid=ptraceable,gid=5";
	KEXPECT_EQ(init_mount("proc", "/kt_proc2", "proc", 0, options), 0);
	struct path p = {};
	KEXPECT_EQ(kern_path("/kt_proc2", WF_FOLLOW, &p), 0);
	if (p.dentry) {
		struct seq_file m = {};
		char text[64] = {};
		m.buf = text;
		m.size = sizeof(text) - 1;
		p.mnt->mnt_sb->s_op->show_options(&m, p.mnt->mnt_root);
		KEXPECT_STREQ(text, ",gid=5,hidepid=ptraceable,subset=pid");
		path_put(&p);
	}
	// With subset=pid only process directories and the self links show.
	char buf[64];
	KEXPECT_EQ(read_file("/kt_proc2/meminfo", buf, sizeof(buf)), -ENOENT);
	struct listing l;
	KEXPECT_GE(list_dir("/kt_proc2", &l), 0);
	KEXPECT_EQ(strncmp(l.names, "self thread-self 1 ", 19), 0);
	// Bad option values are refused.
	// A subset list may hold empty items; only "pid" is known.
	struct file_system_type *type = get_fs_type("proc");
	static const struct {
		const char *key, *value;
		int result;
	} params[] = {{"subset", "pid,,pid", 0}, {"subset", ",", 0},	 {"subset", "pid,net", -EINVAL},
		      {"hidepid", "4", 0},	 {"hidepid", "0x2", 0}, {"hidepid", "invisible", 0},
		      {"hidepid", "3", -EINVAL}, {"gid", "x", -EINVAL}};
	for (const auto &c : params) {
		struct fs_context *fc = fs_context_for_mount(type, 0);
		KEXPECT_FALSE(IS_ERR(fc));
		if (IS_ERR(fc))
			continue;
		KEXPECT_EQ(vfs_parse_fs_string(fc, c.key, c.value, strlen(c.value)), c.result);
		put_fs_context(fc);
	}
	put_filesystem(type);
	static const char *const bad[] = {"hidepid=3", "hidepid=sometimes", "subset=net", "size=1"};
	for (const char *b : bad) {
		char opt[32];
		strscpy(opt, b, sizeof(opt));
		KEXPECT_EQ(init_mount("proc", "/kt_proc2", "proc", 0, opt), -EINVAL);
	}
}

// Its own suite: tearing the scratch address space down must not run
// before other cases that use the test's user pages.
KTEST(proc_maps, memory_maps)
{
	KEXPECT_TRUE(proc_mounted());
	struct mm_struct *mm = mm_alloc();
	KEXPECT_TRUE(mm != nullptr);
	if (!mm)
		return;
	mm->search_base = TASK_UNMAPPED_BASE;
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long a = mm_do_mmap(mm, nullptr, 0x10000000, 0x3000, 3, 0x22 | 0x10, 0, 0, &populate);
	const unsigned long b = mm_do_mmap(mm, nullptr, 0x20000000, 0x1000, 1, 0x22 | 0x10, 0, 0, &populate);
	mmap_write_unlock(mm);
	KEXPECT_EQ(a, 0x10000000UL);
	KEXPECT_EQ(b, 0x20000000UL);
	mm->brk_start = 0x10000000;
	mm->brk_end = 0x10001000;
	// The auxiliary vector exec saved, up to and with its ending pair.
	mm->saved_auxv[0] = 6; // AT_PAGESZ
	mm->saved_auxv[1] = 4096;
	mm->saved_auxv[2] = 0; // AT_NULL
	mm->saved_auxv[3] = 0;
	mm->saved_auxv[4] = 0x5a5a;
	// The calling task shows the address space as its own for the read.
	struct mm_struct *saved = current->mm;
	current->mm = mm;
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	const long n = read_file("/proc/self/maps", buf, 4096);
	// One byte at a time resumes at the next mapping's address.
	char *again = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	const long n1 = read_file("/proc/self/maps", again, 4096, 1);
	unsigned long auxv[8] = {};
	struct file *f = filp_open("/proc/self/auxv", O_RDONLY, 0);
	current->mm = saved;
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f)) {
		// The open holds the address space; reads go on after it is put back,
		// in pieces resuming at the position.
		s64 pos = 0;
		KEXPECT_EQ(kernel_read(f, auxv, 3, &pos), 3);
		KEXPECT_EQ(kernel_read(f, reinterpret_cast<char *>(auxv) + 3, sizeof(auxv) - 3, &pos),
			   static_cast<ssize_t>(4 * sizeof(long) - 3));
		KEXPECT_EQ(kernel_read(f, auxv + 4, sizeof(long), &pos), 0);
		fput(f);
	}
	KEXPECT_EQ(auxv[0], 6UL);
	KEXPECT_EQ(auxv[1], 4096UL);
	KEXPECT_EQ(auxv[2], 0UL);
	KEXPECT_EQ(auxv[4], 0UL); // nothing past the ending pair
	// A kernel thread has no vector to show.
	KEXPECT_EQ(PTR_ERR(filp_open("/proc/2/auxv", O_RDONLY, 0)), -ESRCH);
	KEXPECT_STREQ(buf, "10000000-10003000 rw-p 00000000 00:00 0          [heap]\n"
			   "20000000-20001000 r--p 00000000 00:00 0 \n");
	KEXPECT_EQ(n1, n);
	KEXPECT_STREQ(again, buf);
	// Without an address space the file is empty.
	KEXPECT_EQ(read_file("/proc/2/maps", buf, 4096), 0);
	kfree(again);
	kfree(buf);
	mmput(mm);
}

KTEST(procfs, mount_listings)
{
	KEXPECT_TRUE(proc_mounted());
	init_mkdir("/kt mnt", 0755);
	KEXPECT_EQ(init_mount("dev#1", "/kt mnt", "ramfs", 0, nullptr), 0);
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KEXPECT_GT(read_file("/proc/mounts", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, " /proc proc rw") != nullptr);
	// Blanks and hashes are escaped; every line ends " 0 0".
	KEXPECT_TRUE(strstr(buf, "dev\\0431 /kt\\040mnt ramfs rw") != nullptr);
	for (const char *line = buf; *line;) {
		const char *end = strchr(line, '\n');
		KEXPECT_TRUE(end && !strncmp(end - 4, " 0 0", 4));
		if (!end)
			break;
		line = end + 1;
	}
	// Small reads give the same text.
	char *again = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	KEXPECT_EQ(read_file("/proc/self/mounts", again, 8192, 5), static_cast<long>(strlen(buf)));
	KEXPECT_STREQ(again, buf);
	// mountinfo: ids, root within the file system, mount point, options,
	// " - ", type, source and super-block options.
	KEXPECT_GT(read_file("/proc/self/mountinfo", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, " / /kt\\040mnt rw,relatime - ramfs dev\\0431 rw") != nullptr);
	KEXPECT_GT(read_file("/proc/self/mountstats", buf, 8192), 0);
	KEXPECT_TRUE(strstr(buf, "device dev\\0431 mounted on /kt\\040mnt with fstype ramfs\n") != nullptr);
	kfree(again);
	kfree(buf);
}

KTEST(procfs, kcore)
{
	KEXPECT_TRUE(proc_mounted());
	// Raw access to memory needs its capability, whatever the mode says.
	{
		unprivileged_scope nocaps;
		KEXPECT_TRUE(nocaps.ok());
		KEXPECT_EQ(PTR_ERR(filp_open("/proc/kcore", O_RDONLY, 0)), -EPERM);
	}
	struct file *f = filp_open("/proc/kcore", O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f));
	if (IS_ERR(f))
		return;
	u8 *buf = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
	s64 pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, 4096, &pos), 4096);
	// An i386 core file with the notes and two regions: vmalloc, then RAM.
	KEXPECT_EQ(memcmp(buf, "\x7f" "ELF\x01\x01\x01", 7), 0);
	u16 h[3];
	memcpy(h, buf + 16, 4);
	KEXPECT_EQ(h[0], 4);  // core
	KEXPECT_EQ(h[1], 3);  // i386
	memcpy(h, buf + 42, 6);
	KEXPECT_EQ(h[0], 32); // program-header size
	KEXPECT_EQ(h[1], 3);  // count
	u32 ph[3][8];
	memcpy(ph, buf + 52, sizeof(ph));
	KEXPECT_EQ(ph[0][0], 4u);                  // the notes ...
	KEXPECT_EQ(ph[0][1], 52u + 3 * 32);        // ... right after the headers
	KEXPECT_EQ(memcmp(buf + ph[0][1] + 12, "CORE", 5), 0);
	KEXPECT_EQ(ph[1][0], 1u);
	KEXPECT_EQ(ph[1][3], 0xffffffffu);         // vmalloc has no physical address
	KEXPECT_EQ(ph[2][0], 1u);
	KEXPECT_EQ(ph[2][2], 0xc0000000u);         // RAM from physical 0
	KEXPECT_EQ(ph[2][3], 0u);
	KEXPECT_EQ(ph[2][7], 4096u);
	// The data of RAM is the memory itself.
	pos = ph[2][1] + 0x100000; // physical 1 MiB
	KEXPECT_EQ(kernel_read(f, buf, 64, &pos), 64);
	KEXPECT_EQ(memcmp(buf, reinterpret_cast<const void *>(0xc0100000), 64), 0);
	// Zeros between the notes and the data.
	pos = 4000;
	KEXPECT_EQ(kernel_read(f, buf, 96, &pos), 96);
	for (int i = 0; i < 96; i++)
		KEXPECT_EQ(buf[i], 0);
	// The file's size reaches the end of the highest region.
	const u32 end1 = ph[1][1] + ph[1][4], end2 = ph[2][1] + ph[2][4];
	KEXPECT_EQ(file_inode(f)->i_size, static_cast<s64>(end1 > end2 ? end1 : end2));
	fput(f);
	kfree(buf);
}

namespace {
unsigned long hole_pfn;
bool not_the_hole(struct vmcore_cb *, unsigned long pfn) { return pfn != hole_pfn; }
} // namespace

KTEST(procfs, old_memory_reads)
{
	// Old memory is read by physical address, frame by frame; frames a
	// callback declares not RAM read as zeros.
	u8 *page = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++)
		page[i] = static_cast<u8>(i * 7 + 1);
	const u64 phys = __pa(page);
	u8 out[300];
	struct kvec kv = {out, sizeof(out)};
	struct iov_iter iter;
	// Across a frame boundary.
	u64 pos = phys + PAGE_SIZE - 100;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, sizeof(out));
	KEXPECT_EQ(read_from_oldmem(&iter, sizeof(out), &pos, false), static_cast<ssize_t>(sizeof(out)));
	KEXPECT_EQ(pos, phys + PAGE_SIZE + 200);
	KEXPECT_EQ(memcmp(out, page + PAGE_SIZE - 100, sizeof(out)), 0);
	struct vmcore_cb cb = {not_the_hole, {}};
	hole_pfn = static_cast<unsigned long>((phys + PAGE_SIZE) >> PAGE_SHIFT);
	register_vmcore_cb(&cb);
	pos = phys + PAGE_SIZE - 100;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, sizeof(out));
	KEXPECT_EQ(read_from_oldmem(&iter, sizeof(out), &pos, false), static_cast<ssize_t>(sizeof(out)));
	KEXPECT_EQ(memcmp(out, page + PAGE_SIZE - 100, 100), 0);
	for (int i = 100; i < 300; i++)
		KEXPECT_EQ(out[i], 0);
	unregister_vmcore_cb(&cb);
	KEXPECT_EQ(read_from_oldmem(&iter, 0, &pos, false), 0);
	// Without a crash header there is no dump file.
	KEXPECT_EQ(read_file("/proc/vmcore", reinterpret_cast<char *>(out), sizeof(out)), -ENOENT);
	kfree(page);
}

namespace {
// Writes or reads a /proc file through a user page (for files without the
// kernel's iterator reads).
long user_io(const char *path, bool write, char *text, size_t len)
{
	struct file *f = filp_open(path, write ? O_WRONLY : O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	char *page = static_cast<char *>(ktest_user::map_user_page(ktest_user::USER_BASE));
	char __user *ubuf = reinterpret_cast<char __user *>(ktest_user::USER_BASE);
	s64 pos = 0;
	long n;
	if (write) {
		memcpy(page, text, len);
		n = vfs_write(f, ubuf, len, &pos);
	} else {
		n = vfs_read(f, ubuf, len - 1, &pos);
		if (n >= 0) {
			memcpy(text, page, static_cast<size_t>(n));
			text[n] = '\0';
		}
	}
	ktest_user::unmap_user_page(ktest_user::USER_BASE);
	fput(f);
	return n;
}
} // namespace

KTEST(procfs, oom_adjustments)
{
	KEXPECT_TRUE(proc_mounted());
	const short saved = current->group->oom_score_adj;
	char buf[32];
	static const struct {
		const char *file;
		const char *text;
		long result;
		int stored; // the adjustment afterwards
	} cases[] = {
		{"oom_adj", "16", -EINVAL, 0},
		{"oom_adj", "-17", 3, -1000},
		{"oom_adj", "15\n", 3, 1000},
		{"oom_adj", "3", 1, 176},
		{"oom_score_adj", "1001", -EINVAL, 176},
		{"oom_score_adj", " 999 ", 5, 999},
		{"oom_score_adj", "0x10", 4, 16},
		{"oom_score_adj", "twelve", -EINVAL, 16},
		{"oom_score_adj", "-5000000000000", 12, 16},
	};
	current->group->oom_score_adj = 0;
	for (const auto &c : cases) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/%s", c.file);
		strscpy(buf, c.text, sizeof(buf));
		const long n = user_io(path, true, buf, strlen(c.text));
		if (c.result == 12) // longer than 12 bytes: cut there, then refused
			KEXPECT_LT(n, 0);
		else
			KEXPECT_EQ(n, c.result);
		KEXPECT_EQ(current->group->oom_score_adj, c.stored);
	}
	// The legacy view of 999 tops out at 15.
	current->group->oom_score_adj = 999;
	KEXPECT_EQ(user_io("/proc/self/oom_adj", false, buf, sizeof(buf)), 3);
	KEXPECT_STREQ(buf, "15\n");
	KEXPECT_EQ(user_io("/proc/self/oom_score_adj", false, buf, sizeof(buf)), 4);
	KEXPECT_STREQ(buf, "999\n");
	current->group->oom_score_adj = saved;
	// A kernel thread has no environment to show, and may not be chosen.
	KEXPECT_EQ(user_io("/proc/2/environ", false, buf, sizeof(buf)), -ESRCH);
	KEXPECT_GT(read_file("/proc/2/oom_score", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(buf, "0\n");
	// personality: the execution-domain word in eight hex digits.
	const unsigned int saved_persona = current->personality;
	current->personality = 0x0040008;
	KEXPECT_GT(read_file("/proc/self/personality", buf, sizeof(buf)), 0);
	current->personality = saved_persona;
	KEXPECT_STREQ(buf, "00040008\n");
}

KTEST(procfs, hidepid)
{
	KEXPECT_TRUE(proc_mounted());
	init_mkdir("/kt_hide2", 0555);
	init_mkdir("/kt_hide1", 0555);
	char opt2[] = "hidepid=invisible";
	char opt1[] = "hidepid=1";
	KEXPECT_EQ(init_mount("proc", "/kt_hide2", "proc", 0, opt2), 0);
	KEXPECT_EQ(init_mount("proc", "/kt_hide1", "proc", 0, opt1), 0);
	// A caller of another user, without capabilities, may not trace the
	// kernel's threads.
	struct cred *c = prepare_creds();
	KEXPECT_TRUE(c != nullptr);
	if (!c)
		return;
	c->uid = c->euid = c->suid = c->fsuid = kuid_t{1000};
	c->gid = c->egid = c->sgid = c->fsgid = kgid_t{1000};
	c->caps_effective = 0;
	const struct cred *saved = override_creds(c);
	put_cred(c);

	struct listing l;
	KEXPECT_GE(list_dir("/kt_hide2", &l), 0);
	KEXPECT_TRUE(strstr(l.names, " 2 ") == nullptr);
	struct path p;
	KEXPECT_EQ(kern_path("/kt_hide2/2/stat", 0, &p), -ENOENT);
	KEXPECT_GE(list_dir("/kt_hide1", &l), 0);
	KEXPECT_TRUE(strstr(l.names, " 2 ") != nullptr);
	KEXPECT_EQ(kern_path("/kt_hide1/2/stat", 0, &p), -EPERM);
	// Without hidepid everything is there.
	KEXPECT_EQ(kern_path("/proc/2/stat", 0, &p), 0);
	path_put(&p);
	revert_creds(saved);
	// With the capability the processes are visible again.
	KEXPECT_EQ(kern_path("/kt_hide2/2/stat", 0, &p), 0);
	path_put(&p);
}

namespace {
// A record walk over three numbered lines that prints its namespace's
// identity, and a single report of the namespace.
struct net *walk_net;
void *net_start(struct seq_file *m, s64 *pos)
{
	walk_net = seq_file_net(m);
	return *pos < 3 ? pos : nullptr;
}
void *net_next(struct seq_file *, void *, s64 *pos)
{
	++*pos;
	return *pos < 3 ? pos : nullptr;
}
void net_stop(struct seq_file *, void *) {}
int net_show(struct seq_file *m, void *v)
{
	seq_printf(m, "line %lld %d\n", static_cast<long long>(*static_cast<s64 *>(v)), seq_file_net(m) == &init_net);
	return 0;
}
const struct seq_file_operations net_walk_ops = {net_start, net_stop, net_next, net_show};
int net_single_show(struct seq_file *m, void *) { seq_printf(m, "ns %d\n", m->private_data == &init_net); return 0; }
char net_written[16];
int net_write(struct file *, char *buf, size_t len)
{
	strscpy(net_written, buf, sizeof(net_written));
	return len == 3 ? 0 : -EINVAL;
}
} // namespace

KTEST(procfs, network_namespace_files)
{
	KEXPECT_TRUE(proc_mounted());
	struct proc_dir_entry *dir = init_net.proc_net;
	KEXPECT_TRUE(dir != nullptr);
	if (!dir)
		return;
	KEXPECT_TRUE(proc_create_net_data("kt_walk", 0, dir, &net_walk_ops, sizeof(struct seq_net_private), nullptr));
	KEXPECT_TRUE(proc_create_net_single("kt_single", 0, dir, net_single_show, nullptr));
	KEXPECT_TRUE(proc_create_net_single_write("kt_w", 0644, dir, net_single_show, net_write, nullptr));
	char buf[128];
	// Every open sees the namespace of the directory the file is in.
	KEXPECT_EQ(read_file("/proc/self/net/kt_walk", buf, sizeof(buf)), 27L);
	KEXPECT_STREQ(buf, "line 0 1\nline 1 1\nline 2 1\n");
	KEXPECT_EQ(walk_net, &init_net);
	KEXPECT_EQ(read_file("/proc/net/kt_walk", buf, sizeof(buf), 5), 27L);
	KEXPECT_EQ(read_file("/proc/self/net/kt_single", buf, sizeof(buf)), 5L);
	KEXPECT_STREQ(buf, "ns 1\n");
	// Writing: refused at open without a write callback.
	char text[8] = "abcd";
	KEXPECT_EQ(user_io("/proc/self/net/kt_single", true, text, 3), -EACCES);
	KEXPECT_EQ(user_io("/proc/self/net/kt_walk", true, text, 3), -EACCES);
	KEXPECT_EQ(user_io("/proc/self/net/kt_w", true, text, 3), 3L);
	KEXPECT_STREQ(net_written, "abc");
	KEXPECT_EQ(user_io("/proc/self/net/kt_w", true, text, 4), -EINVAL);
	KEXPECT_EQ(read_file("/proc/net/kt_w", buf, sizeof(buf)), 5L);
	remove_proc_entry("kt_walk", dir);
	remove_proc_entry("kt_single", dir);
	remove_proc_entry("kt_w", dir);
	KEXPECT_EQ(read_file("/proc/self/net/kt_walk", buf, sizeof(buf)), -ENOENT);
}
