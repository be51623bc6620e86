// Services the pointer extensions of the printf engine call whose owners are
// not built yet. Each is weak, so the real service replaces it without
// further change.
#include <kavro/capability.h>
#include <kavro/clk.h>
#include <kavro/cpu.h>
#include <kavro/cred.h>
#include <kavro/fwnode.h>
#include <kavro/notifier.h>
#include <kavro/random.h>
#include <kavro/sprintf.h>
#include <kavro/time64.h>

// Stand-in until the sysctl table exists: addresses behind "%pK" print as
// plain "%p" does.
__weak int kptr_restrict;

// Stand-ins until interrupt handling exists: nothing runs in interrupt context yet.
__weak bool in_hardirq(void) { return false; }
__weak bool in_nmi(void) { return false; }
__weak bool in_serving_softirq(void) { return false; }


// Stand-in until the random generator exists: the stand-in generator is usable from the start, so the callback runs at once.
__weak int execute_with_initialized_rng(struct notifier_entry *nb)
{
	nb->notifier_call(nb, 0, nullptr);
	return 0;
}

// Stand-in until the clock framework exists: no clock can be registered yet, so none has a name.
__weak const char *__clk_get_name(const struct clk *clk) { return ""; }

// Stand-ins until the driver model exists: no firmware node is known yet,
// so every node stands alone and has an empty name.
__weak const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return ""; }
__weak const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode) { return ""; }
__weak unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) { return 0; }
__weak struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	return nullptr;
}
__weak void fwnode_handle_put(struct fwnode_handle *fwnode) {}

namespace {
constexpr bool is_leap(long long y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days before the first of each month, in common and leap years.
constexpr unsigned short days_before_month[2][12] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
} // namespace

// Stand-in until timekeeping exists: the calendar conversion itself, proleptic Gregorian, UTC.
__weak void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	long long secs = totalsecs + offset;
	long long days = secs / 86400;
	long long rem = secs % 86400;

	if (rem < 0) {
		rem += 86400;
		days--;
	}
	result->tm_hour = static_cast<int>(rem / 3600);
	rem %= 3600;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	int wday = static_cast<int>((4 + days) % 7);
	result->tm_wday = wday < 0 ? wday + 7 : wday;

	// Count in 400-year eras that start on 1 March, so that the leap day
	// is the last day of an era's year.
	long long z = days + 719468;
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	unsigned int doe = static_cast<unsigned int>(z - era * 146097);
	unsigned int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	unsigned int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	unsigned int mp = (5 * doy + 2) / 153;
	unsigned int mday = doy - (153 * mp + 2) / 5 + 1;
	unsigned int mon = mp < 10 ? mp + 2 : mp - 10; // 0 = January
	long long year = static_cast<long long>(yoe) + era * 400 + (mon <= 1);

	result->tm_mday = static_cast<int>(mday);
	result->tm_mon = static_cast<int>(mon);
	result->tm_year = static_cast<long>(year - 1900);
	result->tm_yday = days_before_month[is_leap(year)][mon] + static_cast<int>(mday) - 1;
}
