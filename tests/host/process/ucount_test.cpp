#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/user_namespace.h>
#include "host_layer.h"

namespace {

// init_user_ns <- child (made by uid 1000) <- grandchild (made by 2000 in
// child); each level's creator counts are the link to the level above.
struct Ucounts : ::testing::Test {
	struct user_namespace child = {}, grandchild = {};
	struct ucounts *creator_top = nullptr, *creator_child = nullptr;
	long saved_limits[UCOUNT_COUNTS];
	void SetUp() override
	{
		init_user_ns_limits(1000);
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			saved_limits[i] = init_user_ns.ucount_limits[i];
		creator_top = alloc_ucounts(&init_user_ns, kuid_t{1000});
		ASSERT_NE(creator_top, nullptr);
		child = {&init_user_ns, 1, {1000}, {}, {}, creator_top, {}};
		creator_child = alloc_ucounts(&child, kuid_t{2000});
		ASSERT_NE(creator_child, nullptr);
		grandchild = {&child, 2, {2000}, {}, {}, creator_child, {}};
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			child.ucount_limits[i] = grandchild.ucount_limits[i] = 100;
		for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++)
			child.rlimit_limits[i] = grandchild.rlimit_limits[i] = UCOUNT_TOO_BIG;
	}
	void TearDown() override
	{
		put_ucounts(creator_child);
		put_ucounts(creator_top);
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			init_user_ns.ucount_limits[i] = saved_limits[i];
	}
	static long count(struct ucounts *uc, enum ucount_type t) { return atomic_long_read(&uc->counts[t]); }
};

TEST_F(Ucounts, CountsAreChargedAtEveryLevel)
{
	struct ucounts *uc = inc_ucount(&grandchild, kuid_t{3000}, UCOUNT_PID_NAMESPACES);
	ASSERT_NE(uc, nullptr);
	EXPECT_EQ(count(uc, UCOUNT_PID_NAMESPACES), 1);
	EXPECT_EQ(count(creator_child, UCOUNT_PID_NAMESPACES), 1);
	EXPECT_EQ(count(creator_top, UCOUNT_PID_NAMESPACES), 1);
	struct ucounts *held = get_ucounts(uc);
	dec_ucount(uc, UCOUNT_PID_NAMESPACES);
	EXPECT_EQ(count(creator_child, UCOUNT_PID_NAMESPACES), 0);
	EXPECT_EQ(count(creator_top, UCOUNT_PID_NAMESPACES), 0);
	// The count's reference went with it; a count never goes below 0.
	EXPECT_EQ(atomic_read(&held->refs), 1);
	const int warnings = host::warn_count();
	get_ucounts(held);
	dec_ucount(held, UCOUNT_PID_NAMESPACES);
	EXPECT_EQ(count(held, UCOUNT_PID_NAMESPACES), 0);
	EXPECT_GT(host::warn_count(), warnings);
	put_ucounts(held);
}

TEST_F(Ucounts, ALimitHigherUpRefusesAndUndoesTheLowerLevels)
{
	// The child namespace allows one pid namespace for user 2000's tree;
	// the grandchild's own limit still has room.
	child.ucount_limits[UCOUNT_PID_NAMESPACES] = 1;
	struct ucounts *first = inc_ucount(&grandchild, kuid_t{3000}, UCOUNT_PID_NAMESPACES);
	ASSERT_NE(first, nullptr);
	// Held here, so that the refused call's record stays to be looked at.
	struct ucounts *other = alloc_ucounts(&grandchild, kuid_t{3001});
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(inc_ucount(&grandchild, kuid_t{3001}, UCOUNT_PID_NAMESPACES), nullptr);
	EXPECT_EQ(count(other, UCOUNT_PID_NAMESPACES), 0);
	EXPECT_EQ(atomic_read(&other->refs), 1);
	put_ucounts(other);
	EXPECT_EQ(count(creator_child, UCOUNT_PID_NAMESPACES), 1);
	EXPECT_EQ(count(creator_top, UCOUNT_PID_NAMESPACES), 1);
	// A limit of 0 at the lowest level refuses with nothing charged above.
	grandchild.ucount_limits[UCOUNT_UTS_NAMESPACES] = 0;
	EXPECT_EQ(inc_ucount(&grandchild, kuid_t{3000}, UCOUNT_UTS_NAMESPACES), nullptr);
	EXPECT_EQ(count(creator_child, UCOUNT_UTS_NAMESPACES), 0);
	EXPECT_EQ(count(creator_top, UCOUNT_UTS_NAMESPACES), 0);
	dec_ucount(first, UCOUNT_PID_NAMESPACES);
}

