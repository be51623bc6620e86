// The clocksource registry: conversion factors, the list sorted by rating,
// the choice of the clocksource timekeeping uses and the administrator's
// override of that choice.
#define MODULE_PARAM_PREFIX "clocksource."
#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/math.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/system_state.h>
#include <kavro/tick.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>
#include <x86/page.h>

#include "tk_internal.h"

namespace {
constexpr u32 NSEC_PER_SEC_U = 1000000000;
constexpr u32 WATCHDOG_MAX_SKEW = 100000; // ns of read-back skew
constexpr u32 UNCERTAINTY_DEFAULT = NSEC_PER_SEC_U / 32;
constexpr size_t CS_NAME_LEN = 32;

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
struct clocksource *curr_clocksource;
struct clocksource *suspend_clocksource;
char override_name[CS_NAME_LEN];
bool finished_booting;

// The watchdog: clocksources that must be verified are compared against a
// trusted one every half second.
constexpr unsigned long WATCHDOG_INTERVAL = HZ / 2;
constexpr s64 WATCHDOG_MAX_INTERVAL_NS = 2LL * NSEC_PER_SEC_U * WATCHDOG_INTERVAL / HZ;
constexpr unsigned long WATCHDOG_SKIP_WAIT = 300 * HZ;

LIST_HEAD(watchdog_list);
struct clocksource *watchdog;
struct timer_list watchdog_timer;
bool watchdog_running;
int watchdog_reset_pending;
s64 watchdog_max_interval;
DEFINE_SPINLOCK(watchdog_lock);
struct work_item watchdog_work;
bool watchdog_work_ready;

int verify_n_cpus = 8;
struct cpumask cpus_chosen, cpus_ahead, cpus_behind;
u64 csnow_mid;

void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;

	// After every entry rated at least as high: equal ratings keep their
	// order of registration.
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *tmp = list_entry(p, struct clocksource, list);
		if (tmp->rating < cs->rating)
			break;
		entry = p;
	}
	list_add(&cs->list, entry);
}

// Registered: linked into the list (a removed one is left self-linked).
bool is_registered(const struct clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }

bool on_list(struct clocksource *cs)
{
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next)
		if (p == &cs->list)
			return true;
	return false;
}

struct clocksource *find_best(bool oneshot, bool skipcur)
{
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

void select_locked(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();

	if (!finished_booting || list_empty(&clocksource_list))
		return;
	struct clocksource *best = find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
			struct clocksource *cs = list_entry(p, struct clocksource, list);
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

void select_suspend(struct clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}


void clocksource_watchdog_work(struct work_item *work);

// Queues the re-rating of unstable clocksources (process context).
void queue_rerating(void)
{
	if (!watchdog_work_ready) {
		INIT_WORK(&watchdog_work, clocksource_watchdog_work);
		watchdog_work_ready = true;
	}
	queue_work_on(WORK_CPU_ANY, system_percpu_wq, &watchdog_work);
}

void reset_watchdog_seen(void)
{
	for (struct list_head *p = watchdog_list.next; p != &watchdog_list; p = p->next)
		list_entry(p, struct clocksource, wd_list)->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

// Watchdog lock held.
void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	// Not registered: nothing else refers to it.
	if (!is_registered(cs)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		queue_rerating();
}

unsigned int first_online_cpu(void)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	return cpu < nr_cpu_ids ? cpu : 0;
}

void clocksource_watchdog(struct timer_list *unused);

// Watchdog lock held.
void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, static_cast<int>(first_online_cpu()));
	watchdog_running = true;
}

void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = false;
}

void clocksource_select_watchdog(bool fallback)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	struct clocksource *old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		reset_watchdog_seen();
	clocksource_start_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

enum class wd_read_status { valid, unstable, skip };

