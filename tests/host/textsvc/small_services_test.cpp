#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/errname.h>
#include <kavro/errno.h>
#include <kavro/font.h>
#include <kavro/memcat_p.h>
#include <kavro/net_utils.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/syscall_snapshot.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

TEST(ErrName, NamesBySignAndGaps)
{
	const struct {
		int err;
		const char *name;
	} cases[] = {
		{-22, "-EINVAL"}, {22, "EINVAL"}, {-1, "-EPERM"}, {-133, "-EHWPOISON"},
		{-512, "-ERESTARTSYS"}, {530, "ERECALLCONFLICT"}, {-517, "-EPROBE_DEFER"},
		{-42, "-ENOMSG"}, {-59, "-EBFONT"}, {-521, "-EBADHANDLE"},
		{0, nullptr}, {41, nullptr}, {-58, nullptr}, {134, nullptr}, {511, nullptr},
		{-520, nullptr}, {531, nullptr}, {600, nullptr}, {INT_MIN, nullptr}, {INT_MAX, nullptr},
	};
	for (const auto &c : cases) {
		const char *n = errname(c.err);
		if (!c.name)
			EXPECT_EQ(n, nullptr) << c.err;
		else
			EXPECT_STREQ(n, c.name) << c.err;
	}
	// Every name from the first table matches its number's own constant.
	EXPECT_STREQ(errname(-ENOTRECOVERABLE), "-ENOTRECOVERABLE");
	EXPECT_STREQ(errname(-ENOTSUPP), "-ENOTSUPP");
	EXPECT_STREQ(errname(EOVERFLOW), "EOVERFLOW");
}

TEST(MacPton, AcceptsOnlySixColonSeparatedPairs)
{
	const struct {
		const char *text;
		bool ok;
	} cases[] = {
		{"00:1a:2B:3c:4D:ff", true},
		{"00:1a:2B:3c:4D:ff and more", true},
		{"00-1a-2b-3c-4d-ff", false},
		{"00:1a:2b:3c:4d:f", false}, // 16 characters
		{"00:1a:2b:3c:4d:fg", false},
		{"0:01a:2b:3c:4d:ff", false},
		{"", false},
	};
	for (const auto &c : cases) {
		u8 mac[6] = {1, 2, 3, 4, 5, 6};
		std::string copy(c.text); // exact size: a read past the end is caught
		EXPECT_EQ(mac_pton(copy.c_str(), mac), c.ok) << c.text;
		if (c.ok) {
			const u8 want[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
			EXPECT_EQ(memcmp(mac, want, 6), 0);
		} else {
			EXPECT_EQ(mac[0], 1) << c.text; // untouched
		}
	}
}

TEST(MemcatP, ConcatenatesWithTerminator)
{
	int x, y, z;
	void *a[] = {&x, &y, nullptr};
	void *b[] = {&z, nullptr};
	void *none[] = {nullptr};

	long live = host::live_allocations();
	void **r = __memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], &x);
	EXPECT_EQ(r[1], &y);
	EXPECT_EQ(r[2], &z);
	EXPECT_EQ(r[3], nullptr);
	kfree(r);

	int **typed = memcat_p(reinterpret_cast<int **>(none), reinterpret_cast<int **>(none));
	ASSERT_NE(typed, nullptr);
	EXPECT_EQ(typed[0], nullptr);
	kfree(typed);

	host::fail_nth_alloc(1);
	EXPECT_EQ(__memcat_p(a, b), nullptr);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::live_allocations(), live);
}

