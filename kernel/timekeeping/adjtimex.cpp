// adjtimex: validation, the clock step and the NTP request under the
// timekeeper lock, then the immediate frequency change.
#include <kavro/capability.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>

#include "tk_internal.h"

namespace {
constexpr s64 NSEC_PER_SEC_ = 1000000000;
} // namespace

int do_adjtimex(struct kernel_timex *txc)
{
	struct timespec64 ts;
	bool has_cap = has_capability_noaudit(get_current(), CAP_SYS_TIME);
	bool offset_set = false;

	// Validate everything before anything changes.
	if (txc->modes & MOD_ADJTIME) {
		if (!(txc->modes & MOD_OFFSET))
			return -22;
		if (!(txc->modes & MOD_NANO) && !has_cap)
			return -1;
	} else {
		if (txc->modes && !has_cap)
			return -1;
		if ((txc->modes & MOD_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -22;
	}
	if (txc->modes & MOD_SETOFFSET) {
		if (!has_cap)
			return -1;
		if (txc->time.tv_usec < 0)
			return -22;
		if (txc->modes & MOD_NANO) {
			if (txc->time.tv_usec >= NSEC_PER_SEC_)
				return -22;
		} else if (txc->time.tv_usec >= USEC_PER_SEC) {
			return -22;
		}
	}

	add_device_randomness(txc, sizeof(*txc));

	if (txc->modes & MOD_SETOFFSET) {
		struct timespec64 delta;
		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = static_cast<long>(txc->time.tv_usec);
		if (!(txc->modes & MOD_NANO))
			delta.tv_nsec *= 1000;
		int ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
		offset_set = delta.tv_sec != 0;
	}

	ktime_get_real_ts64(&ts);
	add_device_randomness(&ts, sizeof(ts));

	unsigned long flags;
	struct timekeeper *tk = timekeeper_core_for_update(&flags);
	s32 orig_tai = tk->tai_seconds_offset;
	s32 tai = orig_tai;
	int ret = __do_adjtimex(txc, &ts, &tai);
	if (tai != orig_tai)
		timekeeper_set_tai_offset(tk, tai);
	timekeeper_core_update_done(tai != orig_tai, flags);

	bool clock_set = tai != orig_tai;
	if (txc->modes & (MOD_FREQUENCY | MOD_TICK))
		clock_set |= timekeeping_advance_freq();
	if (clock_set)
		clock_was_set(0xaa);
	ntp_notify_cmos_timer(offset_set);
	return ret;
}