wd_read_status cs_watchdog_read(struct clocksource *cs, u64 *csnow, u64 *wdnow)
{
	unsigned int nretries = static_cast<unsigned int>(ilog2(num_online_cpus() ? num_online_cpus() : 1)) / 2 + 1;
	s64 wd_delay = 0, wd_seq_delay = 0;
	u32 margin = watchdog->uncertainty_ns;

	for (unsigned int nretry = 0; nretry <= nretries; nretry++) {
		unsigned long flags;
		local_irq_save(flags);
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		u64 wd_end = watchdog->read(watchdog);
		u64 wd_end2 = watchdog->read(watchdog);
		local_irq_restore(flags);

		wd_delay = static_cast<s64>(clocksource_delta_to_ns(watchdog, *wdnow, wd_end));
		if (wd_delay <= static_cast<s64>(margin) + cs->uncertainty_ns) {
			if (nretry > 1 && nretry >= nretries)
				pr_warn("clocksource: timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, nretry);
			return wd_read_status::valid;
		}
		// Two back-to-back reads of the watchdog that far apart: the
		// machine is too busy (or an emulator is descheduled) to judge.
		wd_seq_delay = static_cast<s64>(clocksource_delta_to_ns(watchdog, wd_end, wd_end2));
		if (wd_seq_delay > static_cast<s64>(margin)) {
			pr_info("clocksource: timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n",
				smp_processor_id(), watchdog->name, wd_seq_delay);
			pr_info("clocksource: wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n", cs->name,
				wd_delay);
			return wd_read_status::skip;
		}
	}
	pr_warn("clocksource: timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		smp_processor_id(), cs->name, wd_delay, static_cast<long>(WATCHDOG_MAX_SKEW), wd_seq_delay, nretries,
		cs->name);
	return wd_read_status::unstable;
}

void clocksource_watchdog(struct timer_list *unused)
{
	unsigned long extra_wait = 0;

	spin_lock(&watchdog_lock);
	if (!watchdog_running)
		goto out;
	{
		int reset_pending = __atomic_load_n(&watchdog_reset_pending, __ATOMIC_RELAXED);
		for (struct list_head *p = watchdog_list.next; p != &watchdog_list; p = p->next) {
			struct clocksource *cs = list_entry(p, struct clocksource, wd_list);
			u64 csnow, wdnow;

			if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
				if (finished_booting)
					queue_rerating();
				continue;
			}
			wd_read_status st = cs_watchdog_read(cs, &csnow, &wdnow);
			if (st == wd_read_status::skip) {
				reset_watchdog_seen();
				extra_wait = WATCHDOG_SKIP_WAIT;
				break;
			}
			if (st == wd_read_status::unstable) {
				__clocksource_unstable(cs);
				continue;
			}
			if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) ||
			    __atomic_load_n(&watchdog_reset_pending, __ATOMIC_RELAXED)) {
				cs->flags |= CLOCK_SOURCE_WATCHDOG;
				cs->wd_last = wdnow;
				cs->cs_last = csnow;
				continue;
			}
			s64 wd_nsec = static_cast<s64>(clocksource_delta_to_ns(watchdog, cs->wd_last, wdnow));
			s64 cs_nsec = static_cast<s64>(clocksource_delta_to_ns(cs, cs->cs_last, csnow));
			u64 wd_last = cs->wd_last, cs_last = cs->cs_last;
			cs->cs_last = csnow;
			cs->wd_last = wdnow;
			if (__atomic_load_n(&watchdog_reset_pending, __ATOMIC_RELAXED))
				continue;

			s64 interval = cs_nsec > wd_nsec ? cs_nsec : wd_nsec;
			if (interval > WATCHDOG_MAX_INTERVAL_NS) {
				if (system_state > SYSTEM_SCHEDULING && interval > 2 * watchdog_max_interval) {
					watchdog_max_interval = interval;
					pr_warn("clocksource: Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
						cs_nsec, wd_nsec);
				}
				watchdog_timer.expires = jiffies;
				continue;
			}

			s64 skew = cs_nsec - wd_nsec;
			u64 md = static_cast<u64>(cs->uncertainty_ns) + watchdog->uncertainty_ns;
			if (static_cast<u64>(skew < 0 ? -skew : skew) > md) {
				pr_warn("clocksource: timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
					smp_processor_id(), cs->name);
				pr_warn("clocksource:                       '%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n",
					watchdog->name, wd_nsec, wdnow, wd_last, watchdog->mask);
				pr_warn("clocksource:                       '%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n",
					cs->name, cs_nsec, csnow, cs_last, cs->mask);
				pr_warn("clocksource:                       Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of %lld ns (%lld ms)\n",
					cs->name, skew, skew / 1000000, watchdog->name, wd_nsec, wd_nsec / 1000000);
				if (curr_clocksource == cs)
					pr_warn("clocksource:                       '%s' is current clocksource.\n", cs->name);
				else if (curr_clocksource)
					pr_warn("clocksource:                       '%s' (not '%s') is current clocksource.\n",
						curr_clocksource->name, cs->name);
				else
					pr_warn("clocksource:                       No current clocksource.\n");
				__clocksource_unstable(cs);
				continue;
			}

			if (cs == curr_clocksource && cs->tick_stable)
				cs->tick_stable(cs);

			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
			    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				if (finished_booting) {
					if (cs != curr_clocksource) {
						cs->flags |= CLOCK_SOURCE_RESELECT;
						queue_rerating();
					} else {
						tick_clock_notify();
					}
				}
			}
		}
		if (reset_pending)
			__atomic_sub_fetch(&watchdog_reset_pending, 1, __ATOMIC_RELAXED);
	}
	if (!timer_pending(&watchdog_timer)) {
		unsigned int next_cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
		if (next_cpu >= nr_cpu_ids)
			next_cpu = first_online_cpu();
		watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
		add_timer_on(&watchdog_timer, static_cast<int>(next_cpu));
	}
