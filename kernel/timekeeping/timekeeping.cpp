// The timekeeper: turns the current clocksource's counter into the
// monotonic, real, boot, TAI and raw clocks, advances them on every tick and
// steers the multiplier towards the tick length NTP asks for.
#include <kavro/bug.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/module.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>
#include <kavro/vdso_time.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>

#include "tk_internal.h"

namespace {
constexpr u64 NTP_INTERVAL_LENGTH = 10000000; // ns per NTP interval
constexpr u64 NSEC = 1000000000;

constexpr unsigned int TK_CLEAR_NTP = 1;
constexpr unsigned int TK_MIRROR = 2;
constexpr unsigned int TK_CLOCK_WAS_SET = 4;

enum class advance_mode { tick, freq };

int timekeeping_suspended;
u64 cycles_at_suspend;

u64 dummy_clock_read(struct clocksource *cs)
{
	if (timekeeping_suspended)
		return cycles_at_suspend;
	return local_clock();
}

struct clocksource dummy_clock = {
	.read = dummy_clock_read,
	.mask = ~0ULL,
	.max_cycles = ~0ULL,
	.max_delta = ~0ULL,
	.name = "dummy",
};

// Before start-up every clock reads 0 (a torn read of the boot and TAI
// offsets by the fast readers is tolerated): the dummy clock with multiplier 0.
constexpr tk_read_base dummy_base = {&dummy_clock, ~0ULL, 0, 0, 0, 0, 0, 0};

struct tk_core_t {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core = {{0}, {dummy_base, dummy_base}};

struct timekeeper shadow_timekeeper;
DEFINE_SPINLOCK(timekeeper_lock);

struct tk_fast {
	unsigned int seq;
	struct tk_read_base base[2];
};
struct tk_fast tk_fast_mono = {0, {dummy_base, dummy_base}};
struct tk_fast tk_fast_raw = {0, {dummy_base, dummy_base}};

struct notifier_entry *pvclock_gtod_chain;

inline u64 get_ns(const struct tk_read_base *tkr) { return tk_delta_ns(tkr, tkr->clock->read(tkr->clock)); }

void update_fast(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	__atomic_add_fetch(&tkf->seq, 1, __ATOMIC_RELEASE);
	tkf->base[0] = *tkr;
	__atomic_add_fetch(&tkf->seq, 1, __ATOMIC_RELEASE);
	tkf->base[1] = *tkr;
}

u64 fast_get_ns(struct tk_fast *tkf)
{
	unsigned int seq;
	u64 now;

	do {
		seq = __atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE);
		const struct tk_read_base *tkr = &tkf->base[seq & 1];
		now = static_cast<u64>(tkr->base) + tk_delta_ns(tkr, tkr->clock->read(tkr->clock));
	} while (__atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE) != seq);
	return now;
}

void setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	u32 old_shift = tk->mono.shift;

	tk->source_change_sequence++;
	tk->mono.clock = clock;
	tk->mono.mask = clock->mask;
	tk->mono.cycles_at_update = clock->read(clock);
	tk->raw.clock = clock;
	tk->raw.mask = clock->mask;
	tk->raw.cycles_at_update = tk->mono.cycles_at_update;

	u64 tmp = NTP_INTERVAL_LENGTH << clock->shift;
	u64 ntpinterval = tmp;
	tmp += clock->mult / 2;
	tmp /= clock->mult;
	if (tmp == 0)
		tmp = 1;
	tk->cycles_per_tick = tmp;
	tk->shifted_ns_per_tick = tmp * clock->mult;
	tk->shifted_ns_remainder = static_cast<s64>(ntpinterval - tk->shifted_ns_per_tick);
	tk->raw_shifted_ns_per_tick = tmp * clock->mult;

	// Keep the time already accumulated across a change of shift.
	if (old_shift) {
		int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old_shift);
		if (shift_change < 0) {
			tk->mono.shifted_ns >>= -shift_change;
			tk->raw.shifted_ns >>= -shift_change;
		} else {
			tk->mono.shifted_ns <<= shift_change;
			tk->raw.shifted_ns <<= shift_change;
		}
	}
	tk->mono.shift = clock->shift;
	tk->raw.shift = clock->shift;
	tk->mono.mult = clock->mult;
	tk->raw.mult = clock->mult;
	tk->ntp_drift_error = 0;
	tk->ntp_drift_shift = 32 - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_drift_shift;
	tk->ntp_mult_nudge = 0;
	tk->skip_second_step = 0;
}

