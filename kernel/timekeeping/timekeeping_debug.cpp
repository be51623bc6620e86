// The sleep-time histogram: how long the system stayed suspended, counted
// in bins of powers of two seconds.
#include <kavro/bitops.h>
#include <kavro/sprintf.h>
#include <kavro/time64.h>
#include <kavro/timekeeper_internal.h>

namespace {
constexpr int NUM_BINS = 32;
unsigned int sleep_time_bin[NUM_BINS];
} // namespace

void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	// Bin b counts sleeps whose whole seconds have b significant bits.
	int bin = fls64(static_cast<u32>(t->tv_sec));

	if (bin > NUM_BINS - 1)
		bin = NUM_BINS - 1;
	sleep_time_bin[bin]++;
}

unsigned int tk_debug_sleep_time_count(int bin) { return bin >= 0 && bin < NUM_BINS ? sleep_time_bin[bin] : 0; }

size_t tk_debug_sleep_time_show(char *buf, size_t size)
{
	size_t n = 0;

	n += scnprintf(buf + n, size - n, "      time (secs)        count\n");
	n += scnprintf(buf + n, size - n, "------------------------------\n");
	for (int bin = 0; bin < NUM_BINS; bin++) {
		if (sleep_time_bin[bin] == 0)
			continue;
		unsigned int lo = bin ? 1u << (bin - 1) : 0;
		unsigned int hi = bin ? 1u << bin : 1;
		n += scnprintf(buf + n, size - n, "%10u - %-10u %4u\n", lo, hi, sleep_time_bin[bin]);
	}
	return n;
}
