// Reading whole files for the kernel: whole and windowed reads into a given
// or an allocated buffer, the size limits, writers kept away during and
// allowed after a read, the three ways of naming the file, and opens below
// a given root that cannot leave it.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/kernel_read_file.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/read_write.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

// Makes path hold text (nothing for an empty text).
void put(const char *path, const char *text)
{
	init_unlink(path);
	struct file *f = filp_open(path, O_WRONLY | O_CREAT, 0644);
	if (IS_ERR(f))
		return;
	s64 pos = 0;
	kernel_write(f, text, strlen(text), &pos);
	__fput_sync(f); // a writer left open would keep the readers out
}

// A read into a buffer of the test's own: the result, and the bytes in text.
ssize_t read_into(const char *path, s64 offset, size_t size, size_t *file_size, char *text)
{
	memset(text, 0, 32);
	void *buf = text;
	return kernel_read_file_from_path(path, offset, &buf, size, file_size, READING_FIRMWARE);
}

} // namespace

KTEST(kernel_read_file, whole_and_windowed_reads)
{
	put("/krf-ten", "0123456789");
	// No buffer: one of the file's size is made and handed back.
	void *buf = nullptr;
	size_t size = 0;
	KEXPECT_EQ(kernel_read_file_from_path("/krf-ten", 0, &buf, 0x7fffffff, &size, READING_MODULE), 10);
	KEXPECT_EQ(size, 10u);
	KEXPECT_TRUE(buf && !memcmp(buf, "0123456789", 10));
	vfree(buf);
	char text[32];
	struct row {
		const char *name;
		s64 offset;
		size_t buf_size;
		bool size_out;
		ssize_t result;
		const char *bytes;
	};
	static const row rows[] = {
		{"fits", 0, 16, false, 10, "0123456789"},
		{"exactly fits", 0, 10, false, 10, "0123456789"},
		{"too big for the buffer", 0, 4, false, -EFBIG, ""},
		{"a window, with the size", 0, 4, true, 4, "0123"},
		{"from an offset", 3, 16, true, 7, "3456789"},
		{"a window from an offset", 3, 4, true, 4, "3456"},
		{"an offset without a size pointer", 3, 16, false, -EINVAL, ""},
	};
	for (const row &r : rows) {
		size_t file_size = 0;
		const ssize_t got = read_into("/krf-ten", r.offset, r.buf_size, r.size_out ? &file_size : nullptr, text);
		if (got != r.result || strcmp(text, r.bytes))
			printk(KERN_INFO "ktest:   case: %s\n", r.name);
		KEXPECT_EQ(got, r.result);
		KEXPECT_STREQ(text, r.bytes);
		if (r.size_out && got > 0)
			KEXPECT_EQ(file_size, 10u);
	}
	// An offset needs a buffer too.
	buf = nullptr;
	size = 0;
	KEXPECT_EQ(kernel_read_file_from_path("/krf-ten", 3, &buf, 16, &size, READING_UNKNOWN), -EINVAL);
	init_unlink("/krf-ten");
}

KTEST(kernel_read_file, what_cannot_be_read)
{
	char text[32];
	put("/krf-empty", "");
	KEXPECT_EQ(read_into("/krf-empty", 0, 16, nullptr, text), -EINVAL);
	KEXPECT_EQ(read_into("/", 0, 16, nullptr, text), -EINVAL);
	KEXPECT_EQ(read_into("/krf-none", 0, 16, nullptr, text), -ENOENT);
	KEXPECT_EQ(read_into("", 0, 16, nullptr, text), -EINVAL);
	KEXPECT_EQ(read_into(nullptr, 0, 16, nullptr, text), -EINVAL);
	init_unlink("/krf-empty");
}

