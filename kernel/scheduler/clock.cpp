// The scheduler clock: a cheap nanosecond clock per processor that never
// goes backwards on a processor. With a stable raw clock it is the raw
// clock plus an offset; otherwise each processor's clock is anchored at
// every tick to the global time and may run at most one tick ahead of it.
#include <kavro/init.h>
#include <kavro/printk.h>
#include "sched.h"

namespace {
struct cpu_clock_state {
	u64 raw_stamp;
	u64 gtod_stamp;
	u64 clock;
} __aligned(64);

cpu_clock_state clock_states[NR_CPUS];
s64 stable_offset;
s64 gtod_offset;
bool clock_stable;
int clock_running;
int stable_early = 1;

inline u64 wrap_max(u64 x, u64 y) { return static_cast<s64>(x - y) > 0 ? x : y; }
inline u64 wrap_min(u64 x, u64 y) { return static_cast<s64>(x - y) < 0 ? x : y; }

// 64-bit compare-and-exchange: true when *ptr held *old and now holds n;
// else *old gets the value found.
inline bool cmpxchg64(u64 *ptr, u64 *old, u64 n)
{
	bool ok;
	asm volatile("lock; cmpxchg8b %1"
		     : "=@ccz"(ok), "+m"(*ptr), "+A"(*old)
		     : "b"(static_cast<u32>(n)), "c"(static_cast<u32>(n >> 32))
		     : "memory");
	return ok;
}

u64 atomic64_read_cmpxchg(u64 *p)
{
	u64 v = 0;
	cmpxchg64(p, &v, 0);
	return v;
}

u64 sched_clock_local(struct cpu_clock_state *scd)
{
	u64 now, clock, old_clock, min_clock, max_clock, gtod;
	s64 delta;

	for (;;) {
		now = sched_clock();
		delta = static_cast<s64>(now - scd->raw_stamp);
		if (unlikely(delta < 0))
			delta = 0;
		old_clock = atomic64_read_cmpxchg(&scd->clock);
		gtod = scd->gtod_stamp + gtod_offset;
		clock = gtod + delta;
		min_clock = wrap_max(gtod, old_clock);
		max_clock = wrap_max(old_clock, gtod + TICK_NSEC);
		clock = wrap_max(clock, min_clock);
		clock = wrap_min(clock, max_clock);
		if (cmpxchg64(&scd->clock, &old_clock, clock))
			return clock;
	}
}

u64 sched_clock_remote(struct cpu_clock_state *scd)
{
	struct cpu_clock_state *my_scd = &clock_states[smp_processor_id()];
	u64 this_clock, remote_clock, val, *ptr, old_val;

	for (;;) {
		this_clock = sched_clock_local(my_scd);
		remote_clock = atomic64_read_cmpxchg(&scd->clock);
		if (static_cast<s64>(this_clock - remote_clock) < 0) {
			ptr = &my_scd->clock;
			old_val = this_clock;
			val = remote_clock;
		} else {
			ptr = &scd->clock;
			old_val = remote_clock;
			val = this_clock;
		}
		if (cmpxchg64(ptr, &old_val, val))
			return val;
	}
}

void stamp_this_cpu(struct cpu_clock_state *scd)
{
	scd->gtod_stamp = ktime_get_ns();
	scd->raw_stamp = sched_clock();
}

void __sched_clock_gtod_offset()
{
	struct cpu_clock_state *scd = &clock_states[smp_processor_id()];
	stamp_this_cpu(scd);
	gtod_offset = (scd->raw_stamp + stable_offset) - scd->gtod_stamp;
}
} // namespace

bool sched_clock_stable(void) { return READ_ONCE(clock_stable); }

u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock() + stable_offset;
	if (!READ_ONCE(clock_running))
		return sched_clock();
	struct cpu_clock_state *scd = &clock_states[cpu];
	if (cpu != static_cast<int>(smp_processor_id()))
		return sched_clock_remote(scd);
	return sched_clock_local(scd);
}

u64 local_clock(void) { return sched_clock_cpu(smp_processor_id()); }
u64 running_clock(void) { return local_clock(); }

void sched_clock_tick(void)
{
	if (sched_clock_stable() || !READ_ONCE(clock_running))
		return;
	struct cpu_clock_state *scd = &clock_states[smp_processor_id()];
	stamp_this_cpu(scd);
	sched_clock_local(scd);
}

void sched_clock_tick_stable(void)
{
	if (!sched_clock_stable())
		return;
	unsigned long flags = arch_local_irq_save();
	__sched_clock_gtod_offset();
	arch_local_irq_restore(flags);
}

// Turns the clock unstable: the filtered clock continues where the stable
// one was, on every processor.
void __sched_clock_work(void)
{
	unsigned long flags = arch_local_irq_save();
	struct cpu_clock_state *scd = &clock_states[smp_processor_id()];
	stamp_this_cpu(scd);
	scd->clock = scd->gtod_stamp + gtod_offset;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (&clock_states[cpu] != scd)
			clock_states[cpu] = *scd;
	arch_local_irq_restore(flags);
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", scd->gtod_stamp, gtod_offset,
		scd->raw_stamp, stable_offset);
	WRITE_ONCE(clock_stable, false);
}

void clear_sched_clock_stable(void)
{
	stable_early = 0;
	smp_mb();
	// The switch is made at once: the work queues that would defer it are
	// not built yet, and the change only needs interrupts disabled.
	if (READ_ONCE(clock_running) == 2 && sched_clock_stable())
		__sched_clock_work();
}

void sched_clock_init(void)
{
	unsigned long flags = arch_local_irq_save();
	__sched_clock_gtod_offset();
	arch_local_irq_restore(flags);
	WRITE_ONCE(clock_running, 1);
}

// Turns the clock stable: the raw clock plus an offset that continues the
// filtered clock from the latest value any processor has handed out, so
// that no reader (log time stamps included) sees it step back. The offset
// taken from the last tick's stamps alone could lie up to a tick behind.
void sched_clock_mark_stable(void)
{
	unsigned long flags = arch_local_irq_save();
	struct cpu_clock_state *scd = &clock_states[smp_processor_id()];
	const u64 raw = sched_clock();
	u64 served = sched_clock_local(scd);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		served = wrap_max(served, atomic64_read_cmpxchg(&clock_states[cpu].clock));
	stable_offset = static_cast<s64>(served - raw);
	WRITE_ONCE(clock_stable, true);
	arch_local_irq_restore(flags);
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", scd->gtod_stamp, gtod_offset,
		scd->raw_stamp, stable_offset);
}

int sched_clock_init_late(void)
{
	WRITE_ONCE(clock_running, 2);
	smp_mb();
	if (stable_early)
		sched_clock_mark_stable();
	return 0;
}
late_initcall(sched_clock_init_late);

void sched_clock_idle_sleep_event(void) { sched_clock_cpu(smp_processor_id()); }

void sched_clock_idle_wakeup_event(void)
{
	if (sched_clock_stable())
		return;
	unsigned long flags = arch_local_irq_save();
	sched_clock_tick();
	arch_local_irq_restore(flags);
}
