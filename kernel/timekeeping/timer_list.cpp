// The timer list (SysRq): every processor's hrtimer bases with their queued
// timers and statistics, its tick state, and the tick devices, written to
// the kernel log.
#include <kavro/clockchips.h>
#include <kavro/cpumask.h>
#include <kavro/hrtimer.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/tick.h>
#include <kavro/timekeeping.h>

namespace {
using ull = unsigned long long;
using ll = long long;

// Copies the n-th queued timer of a base under its processor's lock, taken
// anew for every entry so the lock is never held while printing; false when
// there are not that many.
bool nth_timer(struct hrtimer_clock_base *base, int n, struct hrtimer *copy, struct hrtimer **addr)
{
	unsigned long flags = _raw_spin_lock_irqsave(&base->cpu_base->lock);
	struct timerqueue_entry *node = timerqueue_getnext(&base->active);

	for (int i = 0; node && i < n; i++)
		node = timerqueue_iterate_next(node);
	if (node) {
		*addr = container_of(node, struct hrtimer, node);
		*copy = **addr;
	}
	_raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return node;
}

void print_base(struct hrtimer_clock_base *base, ktime_t now)
{
	printk("  .base:       %p\n", base);
	printk("  .index:      %d\n", base->index);
	printk("  .resolution: %u nsecs\n", hrtimer_resolution);
	printk("  .get_time:   %ps\n", reinterpret_cast<void *>(base->get_time));
	printk("  .offset:     %Lu nsecs\n", static_cast<ull>(base->offset));
	printk("active timers:\n");
	struct hrtimer t, *addr;
	for (int n = 0; nth_timer(base, n, &t, &addr); n++) {
		printk(" #%d: <%p>, %ps, S:%02x\n", n, addr, reinterpret_cast<void *>(t.function), t.state);
		ktime_t soft = hrtimer_get_softexpires(&t), hard = hrtimer_get_expires(&t);
		printk(" # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", static_cast<ull>(soft),
		       static_cast<ull>(hard), static_cast<ll>(soft - (now + base->offset)),
		       static_cast<ll>(hard - (now + base->offset)));
	}
}

void print_ns(const char *name, ktime_t v) { printk("  .%-15s: %Lu nsecs\n", name, static_cast<ull>(v)); }
void print_val(const char *name, ull v) { printk("  .%-15s: %Lu\n", name, v); }
void print_flag(const char *name, bool v) { printk("  .%-15s: %d\n", name, v ? 1 : 0); }

void print_cpu(unsigned int cpu, ktime_t now)
{
	struct hrtimer_cpu_base *cb = hrtimer_cpu_base_of(cpu);

	printk("cpu: %d\n", cpu);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		printk(" clock %d:\n", i);
		print_base(&cb->clock_base[i], now);
	}
	print_ns("expires_next", cb->expires_next);
	print_val("hres_active", cb->hres_active);
	print_val("nr_events", cb->nr_events);
	print_val("nr_retries", cb->nr_retries);
	print_val("nr_hangs", cb->nr_hangs);
	print_ns("max_hang_time", cb->max_hang_time);

	// The tick never stops here: the idle statistics stay zero.
	struct tick_sched_report ts;
	tick_get_sched_report(cpu, &ts);
	print_flag("nohz", ts.nohz);
	print_flag("highres", ts.highres);
	print_ns("last_tick", ts.last_tick);
	print_flag("tick_stopped", ts.tick_stopped);
	print_val("idle_jiffies", 0);
	print_val("idle_calls", 0);
	print_val("idle_sleeps", 0);
	static const char *const idle_times[] = {"idle_entrytime", "idle_waketime", "idle_exittime", "idle_sleeptime",
						 "iowait_sleeptime"};
	for (const char *name : idle_times)
		print_ns(name, 0);
	print_val("last_jiffies", ts.last_jiffies);
	print_val("next_timer", 0);
	print_ns("idle_expires", 0);
	printk("jiffies: %Lu\n", static_cast<ull>(get_jiffies_64()));
	printk("\n");
}

void print_tickdevice(struct tick_device *td, int cpu)
{
	struct clockevent_device *dev = td->evtdev;

	printk("Tick Device: mode:     %d\n", td->mode);
	if (cpu < 0)
		printk("Broadcast device\n");
	else
		printk("Per CPU device: %d\n", cpu);
	if (!dev) {
		printk("Clock Event Device: <NULL>\n");
		return;
	}
	printk("Clock Event Device: %s\n", dev->name);
	printk(" max_delta_ns:   %llu\n", static_cast<ull>(dev->max_delta_ns));
	printk(" min_delta_ns:   %llu\n", static_cast<ull>(dev->min_delta_ns));
	printk(" mult:           %u\n", dev->mult);
	printk(" shift:          %u\n", dev->shift);
	printk(" mode:           %d\n", clockevent_get_state(dev));
	printk(" next_event:     %Ld nsecs\n", static_cast<ll>(dev->next_event));
	printk(" set_next_event: %ps\n", reinterpret_cast<void *>(dev->set_next_event));
	const struct {
		const char *fmt;
		int (*op)(struct clockevent_device *);
	} ops[] = {
		{" shutdown:       %ps\n", dev->set_state_shutdown},
		{" periodic:       %ps\n", dev->set_state_periodic},
		{" oneshot:        %ps\n", dev->set_state_oneshot},
		{" oneshot stopped: %ps\n", dev->set_oneshot_stopped},
		{" resume:         %ps\n", dev->tick_resume},
	};
	for (const auto &o : ops)
		if (o.op)
			printk(o.fmt, reinterpret_cast<void *>(o.op));
	printk(" event_handler:  %ps\n", reinterpret_cast<void *>(dev->event_handler));
	printk("\n");
	printk(" retries:        %lu\n", dev->retries);
	// No processor has a separate wake-up device.
	if (cpu >= 0)
		printk("Wakeup Device: %s\n", "<NULL>");
	printk("\n");
}
} // namespace

void sysrq_timer_list_show(void)
{
	ktime_t now = ktime_get();

	printk("Timer List Version: v0.10\n");
	printk("HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	printk("now at %Ld nsecs\n", static_cast<ll>(now));
	printk("\n");
	unsigned int cpu;
	for_each_online_cpu(cpu)
		print_cpu(cpu, now);

	print_tickdevice(tick_get_broadcast_device(), -1);
	printk("tick_broadcast_mask: %*pb\n", nr_cpu_ids, cpumask_bits(tick_get_broadcast_mask()));
	printk("tick_broadcast_oneshot_mask: %*pb\n", nr_cpu_ids, cpumask_bits(tick_get_broadcast_oneshot_mask()));
	printk("\n");
	for_each_online_cpu(cpu)
		print_tickdevice(tick_get_device(static_cast<int>(cpu)), static_cast<int>(cpu));
}