void update_ktime_data(struct timekeeper *tk)
{
	u64 seconds = static_cast<u64>(tk->real_seconds + tk->real_to_mono.tv_sec);
	u32 nsec = static_cast<u32>(tk->real_to_mono.tv_nsec);

	tk->mono.base = static_cast<ktime_t>(seconds * NSEC + nsec);
	nsec += static_cast<u32>(tk->mono.shifted_ns >> tk->mono.shift);
	if (nsec >= NSEC)
		seconds++;
	tk->mono_seconds = static_cast<unsigned long>(seconds);
	tk->raw.base = static_cast<ktime_t>(tk->raw_seconds * NSEC);
}

void call_pvclock_chain(struct timekeeper *tk, unsigned long was_set)
{
	for (struct notifier_entry *nb = pvclock_gtod_chain; nb; nb = nb->next)
		nb->notifier_call(nb, was_set, tk);
}

// The internal update; the caller holds the lock and, for the core
// timekeeper, the write side of the sequence counter.
void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_drift_error = 0;
		ntp_clear();
	}
	tk->next_leap_time = ntp_get_next_leap();
	if (tk->next_leap_time != KTIME_MAX)
		tk->next_leap_time -= tk->mono_to_real_offset;
	update_ktime_data(tk);
	update_vsyscall(tk);
	call_pvclock_chain(tk, (action & TK_CLOCK_WAS_SET) ? 1 : 0);
	tk->mono.real_base = tk->mono.base + tk->mono_to_real_offset;
	update_fast(&tk->mono, &tk_fast_mono);
	update_fast(&tk->raw, &tk_fast_raw);
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_set_sequence++;
	if (action & TK_MIRROR)
		shadow_timekeeper = tk_core.timekeeper;
}

void forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk->mono.clock->read(tk->mono.clock);
	u64 delta = (cycle_now - tk->mono.cycles_at_update) & tk->mono.mask;

	if (delta > tk->mono.clock->max_delta)
		delta = 0;
	tk->mono.cycles_at_update = cycle_now;
	tk->raw.cycles_at_update = cycle_now;
	while (delta > 0) {
		u64 max = tk->mono.clock->max_cycles;
		u64 incr = delta < max ? delta : max;
		tk->mono.shifted_ns += incr * tk->mono.mult;
		tk->raw.shifted_ns += incr * tk->raw.mult;
		tk_normalize(tk);
		delta -= incr;
	}
}

unsigned int accumulate_seconds(struct timekeeper *tk)
{
	u64 nsecps = NSEC << tk->mono.shift;
	unsigned int action = 0;

	while (tk->mono.shifted_ns >= nsecps) {
		tk->mono.shifted_ns -= nsecps;
		tk->real_seconds++;
		// A second already taken back by a negative adjustment does not
		// count for NTP.
		if (tk->skip_second_step) {
			tk->skip_second_step = 0;
			continue;
		}
		int leap = second_overflow(tk->real_seconds);
		if (leap) {
			tk->real_seconds += leap;
			struct timespec64 wtm = tk->real_to_mono;
			wtm.tv_sec -= leap;
			tk_set_real_to_mono(tk, wtm);
			tk_set_tai_offset(tk, tk->tai_seconds_offset - leap);
			action = TK_CLOCK_WAS_SET;
			break;
		}
	}
	return action;
}

u64 accumulate_chunk(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
	u64 interval = tk->cycles_per_tick << shift;

	if (offset < interval)
		return offset;
	offset -= interval;
	tk->mono.cycles_at_update += interval;
	tk->raw.cycles_at_update += interval;
	tk->mono.shifted_ns += tk->shifted_ns_per_tick << shift;
	*clock_set |= accumulate_seconds(tk);

	tk->raw.shifted_ns += tk->raw_shifted_ns_per_tick << shift;
	u64 snsec_per_sec = NSEC << tk->raw.shift;
	while (tk->raw.shifted_ns >= snsec_per_sec) {
		tk->raw.shifted_ns -= snsec_per_sec;
		tk->raw_seconds++;
	}
	tk->ntp_drift_error += static_cast<s64>(tk->ntp_tick << shift);
	tk->ntp_drift_error -= static_cast<s64>((tk->shifted_ns_per_tick + tk->shifted_ns_remainder)
						<< (tk->ntp_drift_shift + shift));
	return offset;
}

void apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = static_cast<s64>(tk->cycles_per_tick);

	if (mult_adj == 0)
		return;
	interval *= mult_adj;
	offset *= mult_adj;
	if (mult_adj > 0 && tk->mono.mult + static_cast<u32>(mult_adj) < static_cast<u32>(mult_adj)) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->mono.mult += static_cast<u32>(mult_adj);
	tk->shifted_ns_per_tick += static_cast<u64>(interval);
	tk->mono.shifted_ns -= static_cast<u64>(offset);
}

void adjust_mult(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	if (tk->ntp_tick == ntp_tick_length()) {
		mult = tk->mono.mult - tk->ntp_mult_nudge;
	} else {
		// The division runs only when NTP asked for a new tick length.
		tk->ntp_tick = ntp_tick_length();
		mult = static_cast<u32>(
			static_cast<u64>((static_cast<s64>(tk->ntp_tick >> tk->ntp_drift_shift) - tk->shifted_ns_remainder)) /
			tk->cycles_per_tick);
	}
	tk->ntp_mult_nudge = tk->ntp_drift_error > 0 ? 1 : 0;
	mult += tk->ntp_mult_nudge;
	apply_adjustment(tk, offset, static_cast<s32>(mult - tk->mono.mult));

	struct clocksource *cs = tk->mono.clock;
	if (cs->mult_adjust_limit) {
		s64 diff = static_cast<s64>(tk->mono.mult) - static_cast<s64>(cs->mult);
		if ((diff < 0 ? -diff : diff) > cs->mult_adjust_limit)
			printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name,
				    static_cast<long>(tk->mono.mult), static_cast<long>(cs->mult + cs->mult_adjust_limit));
	}
	if (static_cast<s64>(tk->mono.shifted_ns) < 0) {
		tk->mono.shifted_ns += NSEC << tk->mono.shift;
		tk->real_seconds--;
		tk->skip_second_step = 1;
	}
}

unsigned int ilog2_u64(u64 v) { return v ? 63 - __builtin_clzll(v) : 0; }

bool timekeeping_advance(advance_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);

	if (timekeeping_suspended)
		goto out;
	{
		struct tk_read_base *tkr = &tk->mono;
		u64 offset = (tkr->clock->read(tkr->clock) - tkr->cycles_at_update) & tkr->mask;
		if (offset > tkr->clock->max_delta)
			offset = 0;
		if (mode == advance_mode::tick && offset < tk->cycles_per_tick)
			goto out;

		int shift = static_cast<int>(ilog2_u64(offset)) - static_cast<int>(ilog2_u64(tk->cycles_per_tick));
		if (shift < 0)
			shift = 0;
		int maxshift = 62 - static_cast<int>(ilog2_u64(ntp_tick_length()));
		if (shift > maxshift)
			shift = maxshift;
		// Doubling chunks: a long idle period takes O(log n) steps.
		while (offset >= tk->cycles_per_tick) {
			offset = accumulate_chunk(tk, offset, static_cast<u32>(shift), &clock_set);
			if (shift > 0 && offset < (tk->cycles_per_tick << shift))
				shift--;
		}
		adjust_mult(tk, static_cast<s64>(offset));
		clock_set |= accumulate_seconds(tk);

		write_seqcount_begin(&tk_core.seq);
		timekeeping_update(tk, clock_set);
		*real_tk = *tk;
		write_seqcount_end(&tk_core.seq);
	}
out:
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return clock_set;
}

ktime_t *offset_of(struct timekeeper *tk, enum tk_offsets offs)
{
	switch (offs) {
	case TK_OFFS_REAL: return &tk->mono_to_real_offset;
	case TK_OFFS_BOOT: return &tk->mono_to_boot_offset;
	case TK_OFFS_TAI: return &tk->mono_to_tai_offset;
	default: return nullptr;
	}
}
} // namespace

struct timekeeper *timekeeper_core_for_update(unsigned long *flags)
{
	*flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	return &tk_core.timekeeper;
}

