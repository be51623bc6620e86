// Unpacking the initial RAM file system: good archives land as written
// (plain, with checksums, concatenated with gzip-compressed ones, hard
// links, nodes, symlinks), damaged or refused ones give their message and
// never hurt the kernel, and names stay inside the root the unpacker runs in.
// Each archive is unpacked by a child process whose root is a directory of
// its own, so a name that escaped would show up outside it.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/task_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/initrd.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/prandom.h>
#include <kavro/read_write.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/stat.h>
#include <kavro/string.h>

namespace {

// gzip -n of an archive holding "b" ("two") and the trailer.
const u8 second_gz[] = {
	0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x33, 0x30, 0x37,
	0x30, 0x37, 0x30, 0x34, 0x80, 0x00, 0x23, 0x10, 0x61, 0x61, 0xe8, 0x68, 0x62,
	0x80, 0x1d, 0x18, 0xa2, 0xf1, 0x8d, 0x0d, 0x88, 0x03, 0x46, 0x30, 0x46, 0x12,
	0x43, 0x49, 0x79, 0x3e, 0x83, 0x01, 0xb2, 0x9d, 0x84, 0x00, 0xb1, 0xea, 0xd0,
	0x81, 0x13, 0x8c, 0x11, 0x12, 0xe4, 0xe8, 0xe9, 0xe3, 0x1a, 0xa4, 0xa8, 0xa8,
	0xc8, 0x00, 0x04, 0x00, 0xad, 0x57, 0x7e, 0x2c, 0xf0, 0x00, 0x00, 0x00,
};

// bzip2 -9 of the same archive.
const u8 second_bz2[] = {
	0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x36, 0x1b, 0xa5,
	0xf5, 0x00, 0x00, 0x1d, 0x7f, 0x80, 0x4c, 0x08, 0x08, 0x00, 0x28, 0x00, 0x7c,
	0xc0, 0x32, 0x24, 0x14, 0x00, 0x10, 0x00, 0x84, 0x80, 0x20, 0x00, 0x54, 0x50,
	0x00, 0x00, 0x3d, 0x26, 0x82, 0x54, 0xf4, 0xa6, 0x40, 0x64, 0xf4, 0x21, 0xa1,
	0x24, 0x18, 0xd7, 0x0a, 0x04, 0x4f, 0x18, 0x81, 0x09, 0xce, 0xec, 0xce, 0x9d,
	0x48, 0xa8, 0x91, 0xc0, 0xce, 0xab, 0x67, 0x6b, 0x46, 0xe8, 0x34, 0x95, 0xe8,
	0x1e, 0x01, 0x12, 0x0e, 0x67, 0xf1, 0x77, 0x24, 0x53, 0x85, 0x09, 0x03, 0x61,
	0xba, 0x5f, 0x50,
};

// gzip -n of an archive that ends inside the data of "c".
const u8 truncated_gz[] = {
	0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x33, 0x30, 0x37,
	0x30, 0x37, 0x30, 0x34, 0x80, 0x00, 0x63, 0x10, 0x61, 0x61, 0xe8, 0x68, 0x62,
	0x80, 0x1d, 0x18, 0xa2, 0xf1, 0x4d, 0x0d, 0x88, 0x03, 0x46, 0x30, 0x46, 0x32,
	0x43, 0x49, 0x06, 0x00, 0x1c, 0x33, 0x12, 0x47, 0x72, 0x00, 0x00, 0x00,
};

// ---- Building archives ----

struct archive {
	char *buf;
	size_t len;
};

constexpr size_t ARCHIVE_MAX = 64 * 1024;

void put(struct archive *a, const void *p, size_t n)
{
	if (a->len + n <= ARCHIVE_MAX)
		memcpy(a->buf + a->len, p, n);
	a->len += n;
}

void pad4(struct archive *a)
{
	static const char zeros[4] = {};
	put(a, zeros, (4 - (a->len & 3)) & 3);
}

struct member {
	const char *name;
	u32 mode;
	const char *data; // null: none
	u32 ino = 1;
	u32 nlink = 1;
	u32 rmajor = 0, rminor = 0;
	u32 uid = 0, gid = 0;
	const char *magic = "070701";
	long namesize = -1; // -1: the name's length plus its zero byte
	long datasize = -1; // -1: the data's length
	long csum = -1;     // -1: the sum of the data bytes
};

void add(struct archive *a, const struct member &m)
{
	const size_t dlen = m.data ? strlen(m.data) : 0;
	u32 sum = 0;
	for (size_t i = 0; i < dlen; i++)
		sum += static_cast<unsigned char>(m.data[i]);
	const unsigned long namesize = m.namesize >= 0 ? static_cast<unsigned long>(m.namesize) : strlen(m.name) + 1;
	const unsigned long datasize = m.datasize >= 0 ? static_cast<unsigned long>(m.datasize) : dlen;
	char hdr[111];
	snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08lX%08X", m.magic, m.ino, m.mode,
		 m.uid, m.gid, m.nlink, 0U, datasize, 0U, 0U, m.rmajor, m.rminor, namesize,
		 m.csum >= 0 ? static_cast<u32>(m.csum) : sum);
	put(a, hdr, 110);
	// An override writes exactly that many name (or data) bytes, zero-filled.
	static const char zeros[8192] = {};
	const size_t nlen = strlen(m.name) + 1;
	put(a, m.name, namesize < nlen ? namesize : nlen);
	if (namesize > nlen)
		put(a, zeros, namesize - nlen);
	pad4(a);
	put(a, m.data, datasize < dlen ? datasize : dlen);
	if (datasize > dlen)
		put(a, zeros, datasize - dlen);
	pad4(a);
}