out:
	spin_unlock(&watchdog_lock);
}

// Clocksource mutex held: takes unstable clocksources off the watch list
// and sorts them last; true when a new selection is due.
bool __clocksource_watchdog_kthread(void)
{
	bool select = false;
	unsigned long flags;

	if (curr_clocksource && (curr_clocksource->flags & CLOCK_SOURCE_UNSTABLE) &&
	    (curr_clocksource->flags & CLOCK_SOURCE_VERIFY_PERCPU))
		clocksource_verify_percpu(curr_clocksource);

	spin_lock_irqsave(&watchdog_lock, flags);
	for (struct list_head *p = watchdog_list.next, *n = p->next; p != &watchdog_list; p = n, n = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, wd_list);
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			list_del_init(&cs->wd_list);
			list_del(&cs->list);
			cs->rating = 0;
			clocksource_enqueue(cs);
			select = true;
		}
		if (cs->flags & CLOCK_SOURCE_RESELECT) {
			cs->flags &= ~CLOCK_SOURCE_RESELECT;
			select = true;
		}
	}
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
	return select;
}

int clocksource_watchdog_kthread(void *data)
{
	mutex_lock(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_watchdog_work(struct work_item *work)
{
	// The re-rating may sleep on the clocksource mutex and switch
	// timekeeping: it runs in a thread of its own. Without one it waits
	// for the next watchdog pass to queue it again.
	struct task_struct *t = kthread_create(clocksource_watchdog_kthread, nullptr, "kwatchdog");
	if (!IS_ERR(t))
		wake_up_process(t);
}

void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	} else if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) {
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	if (cs == watchdog || !(cs->flags & CLOCK_SOURCE_MUST_VERIFY))
		return;
	if (!list_empty(&cs->wd_list) && cs->wd_list.next) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

void select_suspend_fallback(bool fallback)
{
	struct clocksource *old = suspend_clocksource;
	if (fallback)
		suspend_clocksource = nullptr;
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *c = list_entry(p, struct clocksource, list);
		if (fallback && c == old)
			continue;
		select_suspend(c);
	}
}

