// Deferred work on the processor: tasklets and softirqs at interrupt exit,
// irq_work raised from interrupt context, cross-calls, work queues and
// their worker threads, async calls, stop_machine on the stopper thread,
// kthread workers and the resource tree roots.
#include <kavro/async.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/ioport.h>
#include <kavro/irq_work.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>
#include <kavro/workqueue.h>
#include <x86/io.h>

namespace {
// Softirq processing and work items open interrupts; no device may use the
// moment while start-up has not set up interrupt handlers yet.
void quiet_legacy_pic()
{
	outb(0xff, 0x21);
	outb(0xff, 0xa1);
}

int tasklet_runs;
void count_tasklet(struct tasklet *) { tasklet_runs++; }

// One interrupt: the handler's work, then interrupt exit runs softirqs.
template <typename F>
void in_interrupt_context(F body)
{
	quiet_legacy_pic();
	const unsigned long flags = irqflags::save();
	irq_enter();
	body();
	irq_exit();
	irqflags::restore(flags);
}
} // namespace

KTEST(deferred, tasklet_scheduled_twice_runs_once)
{
	quiet_legacy_pic();
	struct tasklet t;
	tasklet_setup(&t, count_tasklet);
	tasklet_runs = 0;
	in_interrupt_context([&] {
		tasklet_raise(&t);
		tasklet_raise(&t);
		KEXPECT_TRUE(in_hardirq());
	});
	KEXPECT_EQ(tasklet_runs, 1);
	KEXPECT_EQ(t.state, 0ul);
	// Killing an idle tasklet returns at once; it can be used again.
	tasklet_kill(&t);
	in_interrupt_context([&] { tasklet_raise(&t); });
	KEXPECT_EQ(tasklet_runs, 2);
}

KTEST(deferred, disabled_tasklet_waits_for_enable)
{
	quiet_legacy_pic();
	struct tasklet t;
	tasklet_setup(&t, count_tasklet);
	tasklet_runs = 0;
	tasklet_disable_nowait(&t);
	in_interrupt_context([&] { tasklet_hi_raise(&t); });
	KEXPECT_EQ(tasklet_runs, 0);
	KEXPECT_TRUE(local_softirq_pending() & (1u << HI_SOFTIRQ));
	tasklet_reenable(&t);
	quiet_legacy_pic();
	local_bh_disable();
	local_bh_enable();
	KEXPECT_EQ(tasklet_runs, 1);
	KEXPECT_FALSE(local_softirq_pending());
}

KTEST(deferred, softirq_raised_with_bottom_halves_off_runs_at_enable)
{
	quiet_legacy_pic();
	static int runs;
	runs = 0;
	open_softirq(IRQ_POLL_SOFTIRQ, [] { runs++; });
	quiet_legacy_pic();
	local_bh_disable();
	raise_softirq(IRQ_POLL_SOFTIRQ);
	KEXPECT_EQ(runs, 0);
	local_bh_enable();
	KEXPECT_EQ(runs, 1);
	KEXPECT_EQ(preempt_count(), 0u);
	open_softirq(IRQ_POLL_SOFTIRQ, nullptr);
}

namespace {
int irq_work_runs;
bool irq_work_ran_in_hardirq;
void count_irq_work(struct irq_work *)
{
	irq_work_runs++;
	irq_work_ran_in_hardirq = irqflags::disabled();
}
} // namespace

KTEST(deferred, irq_work_raised_from_interrupt_runs)
{
	quiet_legacy_pic();
	struct irq_work work = IRQ_WORK_INIT(count_irq_work);
	irq_work_runs = 0;
	bool first = false, second = true, pending = false;
	in_interrupt_context([&] {
		first = irq_work_queue(&work);
		second = irq_work_queue(&work);
		pending = irq_work_is_pending(&work);
	});
	KEXPECT_TRUE(first);
	KEXPECT_FALSE(second);
	KEXPECT_TRUE(pending);
	if (arch_irq_work_has_interrupt()) {
		// The self-interrupt runs it as soon as interrupts are on again.
		const unsigned long flags = irqflags::save();
		irqflags::enable();
		for (int i = 0; i < 1000 && !irq_work_runs; i++)
			asm volatile("pause" ::: "memory");
		irqflags::restore(flags);
	} else {
		// Without one the next tick runs it.
		in_interrupt_context([] { irq_work_tick(); });
	}
	// Either way in hard-interrupt context with interrupts off.
	KEXPECT_EQ(irq_work_runs, 1);
	KEXPECT_TRUE(irq_work_ran_in_hardirq);
	KEXPECT_FALSE(irq_work_is_busy(&work));
	irq_work_sync(&work);
}