KTEST(kernel_read_file, writers_are_kept_away)
{
	char text[32];
	put("/krf-busy", "busy");
	struct file *w = filp_open("/krf-busy", O_WRONLY, 0);
	KEXPECT_TRUE(!IS_ERR(w));
	if (!(!IS_ERR(w)))
		return;
	KEXPECT_EQ(read_into("/krf-busy", 0, 16, nullptr, text), -ETXTBSY);
	__fput_sync(w);
	// Each read gives write access back when it is done, whatever its result.
	KEXPECT_EQ(read_into("/krf-busy", 0, 16, nullptr, text), 4);
	KEXPECT_EQ(read_into("/krf-busy", 0, 2, nullptr, text), -EFBIG);
	w = filp_open("/krf-busy", O_WRONLY, 0);
	KEXPECT_TRUE(!IS_ERR(w));
	if (!IS_ERR(w))
		__fput_sync(w);
	init_unlink("/krf-busy");
}

KTEST(kernel_read_file, by_descriptor)
{
	put("/krf-fd", "by fd");
	const int rd = get_unused_fd_flags(0);
	struct file *f = filp_open("/krf-fd", O_RDONLY, 0);
	KEXPECT_TRUE(rd >= 0 && !IS_ERR(f));
	if (!(rd >= 0 && !IS_ERR(f)))
		return;
	fd_install(static_cast<unsigned int>(rd), f);
	char text[32] = {};
	void *buf = text;
	KEXPECT_EQ(kernel_read_file_from_fd(rd, 0, &buf, 16, nullptr, READING_MODULE), 5);
	KEXPECT_STREQ(text, "by fd");
	KEXPECT_EQ(kernel_read_file_from_fd(-1, 0, &buf, 16, nullptr, READING_MODULE), -EBADF);
	close_fd(static_cast<unsigned int>(rd));
	// A descriptor that is not open for reading.
	const int wr = get_unused_fd_flags(0);
	f = filp_open("/krf-fd", O_WRONLY, 0);
	KEXPECT_TRUE(wr >= 0 && !IS_ERR(f));
	if (!(wr >= 0 && !IS_ERR(f)))
		return;
	fd_install(static_cast<unsigned int>(wr), f);
	KEXPECT_EQ(kernel_read_file_from_fd(wr, 0, &buf, 16, nullptr, READING_MODULE), -EBADF);
	close_fd(static_cast<unsigned int>(wr));
	init_unlink("/krf-fd");
}

KTEST(kernel_read_file, below_a_given_root)
{
	init_mkdir("/krf-root", 0755);
	put("/krf-root/blob", "inner");
	put("/blob", "outer");
	struct path root;
	const int looked = kern_path("/krf-root", WF_FOLLOW, &root);
	KEXPECT_EQ(looked, 0);
	if (looked)
		return;
	struct row {
		const char *name;
		const char *bytes;
	};
	// Absolute names and ".." stay below the root.
	static const row rows[] = {{"blob", "inner"}, {"/blob", "inner"}, {"../blob", "inner"}, {"/../../blob", "inner"}};
	for (const row &r : rows) {
		struct file *f = file_open_root(&root, r.name, O_RDONLY, 0);
		KEXPECT_TRUE(!IS_ERR(f));
		if (IS_ERR(f))
			continue;
		char text[32] = {};
		s64 pos = 0;
		kernel_read(f, text, sizeof(text) - 1, &pos);
		if (strcmp(text, r.bytes))
			printk(KERN_INFO "ktest:   case: %s\n", r.name);
		KEXPECT_STREQ(text, r.bytes);
		fput(f);
	}
	KEXPECT_EQ(PTR_ERR(file_open_root(&root, "none", O_RDONLY, 0)), -ENOENT);
	path_put(&root);
	// The initial task's root is the system's.
	char text[32] = {};
	void *buf = text;
	KEXPECT_EQ(kernel_read_file_from_path_initns("/krf-root/blob", 0, &buf, 16, nullptr, READING_FIRMWARE), 5);
	KEXPECT_STREQ(text, "inner");
	init_unlink("/krf-root/blob");
	init_unlink("/blob");
	init_rmdir("/krf-root");
}
