// Services the time code calls before their own subsystems exist.
#include <kavro/clocksource.h>
#include <kavro/compiler.h>
#include <kavro/jiffies.h>
#include <kavro/capability.h>
#include <kavro/sched.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/restart_block.h>
#include <kavro/smp.h>

#include "tk_internal.h"






// Stand-in until the security hooks exist: setting the time needs the
// system-time capability.
__weak int security_settime64(const struct timespec64 *ts, const struct timezone_rec *tz)
{
	return has_capability_noaudit(get_current(), 25) ? 0 : -1;
}

// Stand-in until the driver model exists: the clocksource files are not
// published.
__weak int clocksource_sysfs_register(const struct clocksource_sysfs_attr *attrs, int n) { return 0; }


// Stand-in until the SCx200 probe exists: no configuration block was found.
__weak u32 scx200_cb_base;

// Stand-in until the RTC class exists: there is no "rtc0" device to write.
__weak int ntp_update_rtc_device(const struct timespec64 *to_set, unsigned long *offset_nsec) { return -19; }