void timekeeper_core_update_done(unsigned int clocks_set, unsigned long flags)
{
	timekeeping_update(&tk_core.timekeeper, TK_MIRROR | (clocks_set ? TK_CLOCK_WAS_SET : 0));
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void timekeeper_set_tai_offset(struct timekeeper *tk, s32 tai) { tk_set_tai_offset(tk, tai); }

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->mono.base;
		nsecs = get_ns(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

u32 ktime_get_resolution_ns(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u32 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = tk->mono.mult >> tk->mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return nsecs;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ktime_t *off = offset_of(tk, offs);
		base = tk->mono.base + (off ? *off : 0);
		nsecs = get_ns(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ktime_t *off = offset_of(tk, offs);
		base = tk->mono.base + (off ? *off : 0);
		nsecs = tk->mono.shifted_ns >> tk->mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ktime_t *off = offset_of(tk, offs);
		tconv = tmono + (off ? *off : 0);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->raw.base;
		nsecs = get_ns(&tk->raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + static_cast<ktime_t>(nsecs);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;
	time64_t sec;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		sec = tk->real_seconds;
		nsecs = get_ns(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, sec, static_cast<s64>(nsecs));
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;
	time64_t sec;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		sec = tk->real_seconds;
		nsec = get_ns(&tk->mono);
		tomono = tk->real_to_mono;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, sec + tomono.tv_sec, static_cast<s64>(nsec) + tomono.tv_nsec);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;
	time64_t sec;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		sec = static_cast<time64_t>(tk->raw_seconds);
		nsecs = get_ns(&tk->raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, sec, static_cast<s64>(nsecs));
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = tk->real_seconds;
		ts->tv_nsec = static_cast<long>(tk->mono.shifted_ns >> tk->mono.shift);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now.tv_sec = tk->real_seconds;
		now.tv_nsec = static_cast<long>(tk->mono.shifted_ns >> tk->mono.shift);
		mono = tk->real_to_mono;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return static_cast<time64_t>(__atomic_load_n(&tk_core.timekeeper.mono_seconds, __ATOMIC_RELAXED));
}

time64_t ktime_get_real_seconds(void)
{
	unsigned int seq;
	time64_t seconds;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		seconds = tk_core.timekeeper.real_seconds;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return seconds;
}

time64_t __ktime_get_real_seconds(void) { return tk_core.timekeeper.real_seconds; }

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t t = tk->mono_to_real_offset - tk->mono_to_boot_offset;

	*ts = ns_to_timespec64(t);
}

u64 ktime_get_mono_fast_ns(void) { return fast_get_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return fast_get_ns(&tk_fast_raw); }

u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + static_cast<u64>(*static_cast<volatile ktime_t *>(&tk_core.timekeeper.mono_to_boot_offset));
}

u64 ktime_get_tai_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + static_cast<u64>(*static_cast<volatile ktime_t *>(&tk_core.timekeeper.mono_to_tai_offset));
}

u64 ktime_get_real_fast_ns(void)
{
	struct tk_fast *tkf = &tk_fast_mono;
	unsigned int seq;
	u64 now;

	do {
		seq = __atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE);
		const struct tk_read_base *tkr = &tkf->base[seq & 1];
		now = static_cast<u64>(tkr->real_base) + tk_delta_ns(tkr, tkr->clock->read(tkr->clock));
	} while (__atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE) != seq);
	return now;
}

void ktime_get_fast_timestamps(struct ktime_timestamps *snap)
{
	struct tk_fast *tkf = &tk_fast_mono;
	unsigned int seq;

	do {
		seq = __atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE);
		const struct tk_read_base *tkr = &tkf->base[seq & 1];
		u64 ns = tk_delta_ns(tkr, tkr->clock->read(tkr->clock));
		snap->mono = static_cast<u64>(tkr->base) + ns;
		snap->real = static_cast<u64>(tkr->real_base) + ns;
	} while (__atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE) != seq);
	snap->boot = snap->mono + static_cast<u64>(*static_cast<volatile ktime_t *>(&tk_core.timekeeper.mono_to_boot_offset));
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->mono.base;
		nsecs = get_ns(&tk->mono);
		base += static_cast<ktime_t>(nsecs);
		if (*cwsseq != tk->clock_set_sequence) {
			*cwsseq = tk->clock_set_sequence;
			*offs_real = tk->mono_to_real_offset;
			*offs_boot = tk->mono_to_boot_offset;
			*offs_tai = tk->mono_to_tai_offset;
		}
		// From the leap instant until the next update the real clock
		// already repeats the second.
		if (base >= tk->next_leap_time)
			*offs_real = tk->mono_to_real_offset - static_cast<ktime_t>(NSEC);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

