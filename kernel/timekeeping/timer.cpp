// The timer wheel: eight levels of 64 buckets per processor, each level
// eight times coarser than the one below. Arming and cancelling are
// constant-time; a timer runs when its bucket comes due, never early.
#include <kavro/interrupt.h>
#include <kavro/bitmap.h>
#include <kavro/container_of.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include "tk_internal.h"
#include <kavro/timer.h>
#include <x86/io.h>

namespace {
constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned int LVL_CLK_DIV = 1u << LVL_CLK_SHIFT;
constexpr unsigned int LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned int LVL_BITS = 6;
constexpr unsigned int LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned int LVL_MASK = LVL_SIZE - 1;
constexpr unsigned int LVL_DEPTH = 8;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

constexpr unsigned int lvl_shift(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned int n) { return 1ul << lvl_shift(n); }
constexpr unsigned long lvl_start(unsigned int n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
constexpr unsigned int lvl_offs(unsigned int n) { return n * LVL_SIZE; }

constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1ul << 30) - 1;

static_assert(WHEEL_TIMEOUT_CUTOFF == 132120576 && WHEEL_TIMEOUT_MAX == 130023424);

constexpr unsigned int MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned int MOD_TIMER_REDUCE = 0x02;
constexpr unsigned int MOD_TIMER_NOTPENDING = 0x04;

struct timer_base {
	spinlock_word lock;
	struct timer_list *running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool next_expiry_recalc;
	bool timers_pending;
	unsigned long pending_map[WHEEL_SIZE / BITS_PER_LONG];
	struct timer_link *vectors[WHEEL_SIZE];
};

struct timer_base timer_bases[NR_CPUS];

struct timer_link *const POISON_NEXT = reinterpret_cast<struct timer_link *>(0x200);

unsigned int timer_get_idx(const struct timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }

void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	// Rounding up: a timer never runs before its expiry.
	expires = (expires >> lvl_shift(lvl)) + 1;
	*bucket_expiry = expires << lvl_shift(lvl);
	return lvl_offs(lvl) + (expires & LVL_MASK);
}

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
		if (delta < lvl_start(lvl + 1))
			return calc_index(expires, lvl, bucket_expiry);
	if (static_cast<long>(delta) < 0) {
		*bucket_expiry = clk;
		return clk & LVL_MASK;
	}
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

void link_add_head(struct timer_link *n, struct timer_link **head)
{
	struct timer_link *first = *head;

	n->next = first;
	if (first)
		first->pprev = &n->next;
	*head = n;
	n->pprev = head;
}

void link_del(struct timer_link *n)
{
	struct timer_link *next = n->next;
	struct timer_link **pprev = n->pprev;

	*pprev = next;
	if (next)
		next->pprev = pprev;
}

void detach_timer(struct timer_list *timer, bool clear_pending)
{
	link_del(&timer->entry);
	if (clear_pending)
		__atomic_store_n(&timer->entry.pprev, nullptr, __ATOMIC_RELAXED);
	timer->entry.next = POISON_NEXT;
}

int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	// The only entry of its bucket: the bucket becomes empty.
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx]) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	detach_timer(timer, clear_pending);
	return 1;
}

void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx, unsigned long bucket_expiry)
{
	link_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (time_before(bucket_expiry, base->next_expiry)) {
		base->next_expiry = bucket_expiry;
		base->timers_pending = true;
		base->next_expiry_recalc = false;
	}
}

void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);

	enqueue_timer(base, timer, idx, bucket_expiry);
}