void trailer(struct archive *a) { add(a, {.name = "TRAILER!!!", .mode = 0, .ino = 0}); }

struct archive new_archive()
{
	return {static_cast<char *>(kzalloc(ARCHIVE_MAX, GFP_KERNEL)), 0};
}

// ---- Unpacking in a root of its own ----

struct unpack_job {
	const char *dir;
	char *buf;
	size_t len;
	const char *msg;
};

int unpack_confined(void *p)
{
	auto *job = static_cast<struct unpack_job *>(p);
	// A context of its own: without one the task would share (and move)
	// the root of every task that has none.
	if (!current->fs)
		current->fs = copy_fs_struct(&init_fs);
	if (current->fs && init_chdir(job->dir) == 0 && init_chroot(".") == 0)
		job->msg = unpack_to_rootfs(job->buf, job->len);
	else
		job->msg = "no root of its own";
	do_exit(0);
}

int dir_seq;

// Unpacks the archive with a fresh directory as the root; the directory's
// path goes to dir (64 bytes). The message, or null.
const char *unpack_in(char *dir, const void *buf, size_t len)
{
	snprintf(dir, 64, "/irt%d", ++dir_seq);
	init_mkdir(dir, 0755);
	struct unpack_job job = {dir, static_cast<char *>(kmalloc(len ? len : 1, GFP_KERNEL)), len, "not run"};
	memcpy(job.buf, buf, len);
	const int pid = user_mode_thread(unpack_confined, &job, SIGCHLD);
	if (pid > 0) {
		int status;
		kernel_wait(pid, &status);
	}
	kfree(job.buf);
	return job.msg;
}

// The path's attributes; false when it does not exist.
bool stat_in(const char *dir, const char *name, struct kstat *st)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	return init_stat(path, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The file's contents (at most 63 bytes), or "<missing>".
const char *contents(const char *dir, const char *name, char *out)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return "<missing>";
	s64 pos = 0;
	const ssize_t n = kernel_read(f, out, 63, &pos);
	fput(f);
	out[n > 0 ? n : 0] = '\0';
	return out;
}

struct expect_entry {
	const char *name;
	u32 mode;           // type and permission bits
	const char *data;   // regular files: the contents
	unsigned int nlink; // 0: not checked
};