// Clocksource mutex held.
int clocksource_unbind(struct clocksource *cs)
{
	unsigned long flags;

	if (cs == watchdog) {
		clocksource_select_watchdog(true);
		if (cs == watchdog)
			return -16;
	}
	if (cs == curr_clocksource) {
		select_locked(true);
		if (cs == curr_clocksource)
			return -16;
	}
	if (cs == suspend_clocksource)
		select_suspend_fallback(true);

	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	spin_unlock_irqrestore(&watchdog_lock, flags);
	return 0;
}

int __init boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}

int __init boot_override_clock(char *str)
{
	if (str && !strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource(const_cast<char *>("acpi_pm"));
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
} // namespace

// How many other processors the cross-processor check reads the counter on:
// 0 none, negative (or at least the online count) all.
module_param(verify_n_cpus, int, 0644);

// Read by the boot pass of the command line, before the first selection.
__setup("clocksource=", boot_override_clocksource);
__setup("clock=", boot_override_clock);

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// Keep mult small enough that maxsec seconds of cycles fit 64 bits.
	tmp = (static_cast<u64>(maxsec) * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	// The largest shift whose multiplier still fits the accumulator.
	for (sft = 32; sft > 0; sft--) {
		tmp = static_cast<u64>(to) << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 mult_adjust_limit, u64 mask, u64 *max_cyc)
{
	u64 max_cycles = ~0ULL / (static_cast<u64>(mult) + mult_adjust_limit);

	if (max_cycles > mask)
		max_cycles = mask;
	// The product (max_cycles x (mult - mult_adjust_limit)) may need more than 64 bits.
	u64 max_nsecs = mul_u64_u32_add_u64_shr(max_cycles, mult - mult_adjust_limit, 0, shift);
	if (max_cyc)
		*max_cyc = max_cycles;
	return max_nsecs >> 1; // a 50 % safety margin
}

u64 clocksource_delta_to_ns(const struct clocksource *cs, u64 last, u64 now)
{
	u64 delta = (now - last) & cs->mask;

	if (delta > cs->max_delta)
		return 0;
	if (delta < cs->max_cycles)
		return (delta * cs->mult) >> cs->shift;
	return mul_u64_u32_add_u64_shr(delta, cs->mult, 0, cs->shift);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		u64 sec = cs->mask;
		sec /= freq;
		sec /= scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xffffffffULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC_U / scale,
				       static_cast<u32>(sec * scale));
	}

	if (freq && !cs->uncertainty_ns) {
		u64 margin = NSEC_PER_SEC_U / (static_cast<u64>(scale) * freq);
		cs->uncertainty_ns = static_cast<u32>(margin);
		if (cs->uncertainty_ns < 2 * WATCHDOG_MAX_SKEW)
			cs->uncertainty_ns = 2 * WATCHDOG_MAX_SKEW;
	} else if (!cs->uncertainty_ns) {
		cs->uncertainty_ns = UNCERTAINTY_DEFAULT;
	}
	WARN_ON_ONCE(cs->uncertainty_ns < 2 * WATCHDOG_MAX_SKEW);

	cs->mult_adjust_limit = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
	auto overflows = [](const struct clocksource *c) {
		return static_cast<u64>(c->mult) + c->mult_adjust_limit > 0xffffffffULL || c->mult < c->mult_adjust_limit;
	};
	while (freq && overflows(cs)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->mult_adjust_limit = static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
	}
	WARN_ONCE(overflows(cs), "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->mult_adjust_limit, cs->mask, &cs->max_cycles);
	cs->max_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);

	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask,
		cs->max_cycles, static_cast<long long>(cs->max_idle_ns));
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (WARN_ON_ONCE(static_cast<unsigned>(cs->id) >= CSID_MAX))
		cs->id = 0;
	if (static_cast<unsigned>(cs->vdso_mode) >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, cs->vdso_mode);
		cs->vdso_mode = 0;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	select_locked(false);
	clocksource_select_watchdog(false);
	select_suspend(cs);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	select_locked(false);
	mutex_unlock(&clocksource_mutex);
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (on_list(cs))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		// A registered clocksource nobody watches joins the watch list,
		// so that the re-rating finds it.
		if (is_registered(cs) && (!cs->wd_list.next || list_empty(&cs->wd_list)))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_touch_watchdog(void) { __atomic_add_fetch(&watchdog_reset_pending, 1, __ATOMIC_RELAXED); }