bool timekeeping_valid_for_hres(void)
{
	unsigned int seq;
	bool ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk_core.timekeeper.mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

u64 timekeeping_max_deferment(void)
{
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk_core.timekeeper.mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	if (tk->mono.clock == clock)
		return 0;
	// The other processors are not stopped for the change yet: the
	// timekeeper lock and the sequence counter keep readers consistent.
	struct clocksource *old = nullptr;
	// Its module stays pinned while it is the timekeeping clocksource.
	bool accepted = try_module_get(clock->owner);
	if (accepted && clock->enable && clock->enable(clock) != 0) {
		module_put(clock->owner);
		accepted = false;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	forward_now(tk);
	if (accepted) {
		old = tk->mono.clock;
		setup_internals(tk, clock);
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	if (old) {
		if (old->disable)
			old->disable(old);
		module_put(old->owner);
	}
	tick_clock_notify();
	return tk->mono.clock == clock ? 0 : -1;
}

unsigned long random_get_entropy_fallback(void)
{
	struct clocksource *clock = __atomic_load_n(&tk_core.timekeeper.mono.clock, __ATOMIC_RELAXED);

	if (timekeeping_suspended || !clock || clock == &dummy_clock)
		return 0;
	return static_cast<unsigned long>(clock->read(clock));
}

int pvclock_gtod_register_notifier(struct notifier_entry *nb)
{
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	struct notifier_entry **p = &pvclock_gtod_chain;

	while (*p && (*p)->priority >= nb->priority)
		p = &(*p)->next;
	nb->next = *p;
	*p = nb;
	nb->notifier_call(nb, 1, &tk_core.timekeeper);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

int pvclock_gtod_unregister_notifier(struct notifier_entry *nb)
{
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);

	for (struct notifier_entry **p = &pvclock_gtod_chain; *p; p = &(*p)->next) {
		if (*p == nb) {
			*p = nb->next;
			break;
		}
	}
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

namespace {
struct timespec64 timekeeping_suspend_time;
struct timespec64 old_suspend_delta;
bool persistent_clock_exists;
bool suspend_timing_needed;

// The fast readers keep answering while suspended: from a copy of each
// base whose clock is the dummy clock, which reads the counter value of
// the moment of suspend. That moment is the one time was forwarded to,
// not a fresh reading: resume carries on from the forwarded time, so a
// later reading would freeze the fast clocks ahead of it and they would
// step back on resume by however long the suspend path took after the
// forward.
void halt_fast_timekeeper(struct timekeeper *tk)
{
	struct tk_read_base tkr = tk->mono;

	cycles_at_suspend = tkr.cycles_at_update;
	tkr.clock = &dummy_clock;
	tkr.real_base = tkr.base + tk->mono_to_real_offset;
	update_fast(&tkr, &tk_fast_mono);
	tkr = tk->raw;
	tkr.clock = &dummy_clock;
	update_fast(&tkr, &tk_fast_raw);
}
} // namespace

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;

	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	forward_now(tk);
	timekeeping_suspended = 1;
	clocksource_start_suspend_timing(tk->mono.clock, tk->mono.cycles_at_update);
	if (persistent_clock_exists) {
		tk_wall_time(tk, &wall);
		timekeeping_suspend_drift(&wall, &timekeeping_suspend_time, &old_suspend_delta);
	}
	timekeeping_update(tk, TK_MIRROR);
	halt_fast_timekeeper(tk);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->mono.clock;
	struct timespec64 ts_new, slept;

	read_persistent_clock64(&ts_new);
	clockevents_resume();
	clocksource_resume();

	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	u64 cycle_now = clock->read(clock);
	u64 nsec = clocksource_stop_suspend_timing(clock, cycle_now);
	if (timekeeping_sleep_length(nsec, &ts_new, &timekeeping_suspend_time, &slept)) {
		suspend_timing_needed = false;
		tk_inject_sleeptime(tk, &slept);
	}
	// The counter may have run or been reset meanwhile: start afresh.
	tk->mono.cycles_at_update = cycle_now;
	tk->raw.cycles_at_update = cycle_now;
	tk->ntp_drift_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_resume();
	timerfd_clock_was_set();
}

void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);

	write_seqcount_begin(&tk_core.seq);
	suspend_timing_needed = false;
	forward_now(tk);
	tk_inject_sleeptime(tk, delta);
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	// Real time, TAI and boot time moved, hard and soft.
	clock_was_set(0xee);
}

bool timekeeping_rtc_skipresume(void) { return !suspend_timing_needed; }

bool timekeeping_rtc_skipsuspend(void) { return persistent_clock_exists; }

namespace {
// Real time and TAI moved, hard and soft bases.
constexpr unsigned int CLOCK_SET_WALL = 0xaa;

// Runs a change of the wall clock under the lock and the write section,
// with the clocks forwarded to now; the update runs whatever the result.
template <typename Change> int change_wall_clock(Change change)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);

	write_seqcount_begin(&tk_core.seq);
	forward_now(tk);
	int ret = change(tk);
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set(CLOCK_SET_WALL);
	return ret;
}
} // namespace

