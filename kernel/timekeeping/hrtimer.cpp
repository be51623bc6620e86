// High-resolution timers: per processor, eight clock bases (four clocks,
// hard and soft) each with a time-ordered queue. They run from the tick
// until the processor switches to high-resolution mode, then from the
// clock-event device's interrupt.
#include <kavro/interrupt.h>
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/clockchips.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/sched.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>
#include <x86/io.h>

#include "tk_internal.h"

unsigned int hrtimer_resolution = 10000000;

namespace {
constexpr unsigned int HRTIMER_ACTIVE_HARD = 0x0f;
constexpr unsigned int HRTIMER_ACTIVE_SOFT = 0xf0;
constexpr unsigned int HRTIMER_ACTIVE_ALL = 0xff;
constexpr unsigned int HRTIMER_BASE_MONOTONIC_SOFT = 4;

struct hrtimer_cpu_base hrtimer_bases[NR_CPUS];
// Timers that move between processors point here while both locks change.
struct hrtimer_clock_base migration_base;
bool hrtimer_hres_enabled = true;
struct work_item clock_was_set_work;

ktime_t get_mono(void) { return ktime_get(); }
ktime_t get_real(void) { return ktime_get_real(); }
ktime_t get_boot(void) { return ktime_get_boottime(); }
ktime_t get_tai(void) { return ktime_get_clocktai(); }

struct base_desc {
	int clockid;
	ktime_t (*get_time)(void);
};
constexpr base_desc base_table[4] = {
	{CLOCK_MONOTONIC, get_mono}, {CLOCK_REALTIME, get_real}, {CLOCK_BOOTTIME, get_boot}, {CLOCK_TAI, get_tai}};

struct hrtimer_cpu_base *this_base() { return &hrtimer_bases[smp_processor_id()]; }

void prepare_cpu_base(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];

	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *b = &cpu_base->clock_base[i];
		b->cpu_base = cpu_base;
		b->index = i;
		b->clockid = base_table[i & 3].clockid;
		b->get_time = base_table[i & 3].get_time;
		b->seq = 0;
		b->running = nullptr;
		timerqueue_init_head(&b->active);
	}
	cpu_base->cpu = cpu;
	spin_lock_init(&cpu_base->lock);
}

void write_seq_barrier(struct hrtimer_clock_base *base)
{
	__atomic_add_fetch(&base->seq, 1, __ATOMIC_RELEASE);
	__atomic_add_fetch(&base->seq, 1, __ATOMIC_RELEASE);
}

struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
		if (base != &migration_base) {
			*flags = _raw_spin_lock_irqsave(&base->cpu_base->lock);
			if (base == timer->base)
				return base;
			_raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

ktime_t next_event_base(struct hrtimer_cpu_base *cpu_base, unsigned int active, ktime_t expires_next)
{
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(active & (1u << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_entry *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		ktime_t expires = next->expiry - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	return expires_next < 0 ? 0 : expires_next;
}

ktime_t update_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t soft = KTIME_MAX;

	if (!cpu_base->softirq_activated) {
		cpu_base->softirq_next_timer = nullptr;
		soft = next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
		cpu_base->softirq_expires_next = soft;
	}
	cpu_base->next_timer = nullptr;
	ktime_t expires_next = next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, KTIME_MAX);
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

void program_device(struct hrtimer_cpu_base *cpu_base, ktime_t expires_next)
{
	cpu_base->expires_next = expires_next;
	// While a hang is being recovered from, the interrupt handler alone
	// programs the device.
	if (!cpu_base->hres_active || cpu_base->hang_detected)
		return;
	tick_program_event(expires_next, 1);
}

void force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
	ktime_t expires_next = update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	program_device(cpu_base, expires_next);
}

void reprogram_for(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_base();
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;
	if (timer->is_soft) {
		struct hrtimer_cpu_base *tb = base->cpu_base;
		if (tb->softirq_activated || expires >= tb->softirq_expires_next)
			return;
		tb->softirq_next_timer = timer;
		tb->softirq_expires_next = expires;
		if (expires >= tb->expires_next || !reprogram)
			return;
	}
	if (base->cpu_base != cpu_base || expires >= cpu_base->expires_next || cpu_base->in_hrtirq)
		return;
	cpu_base->next_timer = timer;
	program_device(cpu_base, expires);
}

bool enqueue(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	WARN_ON_ONCE(!base->cpu_base->online);
	base->cpu_base->active_bases |= 1u << base->index;
	__atomic_store_n(&timer->state, HRTIMER_STATE_ENQUEUED, __ATOMIC_RELAXED);
	return timerqueue_add(&base->active, &timer->node);
}

void remove_locked(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	__atomic_store_n(&timer->state, newstate, __ATOMIC_RELAXED);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1u << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		force_reprogram(cpu_base, true);
}

bool remove_timer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		return false;
	bool reprogram = base->cpu_base == this_base();
	if (restart && keep_local)
		reprogram = false;
	remove_locked(timer, base, restart ? timer->state : HRTIMER_STATE_INACTIVE, reprogram);
	return true;
}