void clocksource_verify_percpu(struct clocksource *cs)
{
	s64 cs_nsec_max = 0, cs_nsec_min = S64_MAX;
	int n = __atomic_load_n(&verify_n_cpus, __ATOMIC_RELAXED);

	if (!n)
		return;
	cpumask_clear(&cpus_ahead);
	cpumask_clear(&cpus_behind);
	// No preemption in the kernel: this processor stays the same while
	// hot-plug is held off.
	cpus_read_lock();
	// Choose the processors to compare against.
	cpumask_clear(&cpus_chosen);
	unsigned int testcpu = smp_processor_id();
	if (n < 0 || static_cast<unsigned int>(n) >= num_online_cpus()) {
		cpumask_copy(&cpus_chosen, cpu_online_mask);
	} else {
		unsigned int cpu = cpumask_first(cpu_online_mask);
		if (cpu == testcpu)
			cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu < nr_cpu_ids)
			cpumask_set_cpu(cpu, &cpus_chosen);
		for (int i = 1; i < n; i++) {
			cpu = cpumask_next(static_cast<int>(get_random_u32_below(nr_cpu_ids)) - 1, cpu_online_mask);
			if (cpu >= nr_cpu_ids)
				cpu = cpumask_first(cpu_online_mask);
			if (cpu < nr_cpu_ids)
				cpumask_set_cpu(cpu, &cpus_chosen);
		}
	}
	cpumask_clear_cpu(testcpu, &cpus_chosen);
	if (cpumask_empty(&cpus_chosen)) {
		cpus_read_unlock();
		pr_warn("clocksource: Not enough CPUs to check clocksource '%s'.\n", cs->name);
		return;
	}
	pr_info("clocksource: Checking clocksource %s synchronization from CPU %d to CPUs %*pbl.\n", cs->name, testcpu,
		nr_cpu_ids, cpumask_bits(&cpus_chosen));
	unsigned int cpu;
	for_each_cpu(cpu, &cpus_chosen) {
		u64 csnow_begin = cs->read(cs);
		smp_call_function_single(static_cast<int>(cpu), [](void *info) {
			struct clocksource *c = static_cast<struct clocksource *>(info);
			csnow_mid = c->read(c);
		}, cs, 1);
		u64 csnow_end = cs->read(cs);
		s64 delta = static_cast<s64>((csnow_mid - csnow_begin) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_behind);
		delta = static_cast<s64>((csnow_end - csnow_mid) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_ahead);
		s64 cs_nsec = static_cast<s64>(clocksource_delta_to_ns(cs, csnow_begin, csnow_end));
		if (cs_nsec > cs_nsec_max)
			cs_nsec_max = cs_nsec;
		if (cs_nsec < cs_nsec_min)
			cs_nsec_min = cs_nsec;
	}
	cpus_read_unlock();
	if (!cpumask_empty(&cpus_ahead))
		pr_warn("clocksource:         CPUs %*pbl ahead of CPU %d for clocksource %s.\n",
			nr_cpu_ids, cpumask_bits(&cpus_ahead), testcpu, cs->name);
	if (!cpumask_empty(&cpus_behind))
		pr_warn("clocksource:         CPUs %*pbl behind CPU %d for clocksource %s.\n",
			nr_cpu_ids, cpumask_bits(&cpus_behind), testcpu, cs->name);
	if (!cpumask_empty(&cpus_ahead) || !cpumask_empty(&cpus_behind))
		pr_warn("clocksource:         CPU %d check durations %lldns - %lldns for clocksource %s.\n", testcpu,
			cs_nsec_min, cs_nsec_max, cs->name);
}