void check_entries(struct ktest *__kt, const char *dir, const struct expect_entry *e, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		struct kstat st;
		if (!stat_in(dir, e[i].name, &st)) {
			ktest_fail(__kt, __FILE__, __LINE__, "%s/%s is missing", dir, e[i].name);
			continue;
		}
		if (st.mode != e[i].mode)
			ktest_fail(__kt, __FILE__, __LINE__, "%s: mode %o, expected %o", e[i].name, st.mode, e[i].mode);
		if (e[i].nlink && st.nlink != e[i].nlink)
			ktest_fail(__kt, __FILE__, __LINE__, "%s: %u links, expected %u", e[i].name, st.nlink, e[i].nlink);
		char buf[64];
		if (e[i].data && strcmp(contents(dir, e[i].name, buf), e[i].data))
			ktest_fail(__kt, __FILE__, __LINE__, "%s holds \"%s\", expected \"%s\"", e[i].name, buf, e[i].data);
	}
}

} // namespace

// Every kind of member, owners, hard links with the data on the last name.
KTEST(initramfs, members_land_as_written)
{
	struct archive a = new_archive();
	add(&a, {.name = "d", .mode = 040750, .data = nullptr, .ino = 2, .nlink = 2, .uid = 5, .gid = 6});
	add(&a, {.name = "d/f", .mode = 0100640, .data = "hello", .ino = 3});
	add(&a, {.name = "l", .mode = 0120777, .data = "d/f", .ino = 4});
	add(&a, {.name = "c", .mode = 020600, .data = nullptr, .ino = 5, .rmajor = 5, .rminor = 1});
	add(&a, {.name = "p", .mode = 010644, .data = nullptr, .ino = 6});
	add(&a, {.name = "h1", .mode = 0100600, .data = nullptr, .ino = 9, .nlink = 3});
	add(&a, {.name = "h2", .mode = 0100600, .data = nullptr, .ino = 9, .nlink = 3});
	add(&a, {.name = "h3", .mode = 0100600, .data = "xyz", .ino = 9, .nlink = 3});
	trailer(&a);
	char dir[64];
	KEXPECT_EQ(unpack_in(dir, a.buf, a.len), static_cast<const char *>(nullptr));
	static const struct expect_entry want[] = {
		{"d", 040750, nullptr, 0}, {"d/f", 0100640, "hello", 1}, {"l", 0120777, nullptr, 0},
		{"c", 020600, nullptr, 0}, {"p", 010644, nullptr, 0},	 {"h1", 0100600, "xyz", 3},
		{"h2", 0100600, "xyz", 3}, {"h3", 0100600, "xyz", 3},
	};
	check_entries(__kt, dir, want, sizeof(want) / sizeof(want[0]));
	struct kstat st;
	KEXPECT_TRUE(stat_in(dir, "d", &st) && st.uid.val == 5 && st.gid.val == 6);
	KEXPECT_TRUE(stat_in(dir, "c", &st) && st.rdev == MKDEV(5, 1));
	char buf[64];
	KEXPECT_STREQ(contents(dir, "l", buf), "hello"); // through the link
	kfree(a.buf);
}

// Several archives in one buffer: zero padding between them, the second
// gzip-compressed; the hard-link table is emptied at each trailer. The same
// with the second bzip2-compressed.
KTEST(initramfs, concatenated_and_compressed)
{
	static const char zeros[512] = {};
	const struct {
		const u8 *stream;
		size_t len;
	} seconds[] = {{second_gz, sizeof(second_gz)}, {second_bz2, sizeof(second_bz2)}};
	for (const auto &second : seconds) {
		struct archive a = new_archive();
		add(&a, {.name = "a", .mode = 0100644, .data = "one"});
		trailer(&a);
		put(&a, zeros, 512);
		put(&a, second.stream, second.len);
		pad4(&a);
		put(&a, zeros, 8);
		add(&a, {.name = "c", .mode = 0100644, .data = "three", .ino = 3});
		trailer(&a);
		char dir[64];
		KEXPECT_EQ(unpack_in(dir, a.buf, a.len), static_cast<const char *>(nullptr));
		static const struct expect_entry want[] = {
			{"a", 0100644, "one", 1}, {"b", 0100644, "two", 1}, {"c", 0100644, "three", 1}};
		check_entries(__kt, dir, want, 3);
		kfree(a.buf);
	}
}