struct hrtimer_clock_base *switch_base(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *new_cpu_base = this_base();
	struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];

	if (base == new_base || base->running == timer)
		return base;
	__atomic_store_n(&timer->base, &migration_base, __ATOMIC_RELEASE);
	_raw_spin_unlock(&base->cpu_base->lock);
	_raw_spin_lock(&new_cpu_base->lock);
	__atomic_store_n(&timer->base, new_base, __ATOMIC_RELEASE);
	return new_base;
}

ktime_t update_base(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t *offs_real = &cpu_base->clock_base[1].offset;
	ktime_t *offs_boot = &cpu_base->clock_base[2].offset;
	ktime_t *offs_tai = &cpu_base->clock_base[3].offset;
	ktime_t now = ktime_get_update_offsets_now(&cpu_base->clock_was_set_seq, offs_real, offs_boot, offs_tai);

	for (unsigned int i = 1; i < 4; i++)
		cpu_base->clock_base[i + 4].offset = cpu_base->clock_base[i].offset;
	return now;
}

void run_one(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base, struct hrtimer *timer,
	     unsigned long *flags)
{
	base->running = timer;
	write_seq_barrier(base);
	remove_locked(timer, base, HRTIMER_STATE_INACTIVE, false);
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	_raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
	enum hrtimer_restart restart = fn(timer);
	*flags = _raw_spin_lock_irqsave(&cpu_base->lock);

	// A callback that restarted its timer itself has queued it already.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue(timer, base);
	write_seq_barrier(base);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

void run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long *flags, unsigned int active_mask)
{
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(cpu_base->active_bases & active_mask & (1u << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		ktime_t basenow = now + base->offset;
		struct timerqueue_entry *node;
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			run_one(cpu_base, base, timer, flags);
		}
	}
}

void raise_soft_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (now >= cpu_base->softirq_expires_next) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq(HRTIMER_SOFTIRQ);
	}
}

void retrigger_next_event(void *arg)
{
	struct hrtimer_cpu_base *base = this_base();

	_raw_spin_lock(&base->lock);
	update_base(base);
	if (base->hres_active)
		force_reprogram(base, false);
	else
		update_next_event(base);
	_raw_spin_unlock(&base->lock);
}

void switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_base();

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer(true);
	retrigger_next_event(nullptr);
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void clock_was_set_work_fn(struct work_item *work) { clock_was_set(0xaa); }

int __init setup_hrtimer_hres(char *str)
{
	if (!str)
		return 0;
	if (!strcmp(str, "off") || !strcmp(str, "0") || !strcmp(str, "n") || !strcmp(str, "N") || !strcmp(str, "no"))
		hrtimer_hres_enabled = false;
	else if (!strcmp(str, "on") || !strcmp(str, "1") || !strcmp(str, "y") || !strcmp(str, "Y") || !strcmp(str, "yes"))
		hrtimer_hres_enabled = true;
	else
		return 0;
	return 1;
}
} // namespace

__setup("highres=", setup_hrtimer_hres);

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = static_cast<ktime_t>(static_cast<u64>(lhs) + static_cast<u64>(rhs));

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

