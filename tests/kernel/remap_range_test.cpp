// Sharing file ranges: the generic checks of cloning and deduplication
// around a file system's remap operation (a recording stand-in here, since
// no file system of this system shares storage), and the per-destination
// results of a deduplication request.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/read_write.h>
#include <kavro/remap_range.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct remap_call {
	int calls;
	s64 pos_in, pos_out, len;
	unsigned int flags;
} last;

// Destination offset that the recording remap treats as different bytes.
constexpr s64 DIFFERENT_AT = 4096 * 7;

s64 recording_remap(struct file *, s64 pos_in, struct file *, s64 pos_out, s64 len, unsigned int flags)
{
	last = {last.calls + 1, pos_in, pos_out, len, flags};
	if ((flags & REMAP_FILE_DEDUP) && pos_out == DIFFERENT_AT)
		return -EBADE;
	return len;
}

struct file_operations sharing_fops;

// An open file of path (made if needed) whose operations share storage.
struct file *sharing_file(const char *path, unsigned int flags, bool shares = true)
{
	struct file *f = filp_open(path, flags | O_CREAT, 0644);
	if (IS_ERR(f))
		return nullptr;
	if (shares) {
		sharing_fops = *f->f_op;
		sharing_fops.remap_file_range = recording_remap;
		f->f_op = &sharing_fops;
	}
	return f;
}

int install(struct file *f)
{
	const int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

} // namespace

KTEST(remap_range, clone_checks)
{
	struct file *src = sharing_file("/rr-src", O_RDWR);
	struct file *dst = sharing_file("/rr-dst", O_RDWR);
	struct file *ro = sharing_file("/rr-dst", O_RDONLY);
	struct file *app = sharing_file("/rr-dst", O_WRONLY | O_APPEND);
	struct file *plain = sharing_file("/rr-plain", O_RDWR, false);
	struct file *dir = filp_open("/", O_RDONLY, 0);
	KEXPECT_TRUE(src && dst && ro && app && plain && !IS_ERR(dir));
	if (!(src && dst && ro && app && plain && !IS_ERR(dir)))
		return;
	struct row {
		const char *name;
		struct file *in, *out;
		s64 pos_in, pos_out, len;
		s64 result;
	};
	const row rows[] = {
		{"a clone", src, dst, 0, 4096, 8192, 8192},
		{"destination not writable", src, ro, 0, 0, 4096, -EBADF},
		{"destination appending", src, app, 0, 0, 4096, -EBADF},
		{"source not readable", app, dst, 0, 0, 4096, -EBADF},
		{"a directory", dir, dst, 0, 0, 4096, -EISDIR},
		{"no sharing in the source's file system", plain, dst, 0, 0, 4096, -EOPNOTSUPP},
		{"negative source offset", src, dst, -4096, 0, 4096, -EINVAL},
		{"negative destination offset", src, dst, 0, -1, 4096, -EINVAL},
		{"negative length", src, dst, 0, 0, -1, -EINVAL},
		{"an end past 2^63", src, dst, 0x7ffffffffffff000LL, 0, 0x2000, -EINVAL},
	};
	for (const row &r : rows) {
		last = {};
		const s64 got = vfs_clone_file_range(r.in, r.pos_in, r.out, r.pos_out, r.len, 0);
		if (got != r.result)
			printk(KERN_INFO "ktest:   case: %s\n", r.name);
		KEXPECT_EQ(got, r.result);
		// The file system is asked only when every check passed.
		KEXPECT_EQ(last.calls, r.result >= 0 ? 1 : 0);
	}
	KEXPECT_EQ(last.calls, 0);
	vfs_clone_file_range(src, 4096, dst, 0, 100, REMAP_FILE_CAN_SHORTEN);
	KEXPECT_EQ(last.pos_in, 4096);
	KEXPECT_EQ(last.len, 100);
	KEXPECT_EQ(last.flags, REMAP_FILE_CAN_SHORTEN);
	struct file *const opened[] = {src, dst, ro, app, plain, dir};
	for (struct file *f : opened)
		fput(f);
	init_unlink("/rr-src");
	init_unlink("/rr-dst");
	init_unlink("/rr-plain");
}

