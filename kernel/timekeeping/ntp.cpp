// The kernel half of the NTP clock model: phase and frequency discipline,
// the adjtime slew, leap seconds and the tick length timekeeping steers to.
#include <kavro/bug.h>
#include <kavro/hrtimer.h>
#include <kavro/workqueue.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/timekeeping.h>
#include <kavro/timex.h>

#include "tk_internal.h"

namespace {
constexpr s64 NTP_INTERVAL_FREQ = 100;
constexpr int NTP_SCALE_SHIFT = 32;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr long MAXTC = 10;
constexpr int SHIFT_USEC = 16;
constexpr s64 PPM_SCALE = 1000LL << SHIFT_USEC;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr s64 MAXPHASE = 500000000;
constexpr s64 MAXFREQ = 500000;
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr long NTP_PHASE_LIMIT = 16000000;
constexpr long MAX_TICKADJ = 500;
constexpr s64 MAX_TICKADJ_SCALED = (static_cast<s64>(MAX_TICKADJ) * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
constexpr long MAX_TAI_OFFSET = 100000;
constexpr s64 NSEC_PER_USEC_ = 1000;
constexpr s64 NSEC_PER_SEC_ = 1000000000;
constexpr long USER_TICK_USEC = 10000;

struct ntp_data {
	u64 tick_length;
	u64 tick_length_base;
	int time_state;
	int time_status;
	s64 time_offset;
	long time_constant;
	long time_maxerror;
	long time_esterror;
	s64 time_freq;
	time64_t time_reftime;
	long time_adjust;
	s64 ntp_tick_adj;
	time64_t ntp_next_leap_sec;
	long tick_usec;
	unsigned long tick_nsec;
};

constexpr time64_t TIME64_MAX_ = 0x7fffffffffffffffLL;

struct ntp_data ntp = {0, 0, TIME_OK, STA_UNSYNC, 0, 0, NTP_PHASE_LIMIT, NTP_PHASE_LIMIT, 0, 0, 0, 0,
		       TIME64_MAX_, USER_TICK_USEC, 0};

// Shifts and divisions of negative values round towards zero.
inline s64 shift_right(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }
inline s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

void update_tick_length()
{
	u64 second_length = (static_cast<u64>(ntp.tick_usec) * NSEC_PER_USEC_ * USER_HZ) << NTP_SCALE_SHIFT;

	second_length += static_cast<u64>(ntp.ntp_tick_adj);
	second_length += static_cast<u64>(ntp.time_freq);
	ntp.tick_nsec = static_cast<unsigned long>((second_length / NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	u64 new_base = second_length / NTP_INTERVAL_FREQ;
	// A new frequency applies at once, not at the next second.
	ntp.tick_length += new_base - ntp.tick_length_base;
	ntp.tick_length_base = new_base;
}

s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	ntp.time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(ntp.time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	ntp.time_status |= STA_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

void ntp_update_offset(long long offset, time64_t now)
{
	if (!(ntp.time_status & STA_PLL))
		return;
	if (!(ntp.time_status & STA_NANO)) {
		offset = clamp64(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC_;
	}
	offset = clamp64(offset, -MAXPHASE, MAXPHASE);

	long secs = static_cast<long>(now - ntp.time_reftime);
	if (ntp.time_status & STA_FREQHOLD)
		secs = 0;
	ntp.time_reftime = now;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);
	if (secs > (1L << (SHIFT_PLL + 1 + ntp.time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + ntp.time_constant);
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp.time_constant));
	freq_adj = clamp64(freq_adj + ntp.time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	ntp.time_freq = freq_adj;
	ntp.time_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

void process_adj_status(const struct kernel_timex *txc, time64_t now)
{
	if ((ntp.time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		ntp.time_state = TIME_OK;
		ntp.time_status = STA_UNSYNC;
		ntp.ntp_next_leap_sec = TIME64_MAX_;
	}
	if (!(ntp.time_status & STA_PLL) && (txc->status & STA_PLL))
		ntp.time_reftime = now;
	ntp.time_status &= STA_RONLY;
	ntp.time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(const struct kernel_timex *txc, s32 *time_tai, time64_t now)
{
	if (txc->modes & MOD_STATUS)
		process_adj_status(txc, now);
	if (txc->modes & MOD_NANO)
		ntp.time_status |= STA_NANO;
	if (txc->modes & MOD_MICRO)
		ntp.time_status &= ~STA_NANO;
	if (txc->modes & MOD_FREQUENCY) {
		ntp.time_freq = txc->freq * PPM_SCALE;
		ntp.time_freq = clamp64(ntp.time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	}
	if (txc->modes & MOD_MAXERROR)
		ntp.time_maxerror = static_cast<long>(clamp64(txc->maxerror, 0, NTP_PHASE_LIMIT));
	if (txc->modes & MOD_ESTERROR)
		ntp.time_esterror = static_cast<long>(clamp64(txc->esterror, 0, NTP_PHASE_LIMIT));
	if (txc->modes & MOD_TIMECONST) {
		ntp.time_constant = static_cast<long>(clamp64(txc->constant, 0, MAXTC));
		if (!(ntp.time_status & STA_NANO))
			ntp.time_constant += 4;
		ntp.time_constant = static_cast<long>(clamp64(ntp.time_constant, 0, MAXTC));
	}
	if ((txc->modes & MOD_TAI) && txc->constant >= 0 && txc->constant <= MAX_TAI_OFFSET)
		*time_tai = static_cast<s32>(txc->constant);
	if (txc->modes & MOD_OFFSET)
		ntp_update_offset(txc->offset, now);
	if (txc->modes & MOD_TICK)
		ntp.tick_usec = static_cast<long>(txc->tick);
	if (txc->modes & (MOD_TICK | MOD_FREQUENCY | MOD_OFFSET))
		update_tick_length();
}

int __init ntp_tick_adj_setup(char *str)
{
	long long adj;

	if (!str || kstrtoll(str, 0, &adj))
		return 0;
	ntp.ntp_tick_adj = adj << NTP_SCALE_SHIFT;
	return 1;
}
} // namespace

__setup("ntp_tick_adj=", ntp_tick_adj_setup);

void ntp_clear(void)
{
	ntp.time_adjust = 0;
	ntp.time_status |= STA_UNSYNC;
	ntp.time_maxerror = NTP_PHASE_LIMIT;
	ntp.time_esterror = NTP_PHASE_LIMIT;
	update_tick_length();
	ntp.tick_length = ntp.tick_length_base;
	ntp.time_offset = 0;
	ntp.ntp_next_leap_sec = TIME64_MAX_;
}

u64 ntp_tick_length(void) { return ntp.tick_length; }

ktime_t ntp_get_next_leap(void)
{
	if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS))
		return ntp.ntp_next_leap_sec * NSEC_PER_SEC_;
	return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
	int leap = 0;

	switch (ntp.time_state) {
	case TIME_OK:
		if (ntp.time_status & STA_INS) {
			ntp.time_state = TIME_INS;
			s64 rem = secs % 86400;
			ntp.ntp_next_leap_sec = secs + 86400 - rem;
		} else if (ntp.time_status & STA_DEL) {
			ntp.time_state = TIME_DEL;
			s64 rem = (secs + 1) % 86400;
			ntp.ntp_next_leap_sec = secs + 86400 - rem;
		}
		break;
	case TIME_INS:
		if (!(ntp.time_status & STA_INS)) {
			ntp.ntp_next_leap_sec = TIME64_MAX_;
			ntp.time_state = TIME_OK;
		} else if (secs == ntp.ntp_next_leap_sec) {
			leap = -1;
			ntp.time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(ntp.time_status & STA_DEL)) {
			ntp.ntp_next_leap_sec = TIME64_MAX_;
			ntp.time_state = TIME_OK;
		} else if (secs == ntp.ntp_next_leap_sec) {
			leap = 1;
			ntp.ntp_next_leap_sec = TIME64_MAX_;
			ntp.time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp.ntp_next_leap_sec = TIME64_MAX_;
		ntp.time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(ntp.time_status & (STA_INS | STA_DEL)))
			ntp.time_state = TIME_OK;
		break;
	}

	ntp.time_maxerror += MAX_TICKADJ;
	if (ntp.time_maxerror > NTP_PHASE_LIMIT) {
		ntp.time_maxerror = NTP_PHASE_LIMIT;
		ntp.time_status |= STA_UNSYNC;
	}

	ntp.tick_length = ntp.tick_length_base;
	s64 delta = shift_right(ntp.time_offset, SHIFT_PLL + static_cast<int>(ntp.time_constant));
	ntp.time_offset -= delta;
	ntp.tick_length += static_cast<u64>(delta);

	if (!ntp.time_adjust)
		return leap;
	if (ntp.time_adjust > MAX_TICKADJ) {
		ntp.time_adjust -= MAX_TICKADJ;
		ntp.tick_length += static_cast<u64>(MAX_TICKADJ_SCALED);
		return leap;
	}
	if (ntp.time_adjust < -MAX_TICKADJ) {
		ntp.time_adjust += MAX_TICKADJ;
		ntp.tick_length -= static_cast<u64>(MAX_TICKADJ_SCALED);
		return leap;
	}
	ntp.tick_length += static_cast<u64>((static_cast<s64>(ntp.time_adjust) * NSEC_PER_USEC_ / NTP_INTERVAL_FREQ)
					    << NTP_SCALE_SHIFT);
	ntp.time_adjust = 0;
	return leap;
}

int __do_adjtimex(struct kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if ((txc->modes & (MOD_ADJTIME | MOD_OFFSET)) == (MOD_ADJTIME | MOD_OFFSET)) {
		long save_adjust = ntp.time_adjust;
		if (!(txc->modes & MOD_NANO)) {
			ntp.time_adjust = static_cast<long>(txc->offset);
			update_tick_length();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai, ts->tv_sec);
		txc->offset = shift_right(ntp.time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(ntp.time_status & STA_NANO))
			txc->offset = txc->offset / NSEC_PER_USEC_;
	}

	result = ntp.time_state;
	if (ntp.time_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = shift_right((ntp.time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = ntp.time_maxerror;
	txc->esterror = ntp.time_esterror;
	txc->status = ntp.time_status;
	txc->constant = ntp.time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = ntp.tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	txc->shift = 0;
	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(ntp.time_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC_;

	// The leap second the tick has not processed yet, as it will read.
	if (ts->tv_sec >= ntp.ntp_next_leap_sec) {
		if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (ntp.time_state == TIME_DEL && (ntp.time_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (ntp.time_state == TIME_OOP && ts->tv_sec == ntp.ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

// Writing the NTP-disciplined time back to the hardware clock, every 11
// minutes while synchronised. The write must land just before a whole
// second of the hardware clock, which starts counting that second when set.
bool persistent_clock_is_local;

namespace {
constexpr long RTC_RETRY_SEC = 2;
constexpr long RTC_INTERVAL_SEC = 660;
constexpr long RTC_WINDOW_NS = 50000000; // either side of the whole second

struct hrtimer sync_hrtimer;
struct work_item sync_work;
unsigned long rtc_sync_offset_ns = 500000000;

bool ntp_synced(void) { return !(ntp.time_status & STA_UNSYNC); }

enum hrtimer_restart sync_timer_callback(struct hrtimer *timer)
{
	queue_work_on(WORK_CPU_ANY, system_freezable_power_efficient_wq, &sync_work);
	return HRTIMER_NORESTART;
}

void sched_sync_hw_clock(unsigned long offset_nsec, bool retry)
{
	struct timespec64 next;

	ktime_get_real_ts64(&next);
	next.tv_sec += retry ? RTC_RETRY_SEC : RTC_INTERVAL_SEC;
	next.tv_nsec = 0;
	ktime_t exp = static_cast<ktime_t>(next.tv_sec) * 1000000000LL - static_cast<ktime_t>(offset_nsec);
	hrtimer_start(&sync_hrtimer, exp, HRTIMER_MODE_ABS);
}

// Usable only close to a whole second: rounds to it.
bool rtc_tv_nsec_ok(struct timespec64 *to_set)
{
	if (to_set->tv_nsec < RTC_WINDOW_NS) {
		to_set->tv_nsec = 0;
		return true;
	}
	if (to_set->tv_nsec > 1000000000L - RTC_WINDOW_NS) {
		to_set->tv_sec++;
		to_set->tv_nsec = 0;
		return true;
	}
	return false;
}

void sync_hw_clock(struct work_item *work)
{
	struct timespec64 now, to_set;
	int res = -71; // outside the window: try again soon

	if (!ntp_synced() || hrtimer_is_queued(&sync_hrtimer))
		return;
	ktime_get_real_ts64(&now);
	set_normalized_timespec64(&to_set, now.tv_sec - 1, static_cast<s64>(now.tv_nsec) + static_cast<s64>(rtc_sync_offset_ns));
	if (rtc_tv_nsec_ok(&to_set)) {
		if (persistent_clock_is_local)
			to_set.tv_sec -= static_cast<time64_t>(sys_tz.tz_minuteswest) * 60;
		res = update_persistent_clock64(to_set);
		if (res == -19) {
			unsigned long offset = rtc_sync_offset_ns;
			res = ntp_update_rtc_device(&to_set, &offset);
			// No device to write: stop until the next notification.
			if (res == -19)
				return;
			if (offset != rtc_sync_offset_ns) {
				rtc_sync_offset_ns = offset;
				res = -71;
			}
		}
	}
	sched_sync_hw_clock(rtc_sync_offset_ns, res != 0);
}
} // namespace

void ntp_notify_cmos_timer(bool offset_set)
{
	// A stepped clock makes the planned write instant meaningless.
	if (offset_set)
		hrtimer_cancel(&sync_hrtimer);
	if (ntp_synced() && !hrtimer_is_queued(&sync_hrtimer))
		queue_work_on(WORK_CPU_ANY, system_freezable_power_efficient_wq, &sync_work);
}

void ntp_init(void)
{
	ntp_clear();
	hrtimer_init(&sync_hrtimer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	sync_hrtimer.function = sync_timer_callback;
	INIT_WORK(&sync_work, sync_hw_clock);
}
