// Queueing work items: where delayed items' timers are armed, the CPU an
// item goes to, active limits of unbound queues and how changing them lets
// waiting items in, and the synchronous helpers built on queueing.
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>
#include <kavro/workqueue_internal.h>
#include "work_items.h"

namespace {
bool log_has(const char *text) { return strstr(ktest_log::captured, text) != nullptr; }

// A possible CPU other than this one; it need not be online.
int other_cpu() { return (static_cast<int>(smp_processor_id()) + 1) % NR_CPUS; }

// Whether an item is on the ready list of cpu's pool (a CPU outside
// 0..NR_CPUS-1: the unbound pool).
bool ready_on(int cpu, bool highpri)
{
	struct wq_pool_counts c;
	wq_pool_counts_of(cpu, highpri, &c);
	return c.ready;
}

int runs;
void count_run(struct work_item *) { runs++; }
} // namespace

// A delayed item for a given CPU has its timer on that CPU, pinned there;
// one for no CPU has a global timer, even after a pinned arming.
KTEST(wq_queueing, delayed_item_timer_goes_where_the_item_will_run)
{
	quiet_legacy_pic();
	struct delayed_work_item d;
	INIT_DELAYED_WORK(&d, count_run);
	runs = 0;
	const int target = other_cpu();
	KEXPECT_TRUE(queue_delayed_work_on(target, system_percpu_wq, &d, 1000));
	KEXPECT_EQ(d.timer.flags & TIMER_CPUMASK, static_cast<u32>(target));
	KEXPECT_TRUE(d.timer.flags & TIMER_PINNED);
	KEXPECT_TRUE(cancel_delayed_work_sync(&d));

	KEXPECT_TRUE(queue_delayed_work(system_percpu_wq, &d, 1000));
	KEXPECT_FALSE(d.timer.flags & TIMER_PINNED);
	// Re-arming for a CPU moves the timer there.
	KEXPECT_TRUE(mod_delayed_work_on(target, system_percpu_wq, &d, 1000));
	KEXPECT_EQ(d.timer.flags & TIMER_CPUMASK, static_cast<u32>(target));
	KEXPECT_TRUE(d.timer.flags & TIMER_PINNED);
	KEXPECT_TRUE(cancel_delayed_work_sync(&d));
	// And this CPU's timer fires and runs the item.
	const int self = static_cast<int>(smp_processor_id());
	KEXPECT_TRUE(queue_delayed_work_on(self, system_percpu_wq, &d, 2));
	KEXPECT_EQ(d.timer.flags & TIMER_CPUMASK, static_cast<u32>(self));
	KEXPECT_TRUE(wait_until([] { return runs == 1; }));
	flush_workqueue(system_percpu_wq);
	KEXPECT_EQ(runs, 1);
}

// Node 0 means this CPU; another node means no preference, which a
// per-CPU queue also takes as this CPU, never the CPU of that number. A
// per-CPU queue is not what the call is for: it warns, once, and carries
// on.
KTEST(wq_queueing, queue_work_node_takes_the_node_not_a_cpu)
{
	quiet_legacy_pic();
	const int nodes[] = {0, 1, -1, 2};
	runs = 0;
	ktest_log::capture_start();
	for (int node : nodes) {
		struct work_item w;
		INIT_WORK(&w, count_run);
		// No worker may take it before it is looked for.
		preempt_disable();
		const int self = static_cast<int>(smp_processor_id());
		KEXPECT_TRUE(queue_work_node(node, system_highpri_wq, &w));
		const bool here = ready_on(self, true);
		preempt_enable();
		KEXPECT_TRUE(here);
		KEXPECT_TRUE(flush_work(&w));
	}
	ktest_log::capture_stop();
	KEXPECT_EQ(runs, 4);
	const char *first = strstr(ktest_log::captured, "WARNING");
	KEXPECT_TRUE(first && !strstr(first + 1, "WARNING"));
}

