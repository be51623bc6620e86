// Checks of the test machinery itself. The failing case runs only when its
// suite is named; the boot-test list uses it to prove that a failing case
// fails the run.
#include <kavro/ktest.h>
#include <kavro/string.h>

KTEST_MANUAL(ktest_selfcheck, passes)
{
	KEXPECT_EQ(2 + 2, 4);
	KEXPECT_STREQ("kavro", "kavro");
}

KTEST_MANUAL(ktest_selfcheck, fails_on_purpose)
{
	KEXPECT_EQ(1 + 1, 3);
}
