// The test runner: walks the tests the TEST macro placed in the user_tests
// section, in link order, and counts.
#include <user/string.h>
#include <user/test.h>

extern "C" const user_test __start_user_tests[], __stop_user_tests[];

namespace {
bool current_failed;
}

bool user_check(bool ok, const char *expr, const char *file, int line)
{
	if (!ok) {
		current_failed = true;
		dprintf(1, "  %s:%d: expected %s\n", file, line, expr);
	}
	return ok;
}

bool user_check_cmp(bool ok, long long a, long long b, const char *op, const char *ea,
		    const char *eb, const char *file, int line)
{
	if (!ok) {
		current_failed = true;
		dprintf(1, "  %s:%d: expected %s %s %s, got %lld (0x%llx) and %lld (0x%llx)\n",
			file, line, ea, op, eb, a, a, b, b);
	}
	return ok;
}

bool user_check_str(const char *a, const char *b, bool equal, const char *ea,
		    const char *eb, const char *file, int line)
{
	bool ok = a && b ? (strcmp(a, b) == 0) == equal : (a == b) == equal;
	if (!ok) {
		current_failed = true;
		dprintf(1, "  %s:%d: expected %s %s %s, got \"%s\" and \"%s\"\n", file, line,
			ea, equal ? "==" : "!=", eb, a, b);
	}
	return ok;
}

int user_tests_run(const char *filter)
{
	int passed = 0, failed = 0;
	for (const user_test *t = __start_user_tests; t < __stop_user_tests; t++) {
		if (filter && !strstr(t->name, filter))
			continue;
		current_failed = false;
		t->run();
		if (current_failed) {
			failed++;
			dprintf(1, "FAIL %s\n", t->name);
		} else {
			passed++;
			dprintf(1, "ok %s\n", t->name);
		}
	}
	dprintf(1, "%d passed, %d failed\n", passed, failed);
	return failed;
}