// Unbound items go to the queueing CPU; with round robin forced, to each
// online CPU in turn, with a notice the first time.
KTEST(wq_queueing, unbound_cpu_choice_and_forced_round_robin)
{
	const int self = static_cast<int>(smp_processor_id());
	KEXPECT_EQ(wq_select_unbound_cpu(self), self);
	ktest_log::capture_start();
	wq_force_rr_cpu(true);
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(cpu_online(wq_select_unbound_cpu(self)));
	wq_force_rr_cpu(false);
	ktest_log::capture_stop();
	KEXPECT_TRUE(log_has("workqueue: round-robin CPU selection forced, expect performance impact\n"));
	const char *first = strstr(ktest_log::captured, "round-robin");
	KEXPECT_TRUE(first && !strstr(first + 1, "round-robin"));
	KEXPECT_EQ(wq_select_unbound_cpu(self), self);

	// The round-robin step: the next CPU after the last choice in both
	// masks, wrapping round; none when the masks share no CPU.
	const struct {
		int last;
		unsigned long allowed, online;
		unsigned int want;
	} cases[] = {
		{-1, 0xf, 0xf, 0}, {0, 0xf, 0xf, 1}, {1, 0xf, 0x5, 2}, {2, 0xf, 0x5, 0}, {3, 0xf, 0xf, 0},
		{0, 0x6, 0xf, 1},  {1, 0x6, 0xf, 2}, {2, 0x6, 0xf, 1}, {0, 0x8, 0x8, 3}, {3, 0x8, 0x8, 3},
		{0, 0x3, 0xc, nr_cpu_ids},
	};
	for (const auto &c : cases) {
		struct cpumask allowed = {{c.allowed}}, online = {{c.online}};
		KEXPECT_EQ(wq_next_rr_cpu(c.last, &allowed, &online), c.want);
	}
}

namespace {
constexpr int NR_LIMIT_ITEMS = 6;
struct unbound_probe {
	struct completion release[NR_LIMIT_ITEMS];
	struct work_item item[NR_LIMIT_ITEMS];
	int started[NR_LIMIT_ITEMS];
	int active, most_active;
};
unbound_probe uprobe;

void unbound_item(struct work_item *w)
{
	unbound_probe &p = uprobe;
	const int i = static_cast<int>(w - p.item);
	p.started[i]++;
	const int now = __atomic_add_fetch(&p.active, 1, __ATOMIC_SEQ_CST);
	int most = __atomic_load_n(&p.most_active, __ATOMIC_SEQ_CST);
	while (now > most && !__atomic_compare_exchange_n(&p.most_active, &most, now, false, __ATOMIC_SEQ_CST,
							  __ATOMIC_SEQ_CST)) {
	}
	wait_for_completion(&p.release[i]);
	__atomic_sub_fetch(&p.active, 1, __ATOMIC_SEQ_CST);
}

// Waits until exactly the items in mask have started, and checks that no
// other one starts meanwhile.
bool started_exactly(unsigned int mask)
{
	auto matches = [mask] {
		for (int i = 0; i < NR_LIMIT_ITEMS; i++) {
			if (uprobe.started[i] != static_cast<int>((mask >> i) & 1))
				return false;
		}
		return true;
	};
	if (!wait_until(matches))
		return false;
	msleep(30);
	return matches();
}
} // namespace

