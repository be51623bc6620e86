#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/string.h>
#include "uaccess_services.h"

namespace {

constexpr unsigned long ARENA = 0x10000000, PAGES = 4;
// A record placed so that it ends exactly at an unmapped page.
constexpr unsigned long EDGE = ARENA + 2 * 4096;

struct Clone3 : ::testing::Test {
	struct clone_request req;
	int tids[MAX_PID_NS_LEVEL];
	void SetUp() override
	{
		ASSERT_EQ(host::user_arena_map(ARENA, PAGES), ARENA);
		memset(reinterpret_cast<void *>(ARENA), 0, PAGES * 4096);
	}
	void TearDown() override { host::user_arena_unmap_all(); }
	struct clone3_args *args() { return reinterpret_cast<struct clone3_args *>(ARENA); }
	int copy(size_t size, unsigned long at = ARENA)
	{
		return copy_clone_args_from_user(&req, tids, reinterpret_cast<const struct clone3_args *>(at), size);
	}
};

TEST_F(Clone3, RecordSizes)
{
	args()->flags = CL_SHARE_VM;
	args()->exit_signal_num = 17;
	const struct {
		size_t size;
		int expect;
	} cases[] = {
		{0, -EINVAL}, {63, -EINVAL}, {64, 0}, {80, 0}, {88, 0}, {96, 0}, {4096, 0}, {4097, -E2BIG},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(copy(c.size), c.expect) << "size " << c.size;
		if (!c.expect) {
			EXPECT_EQ(req.flags, CL_SHARE_VM);
			EXPECT_EQ(req.exit_sig, 17);
		}
	}
}

TEST_F(Clone3, BytesPastTheKnownRecordMustBeZero)
{
	reinterpret_cast<char *>(ARENA)[95] = 1;
	EXPECT_EQ(copy(96), -E2BIG);
	EXPECT_EQ(copy(88), 0);
	reinterpret_cast<char *>(ARENA)[95] = 0;
	reinterpret_cast<char *>(ARENA)[88] = 1;
	EXPECT_EQ(copy(96), -E2BIG);
}

TEST_F(Clone3, FaultsGiveEfault)
{
	EXPECT_EQ(copy(64, 0), -EFAULT);
	EXPECT_EQ(copy(64, 0xC0000000ul), -EFAULT);
	host::user_arena_protect(EDGE, 4096, false);
	EXPECT_EQ(copy(64, EDGE - 64), 0);
	EXPECT_EQ(copy(64, EDGE - 32), -EFAULT);
	// The zero check of a longer record faults too.
	EXPECT_EQ(copy(128, EDGE - 96), -EFAULT);
}

TEST_F(Clone3, TidArrayAndSignalAndCgroupChecks)
{
	args()->tid_array_len = 33;
	args()->tid_array_ptr = ARENA + 1024;
	EXPECT_EQ(copy(88), -EINVAL);
	args()->tid_array_len = 2;
	args()->tid_array_ptr = 0;
	EXPECT_EQ(copy(88), -EINVAL);
	args()->tid_array_len = 0;
	args()->tid_array_ptr = ARENA + 1024;
	EXPECT_EQ(copy(88), -EINVAL);
	args()->tid_array_len = 32;
	EXPECT_EQ(copy(88), 0);
	args()->tid_array_len = 2;
	reinterpret_cast<int *>(ARENA + 1024)[0] = 5;
	reinterpret_cast<int *>(ARENA + 1024)[1] = 7;
	ASSERT_EQ(copy(88), 0);
	EXPECT_EQ(req.requested_tid_count, 2u);
	EXPECT_EQ(req.requested_tids, tids);
	EXPECT_EQ(tids[0], 5);
	EXPECT_EQ(tids[1], 7);
	args()->tid_array_ptr = 0xBFFFFFFCul;
	EXPECT_EQ(copy(88), -EFAULT);
	args()->tid_array_len = 0;
	args()->tid_array_ptr = 0;

	args()->exit_signal_num = 65;
	EXPECT_EQ(copy(88), -EINVAL);
	args()->exit_signal_num = 0x111;
	EXPECT_EQ(copy(88), -EINVAL);
	args()->exit_signal_num = 64;
	EXPECT_EQ(copy(88), 0);

	args()->flags = CL_INTO_CGROUP;
	args()->cgroup_fd = 3;
	EXPECT_EQ(copy(80), -EINVAL);
	EXPECT_EQ(copy(88), 0);
	args()->cgroup_fd = 0x7fffffffu;
	EXPECT_EQ(copy(88), 0);
	args()->cgroup_fd = 0x80000000u;
	EXPECT_EQ(copy(88), -EINVAL);
}

struct clone_request request(u64 flags, int sig = 0, unsigned long stack = 0, unsigned long len = 0)
{
	struct clone_request r = {};
	r.flags = flags;
	r.exit_sig = sig;
	r.stack_start = stack;
	r.stack_extent = len;
	return r;
}

TEST(Clone3Rules, FlagAndStackTable)
{
	const struct {
		struct clone_request req;
		bool valid;
	} cases[] = {
		{request(0, 17), true},
		{request(1ull << 34), false},
		{request(CL_DETACHED), false},
		{request(0x7f), false},
		{request(0x40), false},
		{request(0x1), false},
		{request(CL_NEW_TIME_NS), true},
		{request(CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND | CL_SHARE_VM), false},
		{request(CL_CLEAR_SIGHAND), true},
		{request(CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, 17), false},
		{request(CL_PARENT, 17), false},
		{request(CL_PARENT), true},
		{request(0, 0, 0, 4096), false},
		{request(0, 0, 0x1000, 0), false},
		{request(0, 0, 0x1000, 0x1000), true},
		{request(0, 0, 0xBFFFF000, 0x1000), true},
		{request(0, 0, 0xBFFFF000, 0x1001), false},
		{request(0, 0, 0x1000, 0xC0000001), false},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		EXPECT_EQ(clone3_args_valid(&cases[i].req), cases[i].valid) << "case " << i;
}

TEST(CloneFlags, InvalidCombinations)
{
	const struct {
		u64 flags;
		bool unkillable_parent;
		int expect;
	} cases[] = {
		{0, false, 0},
		{CL_NEW_MNT_NS | CL_SHARE_FS, false, -EINVAL},
		{CL_NEW_MNT_NS, false, 0},
		{CL_SHARE_FS, false, 0},
		{CL_NEW_USER_NS | CL_SHARE_FS, false, -EINVAL},
		{CL_THREAD | CL_SHARE_VM, false, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND, false, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM, false, 0},
		{CL_SHARE_SIGHAND, false, -EINVAL},
		{CL_SHARE_SIGHAND | CL_SHARE_VM, false, 0},
		{CL_PARENT, true, -EINVAL},
		{CL_PARENT, false, 0},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEW_PID_NS, false, -EINVAL},
		{CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM | CL_NEW_USER_NS, false, -EINVAL},
		{CL_PIDFD | CL_DETACHED, false, -EINVAL},
		{CL_PIDFD, false, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(clone_flags_check(c.flags, c.unkillable_parent), c.expect) << std::hex << c.flags;
}

} // namespace