TEST_F(Ucounts, TheSamePairIsOneRecord)
{
	struct ucounts *a = alloc_ucounts(&child, kuid_t{5});
	struct ucounts *b = alloc_ucounts(&child, kuid_t{5});
	struct ucounts *c = alloc_ucounts(&grandchild, kuid_t{5});
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_EQ(atomic_read(&a->refs), 2);
	put_ucounts(a);
	put_ucounts(b);
	put_ucounts(c);
	struct uid_record *u1 = alloc_uid(kuid_t{77});
	struct uid_record *u2 = alloc_uid(kuid_t{77});
	EXPECT_EQ(u1, u2);
	EXPECT_EQ(refcount_read(&u1->refs), 2u);
	EXPECT_EQ(find_user(kuid_t{78}), nullptr);
	free_uid(u1);
	free_uid(u2);
	EXPECT_EQ(find_user(kuid_t{77}), nullptr);
}

TEST_F(Ucounts, RlimitCountsAgainstEachLevelsLimit)
{
	struct ucounts *uc = alloc_ucounts(&grandchild, kuid_t{3000});
	ASSERT_NE(uc, nullptr);
	// The grandchild namespace's own limit binds at the level above it.
	grandchild.rlimit_limits[UCOUNT_RLIMIT_NPROC] = 2;
	EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1), 1);
	EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1), 2);
	EXPECT_FALSE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 2));
	EXPECT_TRUE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1), UCOUNT_TOO_BIG);
	EXPECT_TRUE(is_rlimit_overlimit(uc, UCOUNT_RLIMIT_NPROC, 100));
	EXPECT_EQ(get_rlimit_value(creator_top, UCOUNT_RLIMIT_NPROC), 3);
	EXPECT_FALSE(dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 2));
	// Another user's count keeps the higher levels above 0: the answer is
	// about the first level.
	EXPECT_EQ(inc_rlimit_ucounts(creator_child, UCOUNT_RLIMIT_NPROC, 1), 2);
	EXPECT_EQ(inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 0), 1);
	EXPECT_TRUE(dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_FALSE(dec_rlimit_ucounts(creator_child, UCOUNT_RLIMIT_NPROC, 0));
	EXPECT_TRUE(dec_rlimit_ucounts(creator_child, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_EQ(get_rlimit_value(creator_top, UCOUNT_RLIMIT_NPROC), 0);
	// Going below 0 warns.
	const int warnings = host::warn_count();
	dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
	EXPECT_GT(host::warn_count(), warnings);
	inc_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
	put_ucounts(uc);
}

TEST_F(Ucounts, PendingSignalCountsHoldTheirRecords)
{
	struct ucounts *uc = alloc_ucounts(&grandchild, kuid_t{3000});
	ASSERT_NE(uc, nullptr);
	EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 1);
	EXPECT_EQ(atomic_read(&uc->refs), 2);
	EXPECT_EQ(atomic_read(&creator_child->refs), 2);
	EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 2);
	EXPECT_EQ(atomic_read(&uc->refs), 2);
	// A higher level's limit refuses and undoes everything of this call.
	child.rlimit_limits[UCOUNT_RLIMIT_SIGPENDING] = 2;
	EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, false), 0);
	EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_SIGPENDING), 2);
	EXPECT_EQ(get_rlimit_value(creator_child, UCOUNT_RLIMIT_SIGPENDING), 2);
	// Override lifts every level's limit.
	EXPECT_EQ(inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, true), 3);
	for (int i = 0; i < 3; i++)
		dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
	// The last drop at each level releases that level's extra reference.
	EXPECT_EQ(atomic_read(&uc->refs), 1);
	EXPECT_EQ(atomic_read(&creator_child->refs), 1);
	EXPECT_EQ(get_rlimit_value(creator_top, UCOUNT_RLIMIT_SIGPENDING), 0);
	put_ucounts(uc);
}

} // namespace