// An unbound queue's limit holds items beyond it back, even while the
// active ones sleep; each completion lets the next one in, in queueing
// order; raising the limit lets waiting items in at once, lowering it holds
// new ones until enough have completed.
KTEST(wq_queueing, unbound_limit_activates_waiting_items_in_order)
{
	quiet_legacy_pic();
	unbound_probe &p = uprobe;
	p = {};
	struct workqueue_struct *wq = alloc_workqueue("ktest_unbound_limit", WQ_ANY_CPU, 2);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	for (int i = 0; i < NR_LIMIT_ITEMS; i++) {
		init_completion(&p.release[i]);
		INIT_WORK(&p.item[i], unbound_item);
	}
	for (int i = 0; i < 4; i++)
		KEXPECT_TRUE(queue_work(wq, &p.item[i]));
	KEXPECT_TRUE(started_exactly(0x3));
	// Each completion lets the first waiting one, and only it, in.
	complete(&p.release[0]);
	KEXPECT_TRUE(started_exactly(0x7));
	complete(&p.release[1]);
	KEXPECT_TRUE(started_exactly(0xf));
	// Raised to 3 with 2 and 3 running: 4 goes in without a completion.
	KEXPECT_TRUE(queue_work(wq, &p.item[4]));
	KEXPECT_TRUE(started_exactly(0xf));
	workqueue_set_max_active(wq, 3);
	KEXPECT_TRUE(started_exactly(0x1f));
	// Lowered to 1 with three running: 5 waits until none is left.
	workqueue_set_max_active(wq, 1);
	KEXPECT_TRUE(queue_work(wq, &p.item[5]));
	complete(&p.release[2]);
	complete(&p.release[3]);
	flush_work(&p.item[2]);
	flush_work(&p.item[3]);
	KEXPECT_TRUE(started_exactly(0x1f));
	complete(&p.release[4]);
	complete(&p.release[5]);
	flush_workqueue(wq);
	KEXPECT_EQ(p.started[5], 1);
	KEXPECT_EQ(p.most_active, 3);
	destroy_workqueue(wq);
}

// Limits out of range are clamped with the notice; the queues they do not
// apply to refuse them with a warning.
KTEST(wq_queueing, limit_changes_clamped_or_refused)
{
	quiet_legacy_pic();
	struct workqueue_struct *wq = alloc_workqueue("ktest_clamp", 0, 4);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	ktest_log::capture_start();
	workqueue_set_max_active(wq, 0);
	ktest_log::capture_stop();
	KEXPECT_TRUE(log_has("workqueue: max_active 0 requested for ktest_clamp is out of range, clamping between 1 and 512\n"));
	// Clamped to 1: a second item on the same CPU waits for the first.
	static struct completion release;
	static int runs;
	init_completion(&release);
	runs = 0;
	struct work_item a, b;
	INIT_WORK(&a, [](struct work_item *) {
		runs++;
		wait_for_completion(&release);
	});
	INIT_WORK(&b, [](struct work_item *) { runs++; });
	const int cpu = static_cast<int>(smp_processor_id());
	KEXPECT_TRUE(queue_work_on(cpu, wq, &a));
	KEXPECT_TRUE(queue_work_on(cpu, wq, &b));
	KEXPECT_TRUE(wait_until([] { return runs == 1; }));
	msleep(30);
	KEXPECT_EQ(runs, 1);
	complete(&release);
	flush_workqueue(wq);
	KEXPECT_EQ(runs, 2);

	const struct {
		struct workqueue_struct *wq;
		bool max_refused, min_refused;
	} cases[] = {
		{wq, false, true},
		{system_bh_wq, true, true},
		{system_bh_highpri_wq, true, true},
		{system_unbound_wq, false, false},
	};
	for (const auto &c : cases) {
		ktest_log::capture_start();
		workqueue_set_min_active(c.wq, 1);
		ktest_log::capture_stop();
		KEXPECT_EQ(log_has("WARNING"), c.min_refused);
		ktest_log::capture_start();
		if (c.max_refused)
			workqueue_set_max_active(c.wq, 4);
		ktest_log::capture_stop();
		KEXPECT_EQ(log_has("WARNING"), c.max_refused);
	}
	workqueue_set_min_active(system_unbound_wq, 8);
	destroy_workqueue(wq);
}

namespace {
struct context_probe {
	struct execute_work ew;
	int runs;
	bool in_worker;
	bool in_irq;
};
context_probe xprobe;

void context_fn(struct work_item *)
{
	xprobe.runs++;
	xprobe.in_worker = current->flags & PF_WQ_WORKER;
	xprobe.in_irq = in_interrupt();
}
} // namespace