s64 __ktime_divns(ktime_t kt, s64 div)
{
	u64 tmp = kt < 0 ? -static_cast<u64>(kt) : static_cast<u64>(kt);
	u64 d = div < 0 ? -static_cast<u64>(div) : static_cast<u64>(div);

	while (d >> 32) {
		d >>= 1;
		tmp >>= 1;
	}
	tmp /= d;
	return (kt < 0) != (div < 0) ? -static_cast<s64>(tmp) : static_cast<s64>(tmp);
}

void hrtimer_init(struct hrtimer *timer, int clock_id, unsigned int mode)
{
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	unsigned int base = softtimer ? HRTIMER_BASE_MONOTONIC_SOFT : 0;

	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures an interval: it is monotonic.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	switch (clock_id) {
	case CLOCK_REALTIME: base += 1; break;
	case CLOCK_MONOTONIC: break;
	case CLOCK_BOOTTIME: base += 2; break;
	case CLOCK_TAI: base += 3; break;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		break;
	}
	timer->is_soft = softtimer;
	timer->is_hard = mode & HRTIMER_MODE_HARD;
	timer->base = &this_base()->clock_base[base];
	timerqueue_init(&timer->node);
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, int clock_id, unsigned int mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = get_current();
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, unsigned int mode)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);

	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	struct hrtimer_cpu_base *this_cpu_base = this_base();
	bool force_local = base->cpu_base == this_cpu_base && this_cpu_base->next_timer == timer && this_cpu_base->online;

	remove_timer(timer, base, true, force_local);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	if (tim == KTIME_MAX)
		hrtimer_set_expires(timer, KTIME_MAX);
	else
		hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	struct hrtimer_clock_base *new_base = force_local ? base : switch_base(timer, base);
	bool first = enqueue(timer, new_base);
	struct hrtimer_cpu_base *cpu_base = new_base->cpu_base;
	if (!cpu_base->in_hrtirq) {
		if (force_local)
			force_reprogram(cpu_base, true);
		else if (first)
			reprogram_for(timer, true);
	}
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, unsigned int mode)
{
	ktime_t soft = hrtimer_get_softexpires(&sl->timer);

	hrtimer_start_range_ns(&sl->timer, soft, static_cast<u64>(hrtimer_get_expires(&sl->timer) - soft), mode);
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
		while ((seq = __atomic_load_n(&base->seq, __ATOMIC_ACQUIRE)) & 1)
			cpu_relax();
		if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
			return true;
	} while (__atomic_load_n(&base->seq, __ATOMIC_ACQUIRE) != seq || base != timer->base);
	return false;
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	int ret = -1;

	if (!hrtimer_active(timer))
		return 0;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	if (base->running != timer)
		ret = remove_timer(timer, base, false, false);
	_raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	ktime_t rem = hrtimer_get_expires(timer) - base->get_time();

	_raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return rem;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = now - hrtimer_get_expires(timer);

	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < static_cast<ktime_t>(hrtimer_resolution))
		interval = hrtimer_resolution;
	if (delta >= interval) {
		s64 incr = interval;
		orun = static_cast<u64>(__ktime_divns(delta, incr));
		timer->_softexpires += incr * static_cast<s64>(orun);
		timer->node.expiry += incr * static_cast<s64>(orun);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	timer->node.expiry = ktime_add_safe(timer->node.expiry, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

void clock_was_set(unsigned int bases)
{
	struct hrtimer_cpu_base *cpu_base = this_base();

	if (!cpu_base->hres_active)
		goto out;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		struct hrtimer_cpu_base *cb = &hrtimer_bases[cpu];
		unsigned long flags = _raw_spin_lock_irqsave(&cb->lock);
		unsigned int seq = cb->clock_was_set_seq;
		update_base(cb);
		bool kick = false;
		if (seq != cb->clock_was_set_seq && !cb->in_hrtirq) {
			for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
				if (!(bases & cb->active_bases & (1u << i)))
					continue;
				struct hrtimer_clock_base *b = &cb->clock_base[i];
				struct timerqueue_entry *next = timerqueue_getnext(&b->active);
				ktime_t expires = next->expiry - b->offset;
				if (expires < cb->expires_next ||
				    (i >= 4 && !cb->softirq_activated && expires < cb->softirq_expires_next))
					kick = true;
			}
		}
		_raw_spin_unlock_irqrestore(&cb->lock, flags);
		if (!kick)
			continue;
		if (cpu == smp_processor_id()) {
			unsigned long f = arch_local_irq_save();
			retrigger_next_event(nullptr);
			arch_local_irq_restore(f);
		} else {
			smp_call_function_single(static_cast<int>(cpu), retrigger_next_event, nullptr, 1);
		}
	}
out:
	timerfd_clock_was_set();
}