void clocksource_suspend(void)
{
	for (struct list_head *p = clocksource_list.prev; p != &clocksource_list; p = p->prev) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		if (cs->suspend)
			cs->suspend(cs);
	}
}

void clocksource_resume(void)
{
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		if (cs->resume)
			cs->resume(cs);
	}
	clocksource_touch_watchdog();
}

namespace {
u64 suspend_start;
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (cs == suspend_clocksource) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	if (cs == suspend_clocksource)
		now = cycle_now;
	else
		now = suspend_clocksource->read(suspend_clocksource);
	if (now > suspend_start)
		nsec = clocksource_delta_to_ns(suspend_clocksource, suspend_start, now);
	if (cs != suspend_clocksource && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

int clocksource_done_booting(void)
{
	// The default clock registers itself on first use: outside the mutex.
	struct clocksource *def = clocksource_default_clock();

	mutex_lock(&clocksource_mutex);
	curr_clocksource = def;
	finished_booting = true;
	__clocksource_watchdog_kthread();
	select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

const char *clocksource_current_name(void) { return curr_clocksource ? curr_clocksource->name : ""; }

namespace {
// A name written to one of the files: 1 to 31 bytes, one trailing newline
// dropped. Returns its length or -22.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	if (!cnt || cnt >= CS_NAME_LEN)
		return -22;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return static_cast<ssize_t>(cnt);
}
} // namespace

int clocksource_set_override(const char *name, size_t len)
{
	ssize_t ret = current_clocksource_store(name, len);
	return ret < 0 ? static_cast<int>(ret) : 0;
}

ssize_t current_clocksource_show(char *buf)
{
	mutex_lock(&clocksource_mutex);
	ssize_t count = snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
	mutex_unlock(&clocksource_mutex);
	return count;
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	mutex_lock(&clocksource_mutex);
	ssize_t ret = sysfs_get_uname(buf, override_name, count);
	if (ret >= 0)
		select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return ret < 0 ? ret : static_cast<ssize_t>(count);
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);

	if (ret < 0)
		return ret;
	ret = -19;
	mutex_lock(&clocksource_mutex);
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		if (strcmp(cs->name, name))
			continue;
		ret = clocksource_unbind(cs);
		break;
	}
	mutex_unlock(&clocksource_mutex);
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t available_clocksource_show(char *buf)
{
	size_t count = 0;
	bool oneshot = tick_oneshot_mode_active();

	mutex_lock(&clocksource_mutex);
	for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
		struct clocksource *cs = list_entry(p, struct clocksource, list);
		// In one-shot mode only those that can drive it are offered.
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		// One byte stays free for the newline; scnprintf never fills
		// its buffer, so count stays below PAGE_SIZE - 1.
		count += static_cast<size_t>(scnprintf(buf + count, PAGE_SIZE - 1 - count, "%s ", cs->name));
	}
	mutex_unlock(&clocksource_mutex);
	count += static_cast<size_t>(scnprintf(buf + count, PAGE_SIZE - count, "\n"));
	return static_cast<ssize_t>(count);
}

namespace {
const struct clocksource_sysfs_attr clocksource_attrs[] = {
	{"current_clocksource", 0644, current_clocksource_show, current_clocksource_store},
	{"unbind_clocksource", 0200, nullptr, unbind_clocksource_store},
	{"available_clocksource", 0444, available_clocksource_show, nullptr},
};

int __init init_clocksource_sysfs(void)
{
	return clocksource_sysfs_register(clocksource_attrs, sizeof(clocksource_attrs) / sizeof(clocksource_attrs[0]));
}
} // namespace

device_initcall(init_clocksource_sysfs);
