// Monotonic time before the timekeeping code exists.
#include <kavro/jiffies.h>
#include <kavro/ktime.h>

// Stand-in until timekeeping exists: monotonic time in whole ticks.
__weak ktime_t ktime_get(void)
{
	return static_cast<ktime_t>(jiffies) * (1000000000 / HZ);
}