KTEST(deferred, cross_call_to_self_and_refusals)
{
	quiet_legacy_pic();
	static int calls;
	calls = 0;
	KEXPECT_EQ(smp_call_function_single(smp_processor_id(), [](void *) { calls++; }, nullptr, 1), 0);
	KEXPECT_EQ(calls, 1);
	KEXPECT_EQ(smp_call_function_single(NR_CPUS, [](void *) { calls++; }, nullptr, 1), -ENXIO);
	on_each_cpu_cond_mask([](int, void *) { return false; }, [](void *) { calls++; }, nullptr, true,
			      cpu_online_mask);
	KEXPECT_EQ(calls, 1);
	on_each_cpu([](void *) { calls++; }, nullptr, 1);
	KEXPECT_EQ(calls, 2);
	struct cpumask none = {{0}};
	KEXPECT_EQ(smp_call_function_any(&none, [](void *) { calls++; }, nullptr, 1), -ENXIO);
	// In a worker on the CPU, waiting for the result.
	KEXPECT_EQ(smp_call_on_cpu(smp_processor_id(), [](void *) { return 7; }, nullptr, false), 7);
	KEXPECT_EQ(smp_call_on_cpu(NR_CPUS, [](void *) { return 7; }, nullptr, false), -ENXIO);
}

namespace {
int work_runs;
void count_work(struct work_item *) { work_runs++; }
} // namespace

KTEST(deferred, flush_of_idle_item_returns_false)
{
	quiet_legacy_pic();
	struct work_item w;
	INIT_WORK(&w, count_work);
	KEXPECT_FALSE(flush_work(&w));
	KEXPECT_FALSE(cancel_work_sync(&w));
}

KTEST(deferred, queued_delayed_and_cancelled_work)
{
	quiet_legacy_pic();
	struct workqueue_struct *queues[] = {system_percpu_wq, system_unbound_wq, system_highpri_wq};
	for (struct workqueue_struct *wq : queues) {
		struct work_item w;
		INIT_WORK(&w, count_work);
		work_runs = 0;
		KEXPECT_TRUE(queue_work(wq, &w));
		KEXPECT_FALSE(queue_work(wq, &w));
		KEXPECT_TRUE(work_pending(&w));
		KEXPECT_TRUE(flush_work(&w));
		KEXPECT_EQ(work_runs, 1);
		KEXPECT_FALSE(work_pending(&w));

		KEXPECT_TRUE(queue_work(wq, &w));
		KEXPECT_TRUE(cancel_work_sync(&w));
		KEXPECT_FALSE(flush_work(&w));
		KEXPECT_EQ(work_runs, 1);

		struct delayed_work_item d;
		INIT_DELAYED_WORK(&d, count_work);
		KEXPECT_TRUE(queue_delayed_work(wq, &d, 10));
		KEXPECT_TRUE(cancel_delayed_work_sync(&d));
		KEXPECT_EQ(work_runs, 1);
		KEXPECT_TRUE(queue_delayed_work(wq, &d, 10));
		// Shortening the delay to nothing queues it at once.
		KEXPECT_TRUE(mod_delayed_work(wq, &d, 0));
		flush_workqueue(wq);
		KEXPECT_EQ(work_runs, 2);
		// On an idle item it says so, and queues it.
		KEXPECT_FALSE(mod_delayed_work(wq, &d, 0));
		flush_workqueue(wq);
		KEXPECT_EQ(work_runs, 3);
	}
}