TEST(Fonts, LookupAndDefaultChoice)
{
	const struct console_font *f8 = find_font("VGA8x8"), *f16 = find_font("VGA8x16");
	ASSERT_NE(f8, nullptr);
	ASSERT_NE(f16, nullptr);
	EXPECT_EQ(f16, &font_vga_8x16);
	EXPECT_EQ(f8->idx, 0);
	EXPECT_EQ(f16->idx, 1);
	EXPECT_EQ(f8->height, 8u);
	EXPECT_EQ(f16->height, 16u);
	EXPECT_EQ(f16->charcount, 256u);
	EXPECT_EQ(find_font("vga8x16"), nullptr);
	EXPECT_EQ(find_font("VGA8x1"), nullptr);

	EXPECT_EQ(get_default_font(640, 480, nullptr, nullptr), f16);
	EXPECT_EQ(get_default_font(640, 350, nullptr, nullptr), f8);
	// Only 8-pixel-high glyphs allowed: that outweighs the screen height.
	unsigned long h8[1] = {1ul << 7}, w8[1] = {1ul << 7}, h16[1] = {1ul << 15};
	EXPECT_EQ(get_default_font(640, 480, w8, h8), f8);
	EXPECT_EQ(get_default_font(640, 480, nullptr, h16), f16);
	// A tie goes to the first font in the table.
	EXPECT_EQ(get_default_font(640, 350, nullptr, h16), f8);
	// Absurd resolutions from firmware pick something without overflowing.
	EXPECT_NE(get_default_font(INT_MAX, INT_MAX, nullptr, nullptr), nullptr);
	EXPECT_NE(get_default_font(-640, -480, nullptr, nullptr), nullptr);
}

TEST(Fonts, GlyphsFollowCodePage437)
{
	const unsigned char *g8 = static_cast<const unsigned char *>(font_vga_8x8.data);
	const unsigned char *g16 = static_cast<const unsigned char *>(font_vga_8x16.data);
	for (int row = 0; row < 8; row++) {
		EXPECT_EQ(g8[' ' * 8 + row], 0);
		EXPECT_EQ(g8[0xdb * 8 + row], 0xff); // full block
		EXPECT_EQ(g8[0xdf * 8 + row], row < 4 ? 0xff : 0x00); // upper half block
	}
	for (int row = 0; row < 16; row++) {
		EXPECT_EQ(g16[' ' * 16 + row], 0);
		EXPECT_EQ(g16[0xdb * 16 + row], 0xff);
		EXPECT_EQ(g16[0xdc * 16 + row], row >= 7 ? 0xff : 0x00); // lower half block
	}
	// A letter has ink; the 8x16 font's "l" and "I" differ.
	int ink = 0;
	for (int row = 0; row < 16; row++)
		ink += g16['A' * 16 + row] != 0;
	EXPECT_GT(ink, 5);
	EXPECT_NE(memcmp(g16 + 'l' * 16, g16 + 'I' * 16, 16), 0);
}

struct SyscallSnapshotTest : ::testing::Test {
	host::fake_task self, other;
	void SetUp() override
	{
		host::set_current_task(&self);
		other.state = TASK_INTERRUPTIBLE;
		struct pt_regs r = {};
		r.bx = 1;
		r.cx = 2;
		r.dx = 3;
		r.si = 4;
		r.di = 5;
		r.bp = 0xfffffff0; // zero-extended, not sign-extended
		r.orig_ax = 3;
		r.ip = 0x8048000;
		r.sp = 0xbffff000;
		other.regs = r;
		self.regs = r;
	}
	void TearDown() override { host::set_current_task(nullptr); }
};

TEST_F(SyscallSnapshotTest, ReadsTheSavedFrameOfABlockedTask)
{
	struct syscall_snapshot info;
	memset(&info, 0xa5, sizeof(info));
	ASSERT_EQ(task_current_syscall(host::as_task(&other), &info), 0);
	EXPECT_EQ(info.data.nr, 3);
	EXPECT_EQ(info.data.arch, 0u);
	EXPECT_EQ(info.sp, 0xbffff000u);
	EXPECT_EQ(info.data.instruction_pointer, 0x8048000u);
	const u64 args[] = {1, 2, 3, 4, 5, 0xfffffff0ull};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(info.data.args[i], args[i]) << i;
	EXPECT_EQ(other.waits, 2);
	EXPECT_EQ(other.stack_refs, 0);

	// Not in a system call: the arguments are left zero.
	other.regs.orig_ax = 0xffffffff;
	ASSERT_EQ(task_current_syscall(host::as_task(&other), &info), 0);
	EXPECT_EQ(info.data.nr, -1);
	EXPECT_EQ(info.data.args[0], 0u);
	EXPECT_EQ(info.data.instruction_pointer, 0x8048000u);

	// No stack: an empty snapshot, still a success.
	other.has_stack = false;
	memset(&info, 0xa5, sizeof(info));
	ASSERT_EQ(task_current_syscall(host::as_task(&other), &info), 0);
	EXPECT_EQ(info.data.nr, -1);
	EXPECT_EQ(info.sp, 0u);
	EXPECT_EQ(info.data.instruction_pointer, 0u);
}

