// The arithmetic of changing the timekeeper from outside the tick (setting
// the wall clock, stepping it, adding time slept) and of relating a device
// clock to system time (snapshots, cross-timestamps, base clocks). Locking
// and the counter reads are the callers'.
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/time64.h>
#include <kavro/timekeeper_internal.h>
#include <kavro/timekeeping.h>

#include "tk_internal.h"

namespace {
constexpr u64 NSEC = 1000000000;

// -1, 0 or 1 as a is before, equal to or after b (both normalised).
int ts_compare(const struct timespec64 &a, const struct timespec64 &b)
{
	if (a.tv_sec != b.tv_sec)
		return a.tv_sec < b.tv_sec ? -1 : 1;
	if (a.tv_nsec != b.tv_nsec)
		return a.tv_nsec < b.tv_nsec ? -1 : 1;
	return 0;
}

struct timespec64 ts_sub(const struct timespec64 &a, const struct timespec64 &b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
	return r;
}

struct timespec64 ts_add(const struct timespec64 &a, const struct timespec64 &b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
	return r;
}

// The sleep time is valid when it is a forward step a ktime can hold.
bool sleep_delta_valid(const struct timespec64 *d)
{
	return d->tv_sec >= 0 && d->tv_sec <= KTIME_SEC_MAX - 1 && d->tv_nsec >= 0 &&
	       d->tv_nsec < static_cast<long>(NSEC);
}

// Adds a normalised offset to the wall clock (real_seconds and shifted_ns).
void tk_wall_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->real_seconds += ts->tv_sec;
	tk->mono.shifted_ns += static_cast<u64>(ts->tv_nsec) << tk->mono.shift;
	tk_normalize(tk);
}

// value * num / den without overflowing the product; false for a zero factor.
bool scale_clock(u64 *value, u32 num, u32 den)
{
	u64 rem;

	if (!num || !den)
		return false;
	u64 res = div64_u64_rem(*value, den, &rem) * num;
	*value = res + div64_u64(rem * num, den);
	return true;
}
} // namespace

void tk_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_seconds_offset = tai_offset;
	tk->mono_to_tai_offset = tk->mono_to_real_offset + static_cast<s64>(tai_offset) * static_cast<s64>(NSEC);
}

void tk_set_real_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	// The real offset must still be the negated old value.
	set_normalized_timespec64(&tmp, -tk->real_to_mono.tv_sec, -static_cast<s64>(tk->real_to_mono.tv_nsec));
	WARN_ON_ONCE(tk->mono_to_real_offset != timespec64_to_ktime_sat(tmp));
	tk->real_to_mono = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
	tk->mono_to_real_offset = timespec64_to_ktime_sat(tmp);
	tk->mono_to_tai_offset =
		tk->mono_to_real_offset + static_cast<s64>(tk->tai_seconds_offset) * static_cast<s64>(NSEC);
}

void tk_wall_time(const struct timekeeper *tk, struct timespec64 *ts)
{
	ts->tv_sec = tk->real_seconds;
	ts->tv_nsec = static_cast<long>(tk->mono.shifted_ns >> tk->mono.shift);
}

int tk_set_wall_time(struct timekeeper *tk, const struct timespec64 *ts)
{
	struct timespec64 now;

	if (!timespec64_valid_settod(ts))
		return -22;
	tk_wall_time(tk, &now);
	struct timespec64 delta = ts_sub(*ts, now);
	// Monotonic time is wall time plus real_to_mono: it must not become
	// negative, that is the boot instant must not precede the epoch.
	if (ts_compare(tk->real_to_mono, delta) > 0)
		return -22;
	tk_set_real_to_mono(tk, ts_sub(tk->real_to_mono, delta));
	tk->real_seconds = ts->tv_sec;
	tk->mono.shifted_ns = static_cast<u64>(ts->tv_nsec) << tk->mono.shift;
	return 0;
}

int tk_inject_offset(struct timekeeper *tk, const struct timespec64 *offset)
{
	struct timespec64 now;

	if (offset->tv_nsec < 0 || offset->tv_nsec >= static_cast<long>(NSEC))
		return -22;
	tk_wall_time(tk, &now);
	struct timespec64 sum = ts_add(now, *offset);
	if (ts_compare(tk->real_to_mono, *offset) > 0 || !timespec64_valid_settod(&sum))
		return -22;
	tk_wall_add(tk, offset);
	tk_set_real_to_mono(tk, ts_sub(tk->real_to_mono, *offset));
	return 0;
}

void tk_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!sleep_delta_valid(delta)) {
		pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_wall_add(tk, delta);
	tk_set_real_to_mono(tk, ts_sub(tk->real_to_mono, *delta));
	tk->mono_to_boot_offset += timespec64_to_ktime_sat(*delta);
	tk->mono_to_boot_ts = ns_to_timespec64(tk->mono_to_boot_offset);
	tk_debug_account_sleep_time(delta);
}

void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		// The persistent clock keeps local time: the clock read from it
		// at start-up is off by the timezone.
		persistent_clock_is_local = true;
		struct timespec64 adjust = {static_cast<time64_t>(sys_tz.tz_minuteswest) * 60, 0};
		timekeeping_inject_offset(&adjust);
	}
}

void tk_snapshot(const struct timekeeper *tk, u64 cycles, struct system_time_snapshot *snap)
{
	snap->cycles = cycles;
	snap->cs_id = tk->mono.clock->id;
	snap->clock_set_sequence = tk->clock_set_sequence;
	snap->source_change_sequence = tk->source_change_sequence;
	snap->real = tk->mono.base + tk->mono_to_real_offset + static_cast<ktime_t>(tk_delta_ns(&tk->mono, cycles));
	snap->raw = tk->raw.base + static_cast<ktime_t>(tk_delta_ns(&tk->raw, cycles));
}