KTEST(deferred, disabled_item_is_not_queued_until_enabled)
{
	quiet_legacy_pic();
	struct work_item w;
	INIT_WORK(&w, count_work);
	work_runs = 0;
	KEXPECT_TRUE(queue_work(system_percpu_wq, &w));
	KEXPECT_TRUE(disable_work_sync(&w)); // it was pending
	KEXPECT_FALSE(queue_work(system_percpu_wq, &w));
	KEXPECT_FALSE(disable_work(&w));
	KEXPECT_FALSE(enable_work(&w)); // still disabled once
	KEXPECT_FALSE(queue_work(system_percpu_wq, &w));
	KEXPECT_TRUE(enable_work(&w));
	KEXPECT_TRUE(queue_work(system_percpu_wq, &w));
	KEXPECT_TRUE(flush_work(&w));
	KEXPECT_EQ(work_runs, 1);
	// cancel_work_sync leaves the disable count as it was.
	KEXPECT_FALSE(cancel_work_sync(&w));
	KEXPECT_TRUE(queue_work(system_percpu_wq, &w));
	KEXPECT_TRUE(cancel_work_sync(&w));

	// A disabled delayed item is not armed by any route, and keeps its
	// disable count.
	struct delayed_work_item d;
	INIT_DELAYED_WORK(&d, count_work);
	work_runs = 0;
	KEXPECT_TRUE(queue_delayed_work(system_percpu_wq, &d, 1000));
	KEXPECT_TRUE(disable_delayed_work_sync(&d));
	KEXPECT_FALSE(queue_delayed_work(system_percpu_wq, &d, 0));
	KEXPECT_FALSE(mod_delayed_work(system_percpu_wq, &d, 0));
	KEXPECT_FALSE(mod_delayed_work(system_percpu_wq, &d, 1));
	KEXPECT_FALSE(work_pending(&d.work));
	KEXPECT_FALSE(timer_pending(&d.timer));
	msleep(20);
	flush_workqueue(system_percpu_wq);
	KEXPECT_EQ(work_runs, 0);
	KEXPECT_TRUE(enable_delayed_work(&d));
	KEXPECT_FALSE(mod_delayed_work(system_percpu_wq, &d, 0));
	flush_delayed_work(&d);
	KEXPECT_EQ(work_runs, 1);

	// So is a disabled RCU-delayed item.
	static struct rcu_work_item rw;
	INIT_WORK(&rw.work, count_work);
	KEXPECT_FALSE(disable_work(&rw.work));
	KEXPECT_FALSE(queue_rcu_work(system_percpu_wq, &rw));
	KEXPECT_FALSE(work_pending(&rw.work));
	KEXPECT_TRUE(enable_work(&rw.work));
	KEXPECT_TRUE(queue_rcu_work(system_percpu_wq, &rw));
	KEXPECT_TRUE(flush_rcu_work(&rw));
	KEXPECT_EQ(work_runs, 2);
}

namespace {
struct workqueue_struct *requeue_wq;
int requeue_runs;
void requeue_self(struct work_item *w)
{
	if (++requeue_runs < 3)
		queue_work(requeue_wq, w);
}
} // namespace

KTEST(deferred, flush_waits_for_earlier_items_and_drain_for_all)
{
	quiet_legacy_pic();
	requeue_wq = alloc_workqueue("ktest_requeue", 0, 0);
	KEXPECT_NE(requeue_wq, nullptr);
	if (!requeue_wq)
		return;
	struct work_item w;
	INIT_WORK(&w, requeue_self);
	requeue_runs = 0;
	queue_work(requeue_wq, &w);
	flush_workqueue(requeue_wq);
	// The instance queued before the flush ran; those it queued itself
	// came later and were not waited for (the worker may have run them
	// already).
	KEXPECT_GE(requeue_runs, 1);
	KEXPECT_TRUE(requeue_runs == 3 || work_pending(&w));
	drain_workqueue(requeue_wq);
	KEXPECT_EQ(requeue_runs, 3);
	KEXPECT_FALSE(work_pending(&w));
	destroy_workqueue(requeue_wq);
}

namespace {
struct drain_probe {
	struct workqueue_struct *wq;
	struct completion release;
	struct work_item blocker, outsider, chained, drainer;
	int outsider_runs, chained_runs;
};
drain_probe dprobe;
} // namespace

