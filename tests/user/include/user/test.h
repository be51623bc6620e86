// The test framework of user-space test programs.
//
//     TEST(pipe_round_trip) {
//         int fds[2];
//         ASSERT_EQ(sys_pipe(fds), 0);
//         EXPECT_EQ(sys_write(fds[1], "x", 1), 1);
//     }
//
// A program linked with the framework's main runs every TEST in the order of
// the source, prints "ok NAME" or "FAIL NAME" for each and the closing line
// "N passed, N failed". As process 1 (/init) it then powers the machine off;
// otherwise it exits with status 1 when a test failed, else 0.
#pragma once

#include <user/printf.h>
#include <user/sys.h>

struct user_test {
	const char *name;
	void (*run)();
};

#define TEST(name)                                                                 \
	static void user_test_fn_##name();                                         \
	__attribute__((used, section("user_tests"), aligned(4))) static const user_test \
		user_test_##name = {#name, user_test_fn_##name};                   \
	static void user_test_fn_##name()

// Runs the tests whose names contain filter (all when null), prints the
// closing line and returns the number that failed.
int user_tests_run(const char *filter);

// Checks: an EXPECT marks the test failed and goes on, an ASSERT also returns
// from the test function.
bool user_check(bool ok, const char *expr, const char *file, int line);
bool user_check_cmp(bool ok, long long a, long long b, const char *op, const char *ea,
		    const char *eb, const char *file, int line);
bool user_check_str(const char *a, const char *b, bool equal, const char *ea,
		    const char *eb, const char *file, int line);

// Each operand is evaluated once, as a 64-bit signed value.
#define USER_CMP(a, op, b)                                                        \
	([&]() {                                                                  \
		long long user_a_ = (long long)(a), user_b_ = (long long)(b);     \
		return user_check_cmp(user_a_ op user_b_, user_a_, user_b_, #op, #a, #b, \
				      __FILE__, __LINE__);                        \
	}())

#define EXPECT_TRUE(c) user_check(!!(c), #c, __FILE__, __LINE__)
#define EXPECT_FALSE(c) user_check(!(c), "!(" #c ")", __FILE__, __LINE__)
#define EXPECT_EQ(a, b) USER_CMP(a, ==, b)
#define EXPECT_NE(a, b) USER_CMP(a, !=, b)
#define EXPECT_LT(a, b) USER_CMP(a, <, b)
#define EXPECT_LE(a, b) USER_CMP(a, <=, b)
#define EXPECT_GT(a, b) USER_CMP(a, >, b)
#define EXPECT_GE(a, b) USER_CMP(a, >=, b)
#define EXPECT_STREQ(a, b) user_check_str(a, b, true, #a, #b, __FILE__, __LINE__)
#define EXPECT_STRNE(a, b) user_check_str(a, b, false, #a, #b, __FILE__, __LINE__)

#define ASSERT_TRUE(c) do { if (!EXPECT_TRUE(c)) return; } while (0)
#define ASSERT_FALSE(c) do { if (!EXPECT_FALSE(c)) return; } while (0)
#define ASSERT_EQ(a, b) do { if (!EXPECT_EQ(a, b)) return; } while (0)
#define ASSERT_NE(a, b) do { if (!EXPECT_NE(a, b)) return; } while (0)
#define ASSERT_GE(a, b) do { if (!EXPECT_GE(a, b)) return; } while (0)
#define ASSERT_GT(a, b) do { if (!EXPECT_GT(a, b)) return; } while (0)
#define ASSERT_STREQ(a, b) do { if (!EXPECT_STREQ(a, b)) return; } while (0)
#define ASSERT_LT(a, b) do { if (!EXPECT_LT(a, b)) return; } while (0)
#define ASSERT_LE(a, b) do { if (!EXPECT_LE(a, b)) return; } while (0)