KTEST(remap_range, dedupe_request)
{
	struct file *src = sharing_file("/rr-dsrc", O_RDWR);
	// Opened before the source grows past what opens without O_LARGEFILE take.
	struct file *wo = sharing_file("/rr-dsrc", O_WRONLY);
	struct file *plain_src = sharing_file("/rr-dsrc", O_RDONLY, false);
	struct file *dir = filp_open("/", O_RDONLY, 0);
	KEXPECT_TRUE(src && wo && plain_src && !IS_ERR(dir));
	if (!(src && wo && plain_src && !IS_ERR(dir)))
		return;
	// A sparse 4 GiB source, so that a 3 GiB request fits in it.
	i_size_write(file_inode(src), 4LL << 30);
	const int same = install(sharing_file("/rr-d1", O_RDWR));
	const int differ = install(sharing_file("/rr-d2", O_RDWR));
	const int plain = install(sharing_file("/rr-d3", O_RDWR, false));
	const int closed = install(sharing_file("/rr-d4", O_RDWR));
	close_fd(static_cast<unsigned int>(closed));
	KEXPECT_TRUE(same >= 0 && differ >= 0 && plain >= 0);
	constexpr int N = 5;
	auto *req = static_cast<struct file_dedupe_range *>(
		kzalloc(sizeof(struct file_dedupe_range) + N * sizeof(struct file_dedupe_range_info), GFP_KERNEL));
	KEXPECT_TRUE(req != nullptr);
	if (!req)
		return;
	struct entry {
		const char *name;
		int fd;
		u64 offset;
		u32 reserved;
		s32 status;
		u64 bytes;
	};
	const entry entries[N] = {
		{"identical", same, 0, 0, FILE_DEDUPE_RANGE_SAME, 1ull << 30},
		{"closed descriptor", closed, 0, 0, -EBADF, 0},
		{"different bytes", differ, DIFFERENT_AT, 0, FILE_DEDUPE_RANGE_DIFFERS, 0},
		{"reserved field set", same, 0, 1, -EINVAL, 0},
		{"no sharing in its file system", plain, 0, 0, -EINVAL, 0},
	};
	req->src_offset = 0;
	req->src_length = 3ull << 30; // acted on as 1 GiB
	req->dest_count = N;
	for (int i = 0; i < N; i++) {
		req->info[i].dest_fd = entries[i].fd;
		req->info[i].dest_offset = entries[i].offset;
		req->info[i].reserved = entries[i].reserved;
		req->info[i].status = 99;
		req->info[i].bytes_deduped = 99;
	}
	last = {};
	KEXPECT_EQ(vfs_dedupe_file_range(src, req), 0);
	for (int i = 0; i < N; i++) {
		if (req->info[i].status != entries[i].status || req->info[i].bytes_deduped != entries[i].bytes)
			printk(KERN_INFO "ktest:   case: %s\n", entries[i].name);
		KEXPECT_EQ(req->info[i].status, entries[i].status);
		KEXPECT_EQ(req->info[i].bytes_deduped, entries[i].bytes);
	}
	KEXPECT_EQ(last.calls, 2);
	KEXPECT_EQ(last.len, 1LL << 30);
	KEXPECT_EQ(last.flags, REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN);

	// Refusals of the whole request.
	req->dest_count = 1;
	req->reserved2 = 1;
	KEXPECT_EQ(vfs_dedupe_file_range(src, req), -EINVAL);
	req->reserved2 = 0;
	req->src_length = (4ull << 30) + 1; // past the source's end
	KEXPECT_EQ(vfs_dedupe_file_range(src, req), -EINVAL);
	req->src_length = 4096;
	KEXPECT_EQ(vfs_dedupe_file_range(wo, req), -EINVAL);
	KEXPECT_EQ(vfs_dedupe_file_range(plain_src, req), -EOPNOTSUPP);
	KEXPECT_EQ(vfs_dedupe_file_range(dir, req), -EISDIR);
	// Nothing to share: the file system is not asked.
	last = {};
	KEXPECT_EQ(vfs_dedupe_file_range_one(src, 0, src, 4096, 0, 0), 0);
	KEXPECT_EQ(last.calls, 0);
	kfree(req);
	fput(wo);
	fput(plain_src);
	fput(dir);
	const int fds[] = {same, differ, plain};
	for (int fd : fds)
		close_fd(static_cast<unsigned int>(fd));
	i_size_write(file_inode(src), 0);
	fput(src);
	static const char *const made[] = {"/rr-dsrc", "/rr-d1", "/rr-d2", "/rr-d3", "/rr-d4"};
	for (const char *p : made)
		init_unlink(p);
}