int do_settimeofday64(const struct timespec64 *ts)
{
	if (!timespec64_valid_settod(ts))
		return -22;
	int ret = change_wall_clock([ts](struct timekeeper *tk) { return tk_set_wall_time(tk, ts); });
	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int timekeeping_inject_offset(const struct timespec64 *delta)
{
	if (delta->tv_nsec < 0 || delta->tv_nsec >= static_cast<long>(NSEC))
		return -22;
	return change_wall_clock([delta](struct timekeeper *tk) { return tk_inject_offset(tk, delta); });
}

void ktime_get_snapshot(struct system_time_snapshot *snap)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		u64 now = tk->mono.clock->read(tk->mono.clock);
		tk_snapshot(tk, now, snap);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

int get_device_system_crosststamp(crosststamp_capture_fn get_time_fn, void *ctx,
				  const struct system_time_snapshot *history,
				  struct system_device_crosststamp *xtstamp)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct system_counterval scv;
	struct tk_crosststamp_state st;
	unsigned int seq;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		// The device is asked again when the clocks changed meanwhile.
		ret = get_time_fn(&xtstamp->device, &scv, ctx);
		if (ret)
			return ret;
		u64 now = tk->mono.clock->read(tk->mono.clock);
		ret = tk_crosststamp(tk, &scv, now, xtstamp, &st);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	if (ret)
		return ret;
	if (st.interpolate)
		return tk_crosststamp_interpolate(history, &st, xtstamp);
	return 0;
}

bool ktime_real_to_base_clock(ktime_t treal, int base_id, u64 *cycles)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	bool ok;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ok = tk_real_to_base_clock(&tk->mono, treal, base_id, cycles);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ok;
}

bool timekeeping_clocksource_has_base(int id)
{
	// The clocksource may change under us: read its base once.
	struct clocksource *cs = __atomic_load_n(&tk_core.timekeeper.mono.clock, __ATOMIC_RELAXED);
	const struct clocksource_base *base =
		static_cast<const struct clocksource_base *>(__atomic_load_n(&cs->base, __ATOMIC_RELAXED));
	return base && static_cast<int>(base->id) == id;
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load();
}

void update_wall_time(void)
{
	if (timekeeping_advance(advance_mode::tick))
		clock_was_set_delayed();
}

bool timekeeping_advance_freq(void) { return timekeeping_advance(advance_mode::freq); }

void vdso_update_begin(unsigned long *flags)
{
	*flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	vdso_write_begin();
}

void vdso_update_end(unsigned long flags)
{
	vdso_write_end();
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time = {0, 0}, boot_offset, wall_to_mono;

	read_persistent_clock64(&wall_time);
	boot_offset = ns_to_timespec64(static_cast<s64>(local_clock()));
	if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		// A persistent clock exists.
	} else if (timespec64_to_ns(&wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	}
	if (wall_time.tv_sec < boot_offset.tv_sec ||
	    (wall_time.tv_sec == boot_offset.tv_sec && wall_time.tv_nsec < boot_offset.tv_nsec))
		boot_offset = {0, 0};
	set_normalized_timespec64(&wall_to_mono, boot_offset.tv_sec - wall_time.tv_sec,
				  static_cast<s64>(boot_offset.tv_nsec) - wall_time.tv_nsec);

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);

	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();
	tk->mono.shift = 0; // nothing accumulated to rescale yet
	setup_internals(tk, clock);
	tk->real_seconds = wall_time.tv_sec;
	tk->mono.shifted_ns = static_cast<u64>(wall_time.tv_nsec) << tk->mono.shift;
	tk->raw_seconds = 0;
	tk_set_real_to_mono(tk, wall_to_mono);
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}