// Archives that stop with a message; what came before the fault stays.
KTEST(initramfs, damaged_archives_give_their_message)
{
	struct archive good = new_archive();
	add(&good, {.name = "first", .mode = 0100644, .data = "kept"});

	struct row {
		int line;
		void (*build)(struct archive *a);
		const char *msg;
		bool keeps_first; // "first" (added before) survives
		const char *written; // a file the damaged member still wrote, or null
	};
	static const struct row rows[] = {
		{__LINE__, [](struct archive *a) { add(a, {.name = "x", .mode = 0100644, .data = "x", .magic = "070707"}); },
		 "incorrect cpio method used: use -H newc option", true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 put(a, "012345", 6);
			 for (int i = 0; i < 26; i++)
				 put(a, "abcd", 4);
		 },
		 "no cpio magic", true, nullptr},
		{__LINE__, [](struct archive *a) { put(a, "XYZW", 4); }, "invalid magic at start of compressed archive",
		 true, nullptr},
		{__LINE__, [](struct archive *a) { put(a, "\xfd\x37\x7a\x58\x5a\x00", 6); },
		 "compression method xz not configured", true, nullptr},
		{__LINE__, [](struct archive *a) { put(a, "\x5d\x00\x00\x80\x00", 5); }, "compression method lzma not configured",
		 true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 trailer(a);
			 put(a, second_bz2, sizeof(second_bz2) - 5); // the stream stops early
		 },
		 "bunzip2: stream ends early", true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 trailer(a);
			 const size_t at = a->len + 40;
			 put(a, second_bz2, sizeof(second_bz2));
			 a->buf[at] ^= 0x10; // a flipped bit inside the block
		 },
		 nullptr, true, nullptr},
		{__LINE__, [](struct archive *a) { put(a, "\x28\xb5\x2f\xfd", 4); }, "compression method zstd not configured",
		 true, nullptr},
		{__LINE__,
		 [](struct archive *a) { add(a, {.name = "sum", .mode = 0100644, .data = "abc", .magic = "070702", .csum = 7}); },
		 "bad data checksum", true, "sum"},
		{__LINE__, [](struct archive *a) { add(a, {.name = "abcd", .mode = 0100644, .data = "x", .namesize = 4}); },
		 "malformed archive", true, nullptr},
		{__LINE__, [](struct archive *a) { add(a, {.name = "lnk", .mode = 0120777, .data = "t", .namesize = 3}); },
		 "malformed archive", true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 trailer(a);
			 put(a, "\0Q", 2);
		 },
		 "broken padding", true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 trailer(a);
			 put(a, truncated_gz, sizeof(truncated_gz));
		 },
		 "junk at the end of compressed archive", true, nullptr},
		{__LINE__,
		 [](struct archive *a) {
			 trailer(a);
			 put(a, second_gz, sizeof(second_gz) - 12); // the stream stops early
		 },
		 nullptr, true, nullptr},
	};
	for (const struct row &r : rows) {
		struct archive a = new_archive();
		put(&a, good.buf, good.len);
		r.build(&a);
		char dir[64];
		const char *msg = unpack_in(dir, a.buf, a.len);
		if (r.msg && (!msg || strcmp(msg, r.msg)))
			ktest_fail(__kt, __FILE__, r.line, "message \"%s\", expected \"%s\"", msg ? msg : "(none)", r.msg);
		if (!r.msg && !msg)
			ktest_fail(__kt, __FILE__, r.line, "a damaged archive unpacked without a message");
		struct kstat st;
		if (r.keeps_first && !stat_in(dir, "first", &st))
			ktest_fail(__kt, __FILE__, r.line, "the member before the fault is gone");
		if (r.written && !stat_in(dir, r.written, &st))
			ktest_fail(__kt, __FILE__, r.line, "%s was not written", r.written);
		kfree(a.buf);
	}
	kfree(good.buf);
}

