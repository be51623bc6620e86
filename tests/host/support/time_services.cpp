// Host layer for the time tests: a modelled timekeeper.
#include <kavro/clocksource.h>
#include <kavro/string.h>
#include <kavro/jiffies.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/timerfd.h>
#include <kavro/workqueue.h>

#include "hashq_services.h"
#include "irq_services.h"
#include "time_services.h"

struct host_timekeeping host_tk = {nullptr, 0, false, 0, 0, 0, 0, 0};

// The device the legacy timer interrupt drives; the platform tests set it.
struct clockevent_device *global_clock_event;

void host_advance_jiffies(unsigned long ticks)
{
	jiffies_64 += ticks;
	jiffies = jiffies + ticks;
}

void do_timer(unsigned long ticks) { host_advance_jiffies(ticks); }

void update_wall_time(void) { host_tk.wall_updates++; }

// No timer descriptors on the host.
void timerfd_clock_was_set(void) {}

bool timekeeping_valid_for_hres(void) { return host_tk.valid_for_hres; }

int timekeeping_notify(struct clocksource *cs)
{
	if (host_tk.refuse)
		return -1;
	host_tk.current = cs;
	return 0;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	ktime_t now = ktime_get();

	switch (offs) {
	case TK_OFFS_REAL: return now + host_tk.offs_real;
	case TK_OFFS_BOOT: return now + host_tk.offs_boot;
	case TK_OFFS_TAI: return now + host_tk.offs_tai;
	default: return now;
	}
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	if (*cwsseq != host_tk.clock_set_seq) {
		*cwsseq = host_tk.clock_set_seq;
		*offs_real = host_tk.offs_real;
		*offs_boot = host_tk.offs_boot;
		*offs_tai = host_tk.offs_tai;
	}
	return ktime_get();
}

void host_run_clocksource_rerating()
{
	int first = host::irq::kthread_count();
	host::run_pending_work();
	for (int i = first; i < host::irq::kthread_count(); i++) {
		const auto *k = host::irq::kthread_at(i);
		if (!strcmp(k->name, "kwatchdog"))
			k->fn(k->data);
	}
}

// The real-time clock of the model: monotonic time plus the real offset.
__weak void ktime_get_real_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get() + host_tk.offs_real); }

// The host work queue ignores which queue an item goes on.
__weak struct workqueue_struct *system_freezable_power_efficient_wq;
