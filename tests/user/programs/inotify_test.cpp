// inotify as programs see it: events of a watched directory in order with
// names and move cookies, events of the watched objects themselves, one-shot
// watches, merging, queue overflow, watch removal and the refusals.
#include <user/string.h>
#include <user/sys.h>
#include <user/test.h>

namespace {

constexpr unsigned int IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8,
		       IN_CLOSE_NOWRITE = 0x10, IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80,
		       IN_CREATE = 0x100, IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800,
		       IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000, IN_ONLYDIR = 0x1000000,
		       IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000, IN_ISDIR = 0x40000000,
		       IN_ONESHOT = 0x80000000;
constexpr int IN_NONBLOCK = 0x800;

struct event {
	int wd;
	unsigned int mask, cookie, len;
	char name[64];
};

int add_watch(int fd, const char *path, unsigned int mask) { return syscall(SYS_inotify_add_watch, fd, path, mask); }

// Reads every queued event (the descriptor is non-blocking).
int read_events(int fd, event *out, int max)
{
	static char buf[65536];
	int n = 0;
	for (;;) {
		const ssize_t got = sys_read(fd, buf, sizeof(buf));
		if (got <= 0)
			return n;
		for (ssize_t at = 0; at < got && n < max;) {
			event &e = out[n++];
			memcpy(&e, buf + at, 16);
			memset(e.name, 0, sizeof(e.name));
			if (e.len)
				memcpy(e.name, buf + at + 16, e.len < sizeof(e.name) ? e.len : sizeof(e.name) - 1);
			at += 16 + e.len;
		}
	}
}

void touch(const char *path)
{
	const int fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
	sys_close(fd);
}

int nb_instance() { return syscall(SYS_inotify_init1, IN_NONBLOCK); }

} // namespace