// Names are taken relative to the unpacker's root: ".." and absolute names
// cannot leave it, nor can a symlink to "/" lead out.
KTEST(initramfs, names_stay_inside_the_root)
{
	struct archive a = new_archive();
	add(&a, {.name = "../up", .mode = 0100644, .data = "u"});
	add(&a, {.name = "/abs", .mode = 040755, .data = nullptr});
	add(&a, {.name = "/abs/f", .mode = 0100644, .data = "f"});
	add(&a, {.name = "q/../../../y", .mode = 0100644, .data = "y"});
	add(&a, {.name = "evil", .mode = 0120777, .data = "/"});
	add(&a, {.name = "evil/z", .mode = 0100644, .data = "z"});
	add(&a, {.name = "dotdot", .mode = 0120777, .data = "../../.."});
	add(&a, {.name = "dotdot/w", .mode = 0100644, .data = "w"});
	trailer(&a);
	char dir[64];
	KEXPECT_EQ(unpack_in(dir, a.buf, a.len), static_cast<const char *>(nullptr));
	static const struct expect_entry inside[] = {{"up", 0100644, "u", 1}, {"abs/f", 0100644, "f", 1},
						     {"z", 0100644, "z", 1},  {"w", 0100644, "w", 1}};
	check_entries(__kt, dir, inside, 4);
	struct kstat st;
	static const char *const outside_names[] = {"/up", "/abs", "/y", "/z", "/w"};
	for (const char *outside : outside_names)
		if (init_stat(outside, &st, AT_SYMLINK_NOFOLLOW) == 0)
			ktest_fail(__kt, __FILE__, __LINE__, "%s escaped the root", outside);
	kfree(a.buf);
}

// Replacing: a file over an empty directory removes it, a file over a file
// truncates it; members that cannot be taken are skipped and the rest goes on.
KTEST(initramfs, replaced_and_skipped_members)
{
	struct archive a = new_archive();
	add(&a, {.name = "r", .mode = 040755, .data = nullptr});
	add(&a, {.name = "r", .mode = 0100644, .data = "file now"});
	add(&a, {.name = "t", .mode = 0100644, .data = "long contents"});
	add(&a, {.name = "t", .mode = 0100600, .data = "s"});
	add(&a, {.name = "zero-name", .mode = 0100644, .data = "n", .namesize = 0});
	add(&a, {.name = "big-name", .mode = 0100644, .data = "n", .namesize = 5000});
	add(&a, {.name = "big-link", .mode = 0120777, .data = "x", .datasize = 5000});
	add(&a, {.name = "odd", .mode = 0100644, .data = "abc"});
	a.buf[a.len - 1] = 'X'; // padding bytes are skipped, whatever they hold
	add(&a, {.name = "after", .mode = 0100644, .data = "still here"});
	// A link replaces what stood at its name, and the linked file takes the
	// size of the last member's data.
	add(&a, {.name = "x", .mode = 0100644, .data = "old", .ino = 20});
	add(&a, {.name = "l1", .mode = 0100644, .data = "longer data", .ino = 21, .nlink = 2});
	add(&a, {.name = "x", .mode = 0100644, .data = "s", .ino = 21, .nlink = 2});
	// A plain file over one name of a linked pair rewrites the shared inode.
	add(&a, {.name = "s1", .mode = 0100644, .data = "old", .ino = 22, .nlink = 2});
	add(&a, {.name = "s2", .mode = 0100644, .data = "mid", .ino = 22, .nlink = 2});
	add(&a, {.name = "s1", .mode = 0100644, .data = "new", .ino = 23});
	trailer(&a);
	char dir[64];
	KEXPECT_EQ(unpack_in(dir, a.buf, a.len), static_cast<const char *>(nullptr));
	static const struct expect_entry want[] = {
		{"r", 0100644, "file now", 1}, {"t", 0100600, "s", 1}, {"odd", 0100644, "abc", 1},
		{"after", 0100644, "still here", 1}, {"x", 0100644, "s", 2}, {"l1", 0100644, "s", 2},
		{"s1", 0100644, "new", 2}, {"s2", 0100644, "new", 2}};
	check_entries(__kt, dir, want, sizeof(want) / sizeof(want[0]));
	struct kstat st;
	KEXPECT_FALSE(stat_in(dir, "zero-name", &st));
	KEXPECT_FALSE(stat_in(dir, "big-name", &st));
	KEXPECT_FALSE(stat_in(dir, "big-link", &st));
	kfree(a.buf);
}