bool tk_cycles_in_interval(u64 start, u64 end, u64 cycles)
{
	if (cycles >= start && cycles <= end)
		return true;
	// The counter wrapped between start and end.
	return start > end && (cycles >= start || cycles <= end);
}

int tk_counterval_to_cycles(const struct clocksource *cs, const struct system_counterval *scv, u64 *cycles)
{
	*cycles = scv->cycles;
	if (scv->cs_id == cs->id)
		return 0;
	const struct clocksource_base *base = static_cast<const struct clocksource_base *>(cs->base);
	if (scv->cs_id == CSID_GENERIC || !base || static_cast<int>(base->id) != scv->cs_id)
		return -19;
	// Nanoseconds of the base clock count at the clocksource's rate in kHz.
	u32 num = scv->use_nsecs ? cs->frequency_khz : base->numerator;
	u32 den = scv->use_nsecs ? static_cast<u32>(USEC_PER_SEC) : base->denominator;
	if (!scale_clock(cycles, num, den))
		return -19;
	*cycles += base->offset;
	return 0;
}

int tk_crosststamp(const struct timekeeper *tk, const struct system_counterval *scv, u64 now,
		   struct system_device_crosststamp *xts, struct tk_crosststamp_state *st)
{
	u64 cycles;
	int ret = tk_counterval_to_cycles(tk->mono.clock, scv, &cycles);

	if (ret)
		return ret;
	st->interpolate = false;
	st->cycles = cycles;
	st->cycles_at_update = tk->mono.cycles_at_update;
	if (!tk_cycles_in_interval(tk->mono.cycles_at_update, now, cycles)) {
		// Taken before the last update: the update's instant now, moved
		// back by the interpolation over a history.
		st->interpolate = true;
		st->clock_set_sequence = tk->clock_set_sequence;
		st->source_change_sequence = tk->source_change_sequence;
		st->mono_mult = tk->mono.mult;
		st->raw_mult = tk->raw.mult;
		cycles = tk->mono.cycles_at_update;
	}
	xts->sys_realtime =
		tk->mono.base + tk->mono_to_real_offset + static_cast<ktime_t>(tk_delta_ns(&tk->mono, cycles));
	xts->sys_monoraw = tk->raw.base + static_cast<ktime_t>(tk_delta_ns(&tk->raw, cycles));
	return 0;
}

int tk_scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 rem, tmp_prod, rem_prod;
	u64 tmp = div64_u64_rem(*base, div, &rem);

	if (__builtin_mul_overflow(tmp, mult, &tmp_prod) || __builtin_mul_overflow(rem, mult, &rem_prod))
		return -75;
	*base = tmp_prod + div64_u64(rem_prod, div);
	return 0;
}

int tk_crosststamp_interpolate(const struct system_time_snapshot *history, const struct tk_crosststamp_state *st,
			       struct system_device_crosststamp *xts)
{
	if (!history || !tk_cycles_in_interval(history->cycles, st->cycles_at_update, st->cycles) ||
	    history->source_change_sequence != st->source_change_sequence)
		return -22;
	u64 partial = st->cycles_at_update - st->cycles;
	u64 total = st->cycles_at_update - history->cycles;
	if (!partial || !total)
		return 0;

	// Interpolate from the nearer end.
	bool forward = partial > total / 2;
	if (forward)
		partial = total - partial;

	u64 corr_raw = static_cast<u64>(xts->sys_monoraw - history->raw);
	int ret = tk_scale64_check_overflow(partial, total, &corr_raw);
	if (ret)
		return ret;
	u64 corr_real;
	if (history->clock_set_sequence != st->clock_set_sequence) {
		// The real clock was set in between: its interval means nothing,
		// scale the raw one by the steered rate instead.
		corr_real = mul_u64_u64_div_u64(corr_raw, st->mono_mult, st->raw_mult);
	} else {
		corr_real = static_cast<u64>(xts->sys_realtime - history->real);
		ret = tk_scale64_check_overflow(partial, total, &corr_real);
		if (ret)
			return ret;
	}
	if (forward) {
		xts->sys_monoraw = history->raw + static_cast<ktime_t>(corr_raw);
		xts->sys_realtime = history->real + static_cast<ktime_t>(corr_real);
	} else {
		xts->sys_monoraw -= static_cast<ktime_t>(corr_raw);
		xts->sys_realtime -= static_cast<ktime_t>(corr_real);
	}
	return 0;
}

bool tk_real_to_base_clock(const struct tk_read_base *tkr, ktime_t treal, int base_id, u64 *cycles)
{
	if (!tkr->mult || treal < tkr->real_base)
		return false;
	u64 delta = static_cast<u64>(treal - tkr->real_base);
	// delta << shift must leave a byte of headroom.
	if ((fls64(delta) + static_cast<int>(tkr->shift) + 7) / 8 >= 8)
		return false;
	u64 shifted = delta << tkr->shift;
	// A time between the read base and the last update lies before it.
	if (shifted >= tkr->shifted_ns)
		*cycles = tkr->cycles_at_update + div_u64(shifted - tkr->shifted_ns, tkr->mult);
	else
		*cycles = tkr->cycles_at_update - div_u64(tkr->shifted_ns - shifted + tkr->mult - 1, tkr->mult);

	const struct clocksource_base *base = static_cast<const struct clocksource_base *>(tkr->clock->base);
	if (!base || static_cast<int>(base->id) != base_id)
		return false;
	*cycles -= base->offset;
	return scale_clock(cycles, base->denominator, base->numerator);
}