TEST_F(SyscallSnapshotTest, TheCurrentTaskNeedsNoWait)
{
	struct syscall_snapshot info;
	self.state = TASK_RUNNING;
	ASSERT_EQ(task_current_syscall(host::as_task(&self), &info), 0);
	EXPECT_EQ(info.data.nr, 3);
	EXPECT_EQ(self.waits, 0);
}

TEST_F(SyscallSnapshotTest, ARunningOrSwitchingTaskGivesEagain)
{
	struct syscall_snapshot info;
	other.state = TASK_RUNNING;
	EXPECT_EQ(task_current_syscall(host::as_task(&other), &info), -EAGAIN);
	EXPECT_EQ(other.waits, 0);

	other.state = TASK_UNINTERRUPTIBLE;
	other.switch_on_wait = true;
	EXPECT_EQ(task_current_syscall(host::as_task(&other), &info), -EAGAIN);
	EXPECT_EQ(other.stack_refs, 0);

	other.switch_on_wait = false;
	other.nvcsw = 0; // the task left its state before the first wait ended
	EXPECT_EQ(task_current_syscall(host::as_task(&other), &info), -EAGAIN);
}

// init -> p1 -> p2 -> init; the caller is p1's second thread.
struct SingleThreadedTest : ::testing::Test {
	host::fake_task init, p1, p1t, p2, p2t, kthread;
	host::fake_mm mm = {2}, other_mm = {1};

	void SetUp() override
	{
		init.flags = PF_KTHREAD;
		init.next_proc = &p1;
		p1.next_proc = &p2;
		p2.next_proc = &init;
		p1.mm = &mm;
		p1t.mm = &mm;
		p1t.leader = &p1;
		p1.next_thr = &p1t;
		p1t.next_thr = &p1;
		p2.mm = nullptr; // an exited leader: its second thread tells
		p2.next_thr = &p2t;
		p2t.next_thr = &p2;
		p2t.leader = &p2;
		p2t.mm = &other_mm;
		host::set_init_task(&init);
		host::set_current_task(&p1t);
	}
	void TearDown() override
	{
		host::set_current_task(nullptr);
		host::set_init_task(nullptr);
	}
};

TEST_F(SingleThreadedTest, Decisions)
{
	// Two threads in the group.
	p1t.nr_threads = 2;
	EXPECT_FALSE(current_is_single_threaded());
	p1t.nr_threads = 1;

	// One user of the address space.
	mm.users = 1;
	EXPECT_TRUE(current_is_single_threaded());

	// Several users, but only our own group leader holds it.
	mm.users = 2;
	EXPECT_TRUE(current_is_single_threaded());

	// Another process shares it through its first thread with an address space.
	p2t.mm = &mm;
	EXPECT_FALSE(current_is_single_threaded());

	// Kernel threads are skipped even when they borrow it.
	p2t.mm = &other_mm;
	init.next_proc = &kthread;
	kthread.next_proc = &p1;
	kthread.flags = PF_KTHREAD;
	kthread.mm = &mm;
	EXPECT_TRUE(current_is_single_threaded());

	// A process whose first thread with an address space uses another one
	// is not looked at further.
	p2.mm = &other_mm;
	p2t.mm = &mm;
	EXPECT_TRUE(current_is_single_threaded());
}

} // namespace