KTEST(deferred, draining_queue_refuses_outside_items_only)
{
	quiet_legacy_pic();
	drain_probe &p = dprobe;
	p.wq = alloc_ordered_workqueue("ktest_draining", 0);
	KEXPECT_NE(p.wq, nullptr);
	if (!p.wq)
		return;
	init_completion(&p.release);
	p.outsider_runs = p.chained_runs = 0;
	// The blocker holds the ordered queue until released, then queues an
	// item of its own: a chained item, which a draining queue takes.
	INIT_WORK(&p.blocker, [](struct work_item *) {
		wait_for_completion(&dprobe.release);
		queue_work(dprobe.wq, &dprobe.chained);
	});
	INIT_WORK(&p.chained, [](struct work_item *) { dprobe.chained_runs++; });
	INIT_WORK(&p.outsider, [](struct work_item *) { dprobe.outsider_runs++; });
	INIT_WORK(&p.drainer, [](struct work_item *) { drain_workqueue(dprobe.wq); });
	KEXPECT_TRUE(queue_work(p.wq, &p.blocker));
	KEXPECT_TRUE(queue_work(system_wq, &p.drainer));
	// Until the drain begins the outsider is taken (and waits behind the
	// blocker); from then on it is refused and left idle.
	bool refused = false;
	for (int i = 0; i < 2000 && !refused; i++) {
		queue_work(p.wq, &p.outsider);
		refused = !work_pending(&p.outsider);
		if (!refused) {
			KEXPECT_TRUE(cancel_work(&p.outsider));
			msleep(1);
		}
	}
	KEXPECT_TRUE(refused);
	complete(&p.release);
	flush_work(&p.drainer);
	KEXPECT_EQ(p.chained_runs, 1);
	KEXPECT_EQ(p.outsider_runs, 0);
	KEXPECT_FALSE(work_pending(&p.outsider));
	// Once drained the queue takes outside items again.
	KEXPECT_TRUE(queue_work(p.wq, &p.outsider));
	flush_workqueue(p.wq);
	KEXPECT_EQ(p.outsider_runs, 1);
	destroy_workqueue(p.wq);
}

namespace {
struct limit_probe {
	struct completion release[2];
	struct work_item item[4];
	bool done[4];
	bool saw_done[4][4];
	int runs[4];
};
limit_probe lprobe;

// Item i blocks on release[i] (for i < 2), then records which items had
// finished when it ran.
template <int I> void limit_item(struct work_item *)
{
	lprobe.runs[I]++;
	for (int j = 0; j < 4; j++)
		lprobe.saw_done[I][j] = lprobe.done[j];
	if (I < 2)
		wait_for_completion(&lprobe.release[I]);
	lprobe.done[I] = true;
}
} // namespace

// The active limit of a per-CPU queue: items beyond it wait, inactive, even
// while the active ones sleep; raising it lets them in at once, lowering it
// holds new ones back until enough active ones have completed.
KTEST(deferred, max_active_holds_back_items_beyond_the_limit)
{
	quiet_legacy_pic();
	limit_probe &p = lprobe;
	struct workqueue_struct *wq = alloc_workqueue("ktest_limit", 0, 1);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	p = {};
	init_completion(&p.release[0]);
	init_completion(&p.release[1]);
	INIT_WORK(&p.item[0], limit_item<0>);
	INIT_WORK(&p.item[1], limit_item<1>);
	INIT_WORK(&p.item[2], limit_item<2>);
	INIT_WORK(&p.item[3], limit_item<3>);
	// Items 0 and 2 on processor 0 with max_active 1: 2 waits behind 0.
	KEXPECT_TRUE(queue_work_on(0, wq, &p.item[0]));
	KEXPECT_TRUE(queue_work_on(0, wq, &p.item[2]));
	msleep(20);
	KEXPECT_EQ(p.runs[2], 0);
	// Raised to 2, item 2 runs while 0 still sleeps.
	workqueue_set_max_active(wq, 2);
	flush_work(&p.item[2]);
	KEXPECT_EQ(p.runs[2], 1);
	KEXPECT_FALSE(p.saw_done[2][0]);
	// Items 0 and 1 active; lowered to 1, item 3 must wait for both.
	KEXPECT_TRUE(queue_work_on(0, wq, &p.item[1]));
	workqueue_set_max_active(wq, 1);
	KEXPECT_TRUE(queue_work_on(0, wq, &p.item[3]));
	complete(&p.release[0]);
	flush_work(&p.item[0]);
	msleep(20);
	KEXPECT_EQ(p.runs[3], 0);
	complete(&p.release[1]);
	flush_workqueue(wq);
	KEXPECT_EQ(p.runs[1], 1);
	KEXPECT_EQ(p.runs[3], 1);
	KEXPECT_TRUE(p.saw_done[3][0] && p.saw_done[3][1]);
	destroy_workqueue(wq);
}

