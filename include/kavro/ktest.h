// In-kernel tests: cases linked only into the test build of the kernel image
// (vmkavro-test) and run at the end of start-up when the command line holds
// "ktest=SUITE[,SUITE...]" ("ktest=all" runs every suite not marked manual).
//
//   KTEST(suite, name) { KEXPECT_EQ(f(2), 4); KEXPECT_TRUE(p != nullptr); }
//
// A failed expectation prints its file and line and marks the case failed;
// the case goes on. The runner prints "N passed, N failed" and ends the
// machine with a status that says which.
#pragma once

#include <kavro/types.h>

struct ktest;
using ktest_fn = void (*)(struct ktest *);

struct ktest_case {
	const char *suite;
	const char *name;
	ktest_fn fn;
	bool manual; // run only when the suite is named, never by "all"
};

struct ktest {
	const struct ktest_case *tc;
	int failures;
};

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);

#define __KTEST(suite, name, manual)                                                   \
	static void ktest_##suite##_##name(struct ktest *__kt);                        \
	static const struct ktest_case __ktest_case_##suite##_##name                   \
		__section(".ktest_cases") __used __aligned(4) = {#suite, #name,         \
							       ktest_##suite##_##name, \
							       manual};                \
	static void ktest_##suite##_##name(struct ktest *__kt __maybe_unused)

#define KTEST(suite, name) __KTEST(suite, name, false)
// A case that runs only when its suite is named on the command line.
#define KTEST_MANUAL(suite, name) __KTEST(suite, name, true)

#define KEXPECT_TRUE(cond)                                                            \
	do {                                                                          \
		if (!(cond))                                                          \
			ktest_fail(__kt, __FILE__, __LINE__, "expected %s", #cond);   \
	} while (0)
#define KEXPECT_FALSE(cond) KEXPECT_TRUE(!(cond))

// Compares two integers or pointers, printing both values on failure.
#define KEXPECT_OP(a, op, b)                                                          \
	do {                                                                          \
		auto __a = (a);                                                       \
		auto __b = (b);                                                       \
		if (!(__a op __b))                                                    \
			ktest_fail(__kt, __FILE__, __LINE__,                          \
				   "expected %s %s %s (0x%llx vs 0x%llx)", #a, #op, #b, \
				   (unsigned long long)__a, (unsigned long long)__b);  \
	} while (0)
#define KEXPECT_EQ(a, b) KEXPECT_OP(a, ==, b)
#define KEXPECT_NE(a, b) KEXPECT_OP(a, !=, b)
#define KEXPECT_LT(a, b) KEXPECT_OP(a, <, b)
#define KEXPECT_LE(a, b) KEXPECT_OP(a, <=, b)
#define KEXPECT_GT(a, b) KEXPECT_OP(a, >, b)
#define KEXPECT_GE(a, b) KEXPECT_OP(a, >=, b)
#define KEXPECT_STREQ(a, b)                                                           \
	do {                                                                          \
		const char *__a = (a), *__b = (b);                                    \
		if (!__a || !__b || strcmp(__a, __b))                                 \
			ktest_fail(__kt, __FILE__, __LINE__,                          \
				   "expected %s == %s (\"%s\" vs \"%s\")", #a, #b, __a, __b); \
	} while (0)