// In process context the function runs at once; from an interrupt it is
// queued and runs later in a worker.
KTEST(wq_queueing, execute_in_process_context_defers_only_from_interrupts)
{
	quiet_legacy_pic();
	context_probe &p = xprobe;
	p = {};
	KEXPECT_EQ(execute_in_process_context(context_fn, &p.ew), 0);
	KEXPECT_EQ(p.runs, 1);
	KEXPECT_FALSE(p.in_worker);

	int ret = -1;
	const unsigned long flags = irqflags::save();
	irq_enter();
	ret = execute_in_process_context(context_fn, &p.ew);
	const int runs_in_irq = p.runs;
	irq_exit();
	irqflags::restore(flags);
	KEXPECT_EQ(ret, 1);
	KEXPECT_EQ(runs_in_irq, 1);
	flush_work(&p.ew.work);
	KEXPECT_EQ(p.runs, 2);
	KEXPECT_TRUE(p.in_worker);
	KEXPECT_FALSE(p.in_irq);

	// With bottom halves off it is deferred too.
	local_bh_disable();
	ret = execute_in_process_context(context_fn, &p.ew);
	local_bh_enable();
	KEXPECT_EQ(ret, 1);
	flush_work(&p.ew.work);
	KEXPECT_EQ(p.runs, 3);
}

// On an online CPU the function runs there and its result comes back; on
// one that is not online nothing runs and the answer is -ENODEV.
KTEST(wq_queueing, work_on_cpu_safe_refuses_cpus_not_online)
{
	quiet_legacy_pic();
	static int runs, ran_on;
	runs = 0;
	auto fn = [](void *arg) -> long {
		runs++;
		ran_on = static_cast<int>(smp_processor_id());
		return *static_cast<long *>(arg);
	};
	long value = 1234;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_EQ(work_on_cpu_safe(static_cast<int>(cpu), fn, &value), 1234);
		KEXPECT_EQ(ran_on, static_cast<int>(cpu));
	}
	const int online_runs = runs;
	KEXPECT_EQ(online_runs, static_cast<int>(num_online_cpus()));
	for (int off = 0; off <= NR_CPUS; off++) {
		if (off < NR_CPUS && cpu_online(off))
			continue;
		KEXPECT_EQ(work_on_cpu_safe(off, fn, &value), -ENODEV);
	}
	KEXPECT_EQ(runs, online_runs);
}

// The bottom-half system queues exist and run what is queued on them.
KTEST(wq_queueing, bottom_half_system_queues_run_items)
{
	quiet_legacy_pic();
	static int runs;
	runs = 0;
	struct workqueue_struct *queues[] = {system_bh_wq, system_bh_highpri_wq};
	for (struct workqueue_struct *wq : queues) {
		KEXPECT_NE(wq, nullptr);
		struct work_item w;
		INIT_WORK(&w, [](struct work_item *) { runs++; });
		KEXPECT_TRUE(queue_work(wq, &w));
		KEXPECT_TRUE(flush_work(&w));
	}
	KEXPECT_EQ(runs, 2);
}

// An item still linked on some list is not queued: a warning, and the
// claim is given back so that it can be used again once unlinked.
KTEST(wq_queueing, item_still_linked_is_refused)
{
	quiet_legacy_pic();
	static int runs;
	runs = 0;
	struct work_item w;
	INIT_WORK(&w, [](struct work_item *) { runs++; });
	LIST_HEAD(elsewhere);
	list_add(&w.entry, &elsewhere);
	ktest_log::capture_start();
	queue_work(system_percpu_wq, &w);
	ktest_log::capture_stop();
	KEXPECT_TRUE(log_has("WARNING"));
	KEXPECT_FALSE(work_pending(&w));
	flush_workqueue(system_percpu_wq);
	KEXPECT_EQ(runs, 0);
	list_del_init(&w.entry);
	KEXPECT_TRUE(queue_work(system_percpu_wq, &w));
	KEXPECT_TRUE(flush_work(&w));
	KEXPECT_EQ(runs, 1);
}