void forward_timer_base(struct timer_base *base)
{
	unsigned long jnow = jiffies;

	if (time_before_eq(jnow, base->clk))
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = __atomic_load_n(&timer->flags, __ATOMIC_ACQUIRE);
		if (!(tf & TIMER_MIGRATING)) {
			struct timer_base *base = &timer_bases[tf & TIMER_CPUMASK];
			*flags = _raw_spin_lock_irqsave(&base->lock);
			if (__atomic_load_n(&timer->flags, __ATOMIC_RELAXED) == tf)
				return base;
			_raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags, bucket_expiry = 0;
	struct timer_base *base, *new_base;
	unsigned int idx = ~0u;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		// Same expiry, or a reduction that is none: nothing to do.
		if (timer->expires == expires)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && !time_before(expires, timer->expires))
			return 1;
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);
		// Same bucket: the timer stays where it is.
		if (timer_pending(timer) && idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	new_base = &timer_bases[smp_processor_id()];
	if (base != new_base && base->running_timer != timer) {
		// Never move a timer whose callback runs: a synchronous delete
		// relies on finding it on the wheel that runs it.
		timer->flags |= TIMER_MIGRATING;
		_raw_spin_unlock(&base->lock);
		base = new_base;
		_raw_spin_lock(&base->lock);
		__atomic_store_n(&timer->flags, (timer->flags & ~(TIMER_MIGRATING | TIMER_CPUMASK)) | base->cpu,
				 __ATOMIC_RELEASE);
		forward_timer_base(base);
	}

	timer->expires = expires;
	if (idx != ~0u && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);
out_unlock:
	_raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk, end = offset + LVL_SIZE;
	unsigned long pos = find_next_bit(base->pending_map, end, start);

	if (pos < end)
		return static_cast<int>(pos - start);
	pos = find_next_bit(base->pending_map, start, offset);
	return pos < start ? static_cast<int>(pos + LVL_SIZE - start) : -1;
}

void timer_recalc_next_expiry(struct timer_base *base)
{
	unsigned long clk = base->clk;
	unsigned long next = base->clk + NEXT_TIMER_MAX_DELTA;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++) {
		unsigned int lvl_clk = clk & LVL_CLK_MASK;
		int pos = next_pending_bucket(base, lvl_offs(lvl), clk & LVL_MASK);
		if (pos >= 0) {
			unsigned long tmp = (clk + static_cast<unsigned long>(pos)) << lvl_shift(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// Nothing of the levels above can come earlier once the
			// bucket found lies before this level's next carry.
			if (static_cast<unsigned int>(pos) <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk >>= LVL_CLK_SHIFT;
		clk += lvl_clk ? 1 : 0;
	}
	base->next_expiry = next;
	base->next_expiry_recalc = false;
	base->timers_pending = next != base->clk + NEXT_TIMER_MAX_DELTA;
}

unsigned int collect_expired_timers(struct timer_base *base, struct timer_link **heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	unsigned int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;
		if (__test_and_clear_bit(idx, base->pending_map)) {
			struct timer_link *first = base->vectors[idx];
			heads[levels] = first;
			if (first)
				first->pprev = &heads[levels];
			base->vectors[idx] = nullptr;
			levels++;
		}
		// A coarser level is due only when this one carries.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

// A callback must leave the preemption count as it found it (the reschedule
// flag aside); a leak is reported once and repaired.
void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *))
{
	const unsigned int count = preempt_count();

	fn(timer);
	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(fn), count,
			  preempt_count());
		preempt_count_set_word((preempt_count_word() & PREEMPT_NEED_RESCHED) | count);
	}
}

void expire_timers(struct timer_base *base, struct timer_link **head)
{
	while (*head) {
		struct timer_list *timer = container_of(*head, struct timer_list, entry);
		base->running_timer = timer;
		detach_timer(timer, true);
		void (*fn)(struct timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			_raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn);
			_raw_spin_lock(&base->lock);
		} else {
			_raw_spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn);
			_raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

void init_base(unsigned int cpu)
{
	struct timer_base *base = &timer_bases[cpu];

	spin_lock_init(&base->lock);
	base->cpu = cpu;
	base->clk = jiffies;
	base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
	base->timers_pending = false;
	base->next_expiry_recalc = false;
	base->running_timer = nullptr;
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;

	// Skew by processor so that not all processors' rounded timers fire
	// at the same tick.
	j += static_cast<unsigned long>(cpu) * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= static_cast<unsigned long>(cpu) * 3;
	return time_is_after_jiffies(j) ? j : original;
}
} // namespace

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), u32 flags, const char *name, void *key)
{
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	timer->flags = flags | smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, MOD_TIMER_REDUCE); }

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_global(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	unsigned long flags;

	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	struct timer_base *new_base = &timer_bases[cpu];
	struct timer_base *base = lock_timer_base(timer, &flags);
	if (!timer->function) {
		_raw_spin_unlock_irqrestore(&base->lock, flags);
		return;
	}
	if (base != new_base) {
		timer->flags |= TIMER_MIGRATING;
		_raw_spin_unlock(&base->lock);
		base = new_base;
		_raw_spin_lock(&base->lock);
		__atomic_store_n(&timer->flags, (timer->flags & ~(TIMER_MIGRATING | TIMER_CPUMASK)) | cpu,
				 __ATOMIC_RELEASE);
	}
	forward_timer_base(base);
	internal_add_timer(base, timer);
	_raw_spin_unlock_irqrestore(&base->lock, flags);
}

