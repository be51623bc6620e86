// A program whose tests fail on purpose, to check the framework and the
// judge: one test passes, one fails two EXPECTs and runs on, one stops at
// its ASSERT. The closing line must read "1 passed, 2 failed" and the run
// must be judged a failure.
#include <user/test.h>

TEST(passes)
{
	EXPECT_EQ(2 + 2, 4);
	EXPECT_STREQ("same", "same");
}

TEST(expect_goes_on)
{
	volatile int four = 4;
	EXPECT_EQ(four, 5);
	EXPECT_STRNE("same", "same");
	dprintf(1, "  after the failed EXPECTs\n");
}

TEST(assert_stops)
{
	volatile int one = 1;
	ASSERT_EQ(one, 2);
	dprintf(1, "  ASSERT did not stop the test\n");
}
