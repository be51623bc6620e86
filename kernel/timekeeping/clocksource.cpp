// The clocksource registry: conversion factors, the list sorted by rating,
// the choice of the clocksource timekeeping uses and the administrator's
// override of that choice.
#include <kavro/bug.h>
#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/tick.h>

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

// Early parameters: start-up takes no later ones yet, and the choice must
// be known before the first selection.
early_param("clocksource", boot_override_clocksource);
early_param("clock", boot_override_clock);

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
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	else if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	select_locked(false);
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
	if (!on_list(cs))
		goto out;
	if (cs == curr_clocksource) {
		select_locked(true);
		if (cs == curr_clocksource) {
			ret = -16;
			goto out;
		}
	}
	if (cs == suspend_clocksource) {
		suspend_clocksource = nullptr;
		for (struct list_head *p = clocksource_list.next; p != &clocksource_list; p = p->next) {
			struct clocksource *c = list_entry(p, struct clocksource, list);
			if (c != cs)
				select_suspend(c);
		}
	}
	list_del_init(&cs->list);
out:
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	mutex_lock(&clocksource_mutex);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
		cs->flags |= CLOCK_SOURCE_UNSTABLE;
		if (cs->mark_unstable)
			cs->mark_unstable(cs);
		// Re-rate it to 0 and sort it last, then choose again.
		if (on_list(cs)) {
			list_del(&cs->list);
			cs->rating = 0;
			clocksource_enqueue(cs);
			select_locked(false);
		} else {
			cs->rating = 0;
		}
	}
	mutex_unlock(&clocksource_mutex);
}

void clocksource_touch_watchdog(void) {}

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
}

int clocksource_done_booting(void)
{
	// The default clock registers itself on first use: outside the mutex.
	struct clocksource *def = clocksource_default_clock();

	mutex_lock(&clocksource_mutex);
	curr_clocksource = def;
	finished_booting = true;
	select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

const char *clocksource_current_name(void) { return curr_clocksource ? curr_clocksource->name : ""; }

int clocksource_set_override(const char *name, size_t len)
{
	if (!len || len >= CS_NAME_LEN)
		return -22;
	if (name[len - 1] == '\n')
		len--;
	mutex_lock(&clocksource_mutex);
	memcpy(override_name, name, len);
	override_name[len] = 0;
	select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