TEST(directory_events_in_order_with_names_and_cookies)
{
	ASSERT_EQ(sys_mkdir("/in-dir", 0755), 0);
	const int in = nb_instance();
	ASSERT_TRUE(in >= 0);
	const int wd = add_watch(in, "/in-dir", IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
	EXPECT_EQ(wd, 1);
	const int fd = sys_open("/in-dir/a", O_RDWR | O_CREAT, 0644);
	EXPECT_EQ(sys_write(fd, "xy", 2), 2);
	sys_close(fd);
	EXPECT_EQ(syscall(SYS_rename, "/in-dir/a", "/in-dir/bb"), 0);
	EXPECT_EQ(sys_mkdir("/in-dir/sub", 0755), 0);
	EXPECT_EQ(sys_unlink("/in-dir/bb"), 0);
	EXPECT_EQ(syscall(SYS_rmdir, "/in-dir/sub"), 0);
	event ev[16];
	const int n = read_events(in, ev, 16);
	static const struct {
		unsigned int mask;
		const char *name;
	} want[] = {
		{IN_CREATE, "a"}, {IN_MODIFY, "a"}, {IN_MOVED_FROM, "a"}, {IN_MOVED_TO, "bb"},
		{IN_CREATE | IN_ISDIR, "sub"}, {IN_DELETE, "bb"}, {IN_DELETE | IN_ISDIR, "sub"},
	};
	ASSERT_EQ(n, 7);
	for (int i = 0; i < n; i++) {
		EXPECT_EQ(ev[i].wd, wd);
		EXPECT_EQ(ev[i].mask, want[i].mask);
		EXPECT_STREQ(ev[i].name, want[i].name);
		EXPECT_EQ(ev[i].len, 16u); // the name and its zero, padded to 16
	}
	EXPECT_NE(ev[2].cookie, 0u);
	EXPECT_EQ(ev[2].cookie, ev[3].cookie);
	EXPECT_EQ(ev[0].cookie, 0u);
	sys_close(in);
}

TEST(events_of_the_watched_objects)
{
	const int in = nb_instance();
	touch("/in-self");
	ASSERT_EQ(sys_mkdir("/in-selfdir", 0755), 0);
	const int wf = add_watch(in, "/in-self", 0xfff);
	const int wdir = add_watch(in, "/in-selfdir", IN_DELETE_SELF | IN_MOVE_SELF | IN_OPEN | IN_CLOSE_NOWRITE);
	ASSERT_TRUE(wf > 0 && wdir == wf + 1);
	// Opens and closes of a child reach the directory with the child's name.
	touch("/in-selfdir/c");
	const int c = sys_open("/in-selfdir/c", O_RDONLY);
	sys_close(c);
	EXPECT_EQ(syscall(SYS_rename, "/in-selfdir", "/in-selfdir2"), 0);
	EXPECT_EQ(sys_unlink("/in-selfdir2/c"), 0);
	EXPECT_EQ(syscall(SYS_rmdir, "/in-selfdir2"), 0);
	EXPECT_EQ(sys_unlink("/in-self"), 0);
	event ev[16];
	const int n = read_events(in, ev, 16);
	static const struct {
		int which;
		unsigned int mask;
		const char *name;
	} want[] = {
		{1, IN_OPEN, "c"}, {1, IN_CLOSE_NOWRITE, "c"}, {1, IN_MOVE_SELF, ""}, {1, IN_DELETE_SELF, ""},
		{1, IN_IGNORED, ""}, {0, IN_ATTRIB, ""}, {0, IN_DELETE_SELF, ""}, {0, IN_IGNORED, ""},
	};
	ASSERT_EQ(n, 8);
	for (int i = 0; i < n; i++) {
		EXPECT_EQ(ev[i].wd, want[i].which ? wdir : wf);
		EXPECT_EQ(ev[i].mask, want[i].mask);
		EXPECT_STREQ(ev[i].name, want[i].name);
	}
	// Both watches are gone.
	EXPECT_EQ(syscall(SYS_inotify_rm_watch, in, wf), -EINVAL);
	EXPECT_EQ(syscall(SYS_inotify_rm_watch, in, wdir), -EINVAL);
	sys_close(in);
}

TEST(one_shot_merging_and_removal)
{
	const int in = nb_instance();
	const int fd = sys_open("/in-once", O_RDWR | O_CREAT, 0644);
	const int wd = add_watch(in, "/in-once", IN_MODIFY | IN_ONESHOT);
	ASSERT_TRUE(wd > 0);
	EXPECT_EQ(sys_write(fd, "1", 1), 1);
	EXPECT_EQ(sys_write(fd, "2", 1), 1);
	event ev[8];
	ASSERT_EQ(read_events(in, ev, 8), 2);
	EXPECT_EQ(ev[0].mask, IN_MODIFY);
	EXPECT_EQ(ev[1].mask, IN_IGNORED);
	EXPECT_EQ(ev[1].wd, wd);
	EXPECT_EQ(syscall(SYS_inotify_rm_watch, in, wd), -EINVAL);
	// Identical events in a row come once; others do not merge.
	const int w2 = add_watch(in, "/in-once", IN_MODIFY | IN_ACCESS);
	EXPECT_EQ(w2, wd + 1); // not reused at once
	char c;
	EXPECT_EQ(sys_write(fd, "3", 1), 1);
	EXPECT_EQ(sys_write(fd, "4", 1), 1);
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, &c, 1, 0, 0), 1);
	EXPECT_EQ(sys_write(fd, "5", 1), 1);
	ASSERT_EQ(read_events(in, ev, 8), 3);
	EXPECT_EQ(ev[0].mask, IN_MODIFY);
	EXPECT_EQ(ev[1].mask, IN_ACCESS);
	EXPECT_EQ(ev[2].mask, IN_MODIFY);
	// rm_watch gives the removal event.
	EXPECT_EQ(syscall(SYS_inotify_rm_watch, in, w2), 0);
	ASSERT_EQ(read_events(in, ev, 8), 1);
	EXPECT_EQ(ev[0].mask, IN_IGNORED);
	EXPECT_EQ(ev[0].wd, w2);
	sys_close(fd);
	sys_close(in);
}