void clock_was_set_delayed(void) { schedule_work(&clock_was_set_work); }

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

void hrtimer_interrupt(struct clockevent_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_base();
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;
	flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t entry_time, now;
	entry_time = now = update_base(cpu_base);
	for (;;) {
		cpu_base->in_hrtirq = 1;
		cpu_base->expires_next = KTIME_MAX;
		raise_soft_if_due(cpu_base, now);
		run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = update_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		if (!tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}
		flags = _raw_spin_lock_irqsave(&cpu_base->lock);
		now = update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++retries >= 3)
			break;
	}
	// Events keep arriving in the past: back off so that the machine
	// gets on with something else.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	ktime_t delta = now - entry_time;
	if (static_cast<u32>(delta) > cpu_base->max_hang_time)
		cpu_base->max_hang_time = static_cast<u32>(delta);
	if (delta > 100000000)
		tick_program_event(now + 100000000, 1);
	else
		tick_program_event(now + delta, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_base();

	if (cpu_base->hres_active)
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		switch_to_hres();
		return;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = update_base(cpu_base);
	raise_soft_if_due(cpu_base, now);
	run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_run_softirq(void)
{
	struct hrtimer_cpu_base *cpu_base = this_base();
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = update_base(cpu_base);

	run_queues(cpu_base, now, &flags, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_activated = 0;
	cpu_base->softirq_next_timer = nullptr;
	ktime_t soft = next_event_base(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
	cpu_base->softirq_expires_next = soft;
	if (soft != KTIME_MAX && cpu_base->softirq_next_timer)
		reprogram_for(cpu_base->softirq_next_timer, true);
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

int hrtimers_prepare_cpu(unsigned int cpu)
{
	prepare_cpu_base(cpu);
	return 0;
}

int hrtimers_cpu_starting(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];

	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_base->online = 1;
	return 0;
}

int hrtimers_cpu_dying(unsigned int dying_cpu)
{
	struct hrtimer_cpu_base *old_base = &hrtimer_bases[dying_cpu];
	unsigned int target = NR_CPUS;

	// The timers go to the first processor still active.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu != dying_cpu && cpumask_test_cpu(cpu, &__cpu_active_mask)) {
			target = cpu;
			break;
		}
	}
	if (WARN_ON_ONCE(target == NR_CPUS))
		return 0;
	struct hrtimer_cpu_base *new_base = &hrtimer_bases[target];

	_raw_spin_lock(&old_base->lock);
	_raw_spin_lock(&new_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *from = &old_base->clock_base[i];
		struct hrtimer_clock_base *to = &new_base->clock_base[i];
		struct timerqueue_entry *node;
		while ((node = timerqueue_getnext(&from->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			// Nothing runs on a processor that is going down.
			BUG_ON(from->running == timer);
			remove_locked(timer, from, HRTIMER_STATE_ENQUEUED, false);
			__atomic_store_n(&timer->base, to, __ATOMIC_RELEASE);
			enqueue(timer, to);
		}
	}
	_raw_spin_unlock(&new_base->lock);
	// The target finds its new first timer itself.
	smp_call_function_single(static_cast<int>(target), retrigger_next_event, nullptr, 0);
	old_base->online = 0;
	_raw_spin_unlock(&old_base->lock);
	return 0;
}

struct hrtimer_cpu_base *hrtimer_this_cpu_base(void) { return this_base(); }
struct hrtimer_cpu_base *hrtimer_cpu_base_of(unsigned int cpu) { return &hrtimer_bases[cpu]; }

void hrtimers_init(void)
{
	INIT_WORK(&clock_was_set_work, clock_was_set_work_fn);
	hrtimers_prepare_cpu(smp_processor_id());
	hrtimers_cpu_starting(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}