int timer_delete(struct timer_list *timer)
{
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer)) {
		struct timer_base *base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		_raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

namespace {
int try_to_del(struct timer_list *timer, bool shutdown)
{
	unsigned long flags;
	int ret = -1;
	struct timer_base *base = lock_timer_base(timer, &flags);

	if (base->running_timer != timer) {
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	_raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	// Waiting in hard-interrupt context for a callback that needs
	// interrupts would never end.
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
	do {
		ret = try_to_del(timer, shutdown);
		if (ret < 0)
			cpu_relax();
	} while (ret < 0);
	return ret;
}
} // namespace

int try_to_del_timer_sync(struct timer_list *timer) { return try_to_del(timer, false); }
int timer_delete_sync(struct timer_list *timer) { return delete_sync(timer, false); }
int timer_shutdown_sync(struct timer_list *timer) { return delete_sync(timer, true); }

int timer_shutdown(struct timer_list *timer)
{
	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);

	timer->function = nullptr;
	_raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, static_cast<int>(smp_processor_id())); }
unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, static_cast<int>(smp_processor_id()));
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, static_cast<int>(smp_processor_id())); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, static_cast<int>(smp_processor_id()));
}

void run_timer_softirq(void)
{
	struct timer_base *base = &timer_bases[smp_processor_id()];
	struct timer_link *heads[LVL_DEPTH];

	if (time_before(jiffies, base->next_expiry))
		return;
	_raw_spin_lock_irq(&base->lock);
	if (base->running_timer) {
		_raw_spin_unlock_irq(&base->lock);
		return;
	}
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		unsigned int levels = collect_expired_timers(base, heads);
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		base->clk++;
		timer_recalc_next_expiry(base);
		while (levels--)
			expire_timers(base, &heads[levels]);
	}
	_raw_spin_unlock_irq(&base->lock);
}

void update_process_times(int user_tick)
{
	account_process_tick(get_current(), user_tick);
	hrtimer_run_queues();
	if (time_after_eq(jiffies, __atomic_load_n(&timer_bases[smp_processor_id()].next_expiry, __ATOMIC_RELAXED)))
		raise_softirq(TIMER_SOFTIRQ);
	rcu_sched_clock_irq(user_tick);
	if (in_hardirq())
		irq_work_tick();
	sched_tick();
	run_posix_cpu_timers();
}

unsigned long timer_base_next_expiry(unsigned int cpu) { return timer_bases[cpu].next_expiry; }

int timers_prepare_cpu(unsigned int cpu)
{
	struct timer_base *base = &timer_bases[cpu];

	base->clk = jiffies;
	base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
	base->timers_pending = false;
	base->next_expiry_recalc = false;
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	struct timer_base *old_base = &timer_bases[cpu];
	struct timer_base *new_base = &timer_bases[smp_processor_id()];

	_raw_spin_lock_irq(&new_base->lock);
	_raw_spin_lock(&old_base->lock);
	forward_timer_base(new_base);
	WARN_ON_ONCE(old_base->running_timer);
	old_base->running_timer = nullptr;
	for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
		while (old_base->vectors[i]) {
			struct timer_list *timer = container_of(old_base->vectors[i], struct timer_list, entry);
			detach_timer(timer, false);
			timer->flags = (timer->flags & ~(TIMER_MIGRATING | TIMER_CPUMASK)) | new_base->cpu;
			internal_add_timer(new_base, timer);
		}
	}
	bitmap_zero(old_base->pending_map, WHEEL_SIZE);
	old_base->next_expiry = old_base->clk + NEXT_TIMER_MAX_DELTA;
	old_base->timers_pending = false;
	_raw_spin_unlock(&old_base->lock);
	_raw_spin_unlock_irq(&new_base->lock);
	return 0;
}

void init_timers(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		init_base(cpu);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