TEST(watch_updates_and_refusals)
{
	const int in = nb_instance();
	touch("/in-upd");
	const int wd = add_watch(in, "/in-upd", IN_MODIFY);
	ASSERT_TRUE(wd > 0);
	EXPECT_EQ(add_watch(in, "/in-upd", IN_ACCESS), wd);
	EXPECT_EQ(add_watch(in, "/in-upd", IN_ATTRIB | IN_MASK_CREATE), -EEXIST);
	const int fd = sys_open("/in-upd", O_RDWR);
	char c;
	EXPECT_EQ(sys_write(fd, "w", 1), 1); // no longer watched: replaced
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, &c, 1, 0, 0), 1);
	EXPECT_EQ(add_watch(in, "/in-upd", IN_MODIFY | IN_MASK_ADD), wd);
	EXPECT_EQ(syscall(SYS_ia32_pread64, fd, &c, 1, 0, 0), 1);
	EXPECT_EQ(sys_write(fd, "w", 1), 1);
	event ev[8];
	// The second access merges into the first.
	ASSERT_EQ(read_events(in, ev, 8), 2);
	EXPECT_EQ(ev[0].mask, IN_ACCESS);
	EXPECT_EQ(ev[1].mask, IN_MODIFY);
	struct {
		const char *name;
		long got, want;
	} cases[] = {
		{"no event bit", add_watch(in, "/in-upd", 0), -EINVAL},
		{"unknown bit", add_watch(in, "/in-upd", IN_MODIFY | 0x1000), -EINVAL},
		{"add and create", add_watch(in, "/in-upd", IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE), -EINVAL},
		{"bad descriptor", add_watch(-1, "/in-upd", IN_MODIFY), -EBADF},
		{"not an instance", add_watch(fd, "/in-upd", IN_MODIFY), -EINVAL},
		{"only a directory", add_watch(in, "/in-upd", IN_MODIFY | IN_ONLYDIR), -ENOTDIR},
		{"no such path", add_watch(in, "/in-none", IN_MODIFY), -ENOENT},
		{"bad path pointer", add_watch(in, reinterpret_cast<const char *>(0xc0000000), IN_MODIFY), -EFAULT},
		{"rm unknown", syscall(SYS_inotify_rm_watch, in, 999), -EINVAL},
		{"rm not an instance", syscall(SYS_inotify_rm_watch, fd, wd), -EINVAL},
		{"init flags", syscall(SYS_inotify_init1, 1), -EINVAL},
	};
	for (const auto &k : cases)
		if (!EXPECT_EQ(k.got, k.want))
			printf("  case: %s\n", k.name);
	sys_close(fd);
	sys_close(in);
}

TEST(reading_sizes_and_queue_overflow)
{
	const int in = nb_instance();
	ASSERT_EQ(sys_mkdir("/in-q", 0755), 0);
	ASSERT_TRUE(add_watch(in, "/in-q", IN_CREATE | IN_MODIFY | IN_ACCESS) > 0);
	char buf[64];
	EXPECT_EQ(sys_read(in, buf, sizeof(buf)), -EAGAIN);
	touch("/in-q/name");
	int avail = 0;
	EXPECT_EQ(syscall(SYS_ioctl, in, 0x541b, &avail), 0);
	EXPECT_EQ(avail, 32);
	// Too small for the first event; exactly its size returns it alone.
	EXPECT_EQ(sys_read(in, buf, 16), -EINVAL);
	touch("/in-q/other");
	EXPECT_EQ(sys_read(in, buf, 32), 32);
	EXPECT_STREQ(buf + 16, "name");
	EXPECT_EQ(sys_read(in, buf, 64), 32);
	EXPECT_STREQ(buf + 16, "other");
	// 16384 events fill the queue; what follows is one overflow event.
	const int fd = sys_open("/in-q/other", O_RDWR);
	char c = 0;
	for (int i = 0; i < 8200; i++) {
		sys_write(fd, &c, 1);
		syscall(SYS_ia32_pread64, fd, &c, 1, 0, 0);
	}
	EXPECT_EQ(syscall(SYS_ioctl, in, 0x541b, &avail), 0);
	EXPECT_EQ(avail, 16384 * 32 + 16);
	static event ev[16400];
	const int n = read_events(in, ev, 16400);
	ASSERT_EQ(n, 16385);
	EXPECT_EQ(ev[16383].mask, IN_ACCESS);
	EXPECT_EQ(ev[16384].mask, IN_Q_OVERFLOW);
	EXPECT_EQ(ev[16384].wd, -1);
	sys_close(fd);
	sys_close(in);
}