// Cut at every length and with bytes changed at random, an archive never
// hurts the kernel: each unpack returns, with or without a message.
KTEST(initramfs, cut_and_mangled_archives_return)
{
	struct archive a = new_archive();
	add(&a, {.name = "d", .mode = 040755, .data = nullptr, .ino = 2});
	add(&a, {.name = "d/f", .mode = 0100644, .data = "hello world", .ino = 3, .magic = "070702"});
	add(&a, {.name = "l", .mode = 0120777, .data = "d/f", .ino = 4});
	add(&a, {.name = "h1", .mode = 0100644, .data = nullptr, .ino = 9, .nlink = 2});
	add(&a, {.name = "h2", .mode = 0100644, .data = "x", .ino = 9, .nlink = 2});
	trailer(&a);
	put(&a, second_gz, sizeof(second_gz));
	char dir[64];
	int runs = 0;
	for (size_t cut = 1; cut < a.len; cut += 13, runs++)
		unpack_in(dir, a.buf, cut);
	struct prandom_state rnd = {0x12345678, 0x9abcdef0, 0x13579bdf, 0x2468ace0};
	char *copy = static_cast<char *>(kmalloc(a.len, GFP_KERNEL));
	for (int i = 0; i < 60; i++, runs++) {
		memcpy(copy, a.buf, a.len);
		const int changes = 1 + static_cast<int>(prandom_u32_state(&rnd) % 4);
		for (int c = 0; c < changes; c++)
			copy[prandom_u32_state(&rnd) % a.len] = static_cast<char>(prandom_u32_state(&rnd));
		unpack_in(dir, copy, a.len);
	}
	kfree(copy);
	// Still working afterwards.
	KEXPECT_EQ(unpack_in(dir, a.buf, a.len), static_cast<const char *>(nullptr));
	char buf[64];
	KEXPECT_STREQ(contents(dir, "b", buf), "two");
	KEXPECT_GT(runs, 80);
	kfree(a.buf);
}

// The format table: each magic's name, and a decompressor only for gzip
// and bzip2.
KTEST(initramfs, decompress_method_table)
{
	struct row {
		u8 magic[2];
		const char *name;
		bool has_decompressor;
	};
	static const struct row rows[] = {
		{{0x1f, 0x8b}, "gzip", true},	  {{0x1f, 0x9e}, "gzip", true}, {{0x42, 0x5a}, "bzip2", true},
		{{0x5d, 0x00}, "lzma", false},	  {{0xfd, 0x37}, "xz", false},	{{0x89, 0x4c}, "lzo", false},
		{{0x02, 0x21}, "lz4", false},	  {{0x28, 0xb5}, "zstd", false}, {{0x6d, 0x00}, "lzma-velmora", false},
		{{0x12, 0x34}, nullptr, false},
	};
	for (const struct row &r : rows) {
		const char *name = "unset";
		const bool has = decompress_method(r.magic, 2, &name) != nullptr;
		KEXPECT_EQ(has, r.has_decompressor);
		if (r.name)
			KEXPECT_STREQ(name, r.name);
		else
			KEXPECT_EQ(name, static_cast<const char *>(nullptr));
	}
	const char *name = "unset";
	KEXPECT_EQ(decompress_method(second_gz, 1, &name), static_cast<decompress_fn>(nullptr));
	KEXPECT_EQ(name, static_cast<const char *>(nullptr));
}