KTEST(deferred, ordered_queue_runs_items_in_order)
{
	quiet_legacy_pic();
	static int order[3], n;
	n = 0;
	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	struct work_item w[3];
	INIT_WORK(&w[0], [](struct work_item *) { order[n++] = 0; });
	INIT_WORK(&w[1], [](struct work_item *) { order[n++] = 1; });
	INIT_WORK(&w[2], [](struct work_item *) { order[n++] = 2; });
	for (auto &item : w)
		queue_work(wq, &item);
	destroy_workqueue(wq);
	KEXPECT_EQ(n, 3);
	KEXPECT_EQ(order[0], 0);
	KEXPECT_EQ(order[2], 2);
}

namespace {
async_cookie_t seen[4];
int nseen;
void record_cookie(void *, async_cookie_t cookie) { seen[nseen++] = cookie; }
} // namespace

KTEST(deferred, async_calls_in_cookie_order)
{
	quiet_legacy_pic();
	nseen = 0;
	async_cookie_t c[4];
	for (auto &cookie : c)
		cookie = async_schedule(record_cookie, nullptr);
	for (int i = 1; i < 4; i++)
		KEXPECT_EQ(c[i], c[i - 1] + 1);
	async_synchronize_cookie(c[2]);
	KEXPECT_GE(nseen, 2);
	async_synchronize_full();
	KEXPECT_EQ(nseen, 4);
	for (int i = 0; i < nseen; i++)
		KEXPECT_EQ(seen[i], c[i]);
}

KTEST(deferred, stop_machine_runs_with_every_cpu_stopped)
{
	quiet_legacy_pic();
	static bool irqs_were_off;
	static int runs;
	runs = 0;
	const bool off_before = irqflags::disabled();
	int ret = stop_machine(
		[](void *arg) {
			runs++;
			irqs_were_off = irqflags::disabled();
			return *static_cast<int *>(arg);
		},
		&runs, nullptr);
	KEXPECT_EQ(runs, 1);
	KEXPECT_EQ(ret, 1);
	KEXPECT_TRUE(irqs_were_off);
	KEXPECT_EQ(irqflags::disabled(), off_before);
}

KTEST(deferred, resource_roots_take_claims)
{
	quiet_legacy_pic();
	struct resource *r = request_region(0x2f0, 8, "ktest");
	KEXPECT_NE(r, nullptr);
	KEXPECT_EQ(request_region(0x2f4, 2, "ktest2"), nullptr);
	if (r)
		release_region(0x2f0, 8);
	r = request_region(0x2f4, 2, "ktest2");
	KEXPECT_NE(r, nullptr);
	if (r)
		release_region(0x2f4, 2);
}

KTEST(deferred, kthread_worker_queueing_rules)
{
	quiet_legacy_pic();
	struct kthread_worker worker;
	kthread_init_worker(&worker);
	struct kthread_work w;
	kthread_init_work(&w, [](struct kthread_work *) {});
	KEXPECT_TRUE(kthread_queue_work(&worker, &w));
	KEXPECT_FALSE(kthread_queue_work(&worker, &w));
	KEXPECT_TRUE(kthread_cancel_work_sync(&w));
	KEXPECT_TRUE(list_empty(&worker.pending_items));

	struct kthread_delayed_work d;
	kthread_init_delayed_work(&d, [](struct kthread_work *) {});
	// Never queued: queued with the new delay, and the answer is false.
	KEXPECT_FALSE(kthread_mod_delayed_work(&worker, &d, 50));
	KEXPECT_FALSE(list_empty(&worker.delayed_items));
	KEXPECT_FALSE(kthread_queue_delayed_work(&worker, &d, 0));
	// A delayed item moved to no delay lands on the pending list at once.
	KEXPECT_TRUE(kthread_mod_delayed_work(&worker, &d, 0));
	KEXPECT_TRUE(list_empty(&worker.delayed_items));
	KEXPECT_FALSE(list_empty(&worker.pending_items));
	KEXPECT_TRUE(kthread_cancel_delayed_work_sync(&d));
	KEXPECT_TRUE(list_empty(&worker.pending_items));
	// A worker with its own thread runs what is queued on it.
	struct kthread_worker *real = kthread_create_worker(0, "ktest_worker");
	KEXPECT_FALSE(IS_ERR(real));
	if (IS_ERR(real))
		return;
	static int ran;
	ran = 0;
	struct kthread_work counted;
	kthread_init_work(&counted, [](struct kthread_work *) { ran++; });
	KEXPECT_TRUE(kthread_queue_work(real, &counted));
	kthread_flush_work(&counted);
	KEXPECT_EQ(ran, 1);
	kthread_destroy_worker(real);
}