// Start-up unpacked the built-in archive: /dev/console and /root exist.
KTEST(initramfs, builtin_archive_unpacked)
{
	struct kstat st;
	KEXPECT_EQ(init_stat("/dev/console", &st, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_EQ(st.mode, 020600u);
	KEXPECT_EQ(st.rdev, MKDEV(5, 1));
	KEXPECT_EQ(init_stat("/root", &st, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_EQ(st.mode, 040700u);
}

namespace {
// gzip -n of an archive whose output crosses the decoder's 32 KiB blocks in
// the middle of skipped data ("big1", a 40000-byte link target) and of a
// header (the one after "big2"), then holds "b" ("two").
const u8 skip_across_blocks_gz[] = {
	0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xed, 0xdd, 0x41,
	0x6a, 0xc2, 0x50, 0x10, 0x06, 0xe0, 0x77, 0x95, 0xdc, 0x60, 0x26, 0x35, 0x46,
	0x97, 0x69, 0x31, 0x50, 0xe8, 0x4a, 0xbc, 0x80, 0xd9, 0x88, 0x2b, 0x37, 0x85,
	0x5e, 0xbf, 0x06, 0x89, 0xa8, 0x58, 0x9a, 0xb5, 0x7c, 0xdf, 0xc0, 0xf0, 0x0f,
	0x3c, 0x78, 0x47, 0xf8, 0xa3, 0x8d, 0x36, 0x32, 0x2e, 0x9a, 0x71, 0x75, 0xd9,
	0xf7, 0xf1, 0x5c, 0xde, 0x1e, 0xeb, 0x8f, 0x45, 0xcc, 0xd4, 0x4c, 0x61, 0x38,
	0x1e, 0xb2, 0x94, 0x3d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x70, 0x15, 0xed, 0x79, 0x32, 0x2e, 0x96, 0xe3, 0xea, 0xb2,
	0xef, 0xe3, 0xb9, 0xbc, 0x3d, 0x96, 0x75, 0xb7, 0x88, 0x79, 0x9a, 0x29, 0x0c,
	0xc7, 0x43, 0x5d, 0xca, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0xc0, 0xcb, 0xbb, 0xeb, 0xc5, 0xa8, 0xc7, 0xb5, 0xca, 0x3f, 0xfb,
	0x2e, 0xf2, 0xe1, 0x7e, 0x9b, 0xd9, 0x8b, 0x51, 0x5f, 0x7b, 0x31, 0xca, 0xf7,
	0xcf, 0xa9, 0xdc, 0xfd, 0xf9, 0x9f, 0xb9, 0xef, 0x1e, 0xbd, 0x4f, 0x61, 0xb7,
	0xed, 0x3e, 0xbf, 0x36, 0xdb, 0xaa, 0xaa, 0xca, 0xd9, 0x2f, 0x59, 0x2c, 0xd4,
	0x5c, 0xbc, 0x00, 0x01, 0x00,
};
} // namespace

// Skipping and collecting go on across the blocks a decompressor hands over.
KTEST(initramfs, members_across_decompressor_blocks)
{
	char dir[64];
	KEXPECT_EQ(unpack_in(dir, skip_across_blocks_gz, sizeof(skip_across_blocks_gz)), static_cast<const char *>(nullptr));
	static const struct expect_entry want[] = {{"b", 0100644, "two", 1}};
	check_entries(__kt, dir, want, 1);
	struct kstat st;
	KEXPECT_FALSE(stat_in(dir, "big1", &st));
	KEXPECT_FALSE(stat_in(dir, "big2", &st));
}
