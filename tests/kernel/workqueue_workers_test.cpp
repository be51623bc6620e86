// Work-queue workers: a sleeping item lets the pool's next item start on
// another worker, the same item never runs on two workers at once, surplus
// idle workers are culled, and items that hog the processor stop holding
// back the rest of their pool.
#include <kavro/completion.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/kthread.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>
#include <kavro/workqueue_internal.h>
#include "work_items.h"

namespace {
constexpr int CPU = 0;
constexpr unsigned long WAIT_LIMIT = 5 * HZ;

struct wq_pool_counts counts_of(bool highpri)
{
	struct wq_pool_counts c;
	wq_pool_counts_of(CPU, highpri, &c);
	return c;
}

// Every worker of the pool idle and nothing ready.
bool pool_settled(bool highpri)
{
	const struct wq_pool_counts c = counts_of(highpri);
	return c.idle_count == c.worker_count && !c.ready;
}

// An item that waits for the one queued after it on the same queue.
struct waiting_pair {
	struct work_item waiter, signaller;
	struct completion done;
	bool waited;
	struct task_struct *waiter_task, *signaller_task;
	unsigned int waiter_flags;
	char waiter_comm[16];
};

void pair_waiter(struct work_item *w)
{
	auto *p = container_of(w, struct waiting_pair, waiter);
	p->waiter_task = current;
	p->waiter_flags = current->flags;
	strscpy(p->waiter_comm, current->comm);
	p->waited = wait_for_completion_timeout(&p->done, WAIT_LIMIT) != 0;
}

void pair_signaller(struct work_item *w)
{
	auto *p = container_of(w, struct waiting_pair, signaller);
	p->signaller_task = current;
	complete(&p->done);
}

void run_pair(struct workqueue_struct *wq, struct waiting_pair *p)
{
	*p = {};
	INIT_WORK(&p->waiter, pair_waiter);
	INIT_WORK(&p->signaller, pair_signaller);
	init_completion(&p->done);
	queue_work_on(CPU, wq, &p->waiter);
	queue_work_on(CPU, wq, &p->signaller);
	flush_work(&p->waiter);
	flush_work(&p->signaller);
}

bool starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }
} // namespace

KTEST(wq_workers, sleeping_item_lets_the_next_item_of_its_pool_run)
{
	quiet_legacy_pic();
	struct workqueue_struct *own = alloc_workqueue("ktest_workers", 0, 0);
	KEXPECT_NE(own, nullptr);
	if (!own)
		return;
	const struct {
		struct workqueue_struct *wq;
		const char *prefix;
		bool high; // the name ends in "H" and the nice value is -20
		bool bound;
	} cases[] = {
		{own, "kworker/0:", false, true},
		{system_percpu_wq, "kworker/0:", false, true},
		{system_highpri_wq, "kworker/0:", true, true},
		{system_unbound_wq, "kworker/u", false, false},
	};
	for (const auto &c : cases) {
		static struct waiting_pair p;
		run_pair(c.wq, &p);
		KEXPECT_TRUE(p.waited);
		KEXPECT_NE(p.waiter_task, p.signaller_task);
		KEXPECT_TRUE(p.waiter_flags & PF_WQ_WORKER);
		KEXPECT_TRUE(starts_with(p.waiter_comm, c.prefix));
		const size_t len = strlen(p.waiter_comm);
		KEXPECT_EQ(len > 0 && p.waiter_comm[len - 1] == 'H', c.high);
		if (p.waiter_task)
			KEXPECT_EQ(p.waiter_task->static_prio - 120, c.high ? -20 : 0);
		if (c.bound) {
			// Once the pool is idle again, no worker counts as running.
			KEXPECT_TRUE(wait_until([&] { return pool_settled(c.high); }));
			const struct wq_pool_counts n = counts_of(c.high);
			KEXPECT_EQ(n.running_count, 0);
			KEXPECT_GE(n.worker_count, 2);
		}
	}
	destroy_workqueue(own);
}

namespace {
struct rerun {
	struct work_item w;
	struct completion release;
	int started, running, most_running;
	struct task_struct *tasks[2];
};

void rerun_fn(struct work_item *w)
{
	auto *r = container_of(w, struct rerun, w);
	if (++r->running > r->most_running)
		r->most_running = r->running;
	const int run = r->started++;
	if (run < 2)
		r->tasks[run] = current;
	if (run == 0)
		wait_for_completion_timeout(&r->release, WAIT_LIMIT);
	r->running--;
}
} // namespace

KTEST(wq_workers, item_queued_again_while_running_runs_after_on_the_same_worker)
{
	quiet_legacy_pic();
	static struct rerun r;
	r = {};
	INIT_WORK(&r.w, rerun_fn);
	init_completion(&r.release);
	KEXPECT_TRUE(queue_work_on(CPU, system_percpu_wq, &r.w));
	KEXPECT_TRUE(wait_until([] { return r.started == 1; }));
	// The running instance sleeps, so an idle worker is woken for the new
	// one; it must hand the item to the worker still running it.
	KEXPECT_TRUE(queue_work_on(CPU, system_percpu_wq, &r.w));
	KEXPECT_TRUE(wait_until([] { return !counts_of(false).ready; }));
	KEXPECT_EQ(r.started, 1);
	complete(&r.release);
	flush_work(&r.w);
	KEXPECT_EQ(r.started, 2);
	KEXPECT_EQ(r.most_running, 1);
	KEXPECT_EQ(r.tasks[0], r.tasks[1]);
	KEXPECT_FALSE(work_pending(&r.w));
}

namespace {
constexpr int GATED = 6;
struct completion gate;
int gated_started;
void gated_fn(struct work_item *)
{
	__atomic_add_fetch(&gated_started, 1, __ATOMIC_RELAXED);
	wait_for_completion_timeout(&gate, WAIT_LIMIT);
}
} // namespace

KTEST(wq_workers, surplus_idle_workers_are_culled_after_the_idle_timeout)
{
	quiet_legacy_pic();
	static struct work_item items[GATED];
	init_completion(&gate);
	gated_started = 0;
	for (auto &w : items) {
		INIT_WORK(&w, gated_fn);
		queue_work_on(CPU, system_percpu_wq, &w);
	}
	// Each sleeping item lets the next start on another worker.
	KEXPECT_TRUE(wait_until([] { return __atomic_load_n(&gated_started, __ATOMIC_RELAXED) == GATED; }));
	KEXPECT_GE(counts_of(false).worker_count, GATED + 1);
	complete_all(&gate);
	for (auto &w : items)
		flush_work(&w);
	KEXPECT_TRUE(wait_until([] { return pool_settled(false); }));
	struct wq_pool_counts c = counts_of(false);
	KEXPECT_GT(c.idle_count, 2);
	KEXPECT_EQ(c.running_count, 0);
	KEXPECT_TRUE(c.idle_timer_armed);

	// Not yet idle long enough: the check only re-arms itself.
	wq_pool_age_idle_workers(CPU, false, 100);
	msleep(50);
	KEXPECT_EQ(counts_of(false).worker_count, c.worker_count);
	KEXPECT_TRUE(counts_of(false).idle_timer_armed);

	// After 300 s of idleness every worker but the two kept is culled.
	wq_pool_age_idle_workers(CPU, false, 30000);
	KEXPECT_TRUE(wait_until([] { return counts_of(false).worker_count == 2; }));
	c = counts_of(false);
	KEXPECT_EQ(c.worker_count, 2);
	KEXPECT_EQ(c.idle_count, 2);
	KEXPECT_EQ(c.running_count, 0);

	// The pool still grows when an item sleeps.
	static struct waiting_pair p;
	run_pair(system_percpu_wq, &p);
	KEXPECT_TRUE(p.waited);
}

namespace {
struct spin_pair {
	struct work_item spinner, other;
	u64 spin_ns; // spin for this much run time, or until the other ran
	bool other_ran;
	bool other_ran_during_spin;
};

void spinner_fn(struct work_item *w)
{
	auto *s = container_of(w, struct spin_pair, spinner);
	const u64 start = current->se.sum_exec_runtime;
	const unsigned long limit = jiffies + WAIT_LIMIT;
	while (!__atomic_load_n(&s->other_ran, __ATOMIC_ACQUIRE) &&
	       current->se.sum_exec_runtime - start < s->spin_ns && time_before(jiffies, limit)) {
		cond_resched();
		cpu_relax();
	}
	s->other_ran_during_spin = __atomic_load_n(&s->other_ran, __ATOMIC_ACQUIRE);
}

void other_fn(struct work_item *w)
{
	auto *s = container_of(w, struct spin_pair, other);
	__atomic_store_n(&s->other_ran, true, __ATOMIC_RELEASE);
}

void run_spin_pair(struct workqueue_struct *wq, struct spin_pair *s, u64 spin_ns)
{
	*s = {};
	s->spin_ns = spin_ns;
	INIT_WORK(&s->spinner, spinner_fn);
	INIT_WORK(&s->other, other_fn);
	queue_work_on(CPU, wq, &s->spinner);
	queue_work_on(CPU, wq, &s->other);
	flush_work(&s->spinner);
	flush_work(&s->other);
}
} // namespace

KTEST(wq_workers, item_running_past_the_cpu_threshold_lets_the_next_start)
{
	quiet_legacy_pic();
	const unsigned long thresh_us = wq_cpu_intensive_threshold_us();
	KEXPECT_GT(thresh_us, 0ul);
	if (!thresh_us)
		return;
	struct workqueue_struct *wq = alloc_workqueue("ktest_spin", 0, 0);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	static struct spin_pair s;
	const u64 thresh_ns = static_cast<u64>(thresh_us) * 1000;

	// Below the threshold the spinner keeps its pool to itself. Run time
	// advances by whole ticks, so this needs a threshold of three ticks.
	if (thresh_us >= 3 * 1000000 / HZ) {
		run_spin_pair(wq, &s, thresh_ns / 3);
		KEXPECT_FALSE(s.other_ran_during_spin);
		KEXPECT_TRUE(s.other_ran);
		KEXPECT_EQ(wq_cpu_heavy_count(wq, CPU), 0ull);
	}

	// Past it, the tick takes it out of the count and the next item runs
	// while it still spins.
	run_spin_pair(wq, &s, ~0ULL);
	KEXPECT_TRUE(s.other_ran_during_spin);
	KEXPECT_EQ(wq_cpu_heavy_count(wq, CPU), 1ull);
	KEXPECT_TRUE(wait_until([] { return pool_settled(false); }));
	KEXPECT_EQ(counts_of(false).running_count, 0);
	destroy_workqueue(wq);
}

namespace {
constexpr int SLEEPERS = 4;
struct sleeper {
	struct work_item w;
	unsigned int ms;
	bool done;
};

void sleeper_fn(struct work_item *w)
{
	auto *s = container_of(w, struct sleeper, w);
	msleep(s->ms);
	__atomic_store_n(&s->done, true, __ATOMIC_RELEASE);
}
} // namespace

KTEST(wq_workers, workqueue_flush_waits_for_items_on_every_worker)
{
	quiet_legacy_pic();
	struct workqueue_struct *wq = alloc_workqueue("ktest_flush", 0, 0);
	KEXPECT_NE(wq, nullptr);
	if (!wq)
		return;
	static struct sleeper s[SLEEPERS];
	// Each sleeps, so all run at once on workers of the pool, and they end
	// in an order unrelated to where they sit.
	const unsigned int ms[SLEEPERS] = {40, 10, 80, 20};
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < SLEEPERS; i++) {
			s[i] = {};
			s[i].ms = ms[(i + round) % SLEEPERS];
			INIT_WORK(&s[i].w, sleeper_fn);
			queue_work_on(CPU, wq, &s[i].w);
		}
		flush_workqueue(wq);
		for (const auto &item : s)
			KEXPECT_TRUE(__atomic_load_n(&item.done, __ATOMIC_ACQUIRE));
	}
	// An empty queue flushes at once.
	flush_workqueue(wq);
	destroy_workqueue(wq);
}

namespace {
struct workqueue_struct *leak_wq;
int leak_runs;
void leak_bh_fn(struct work_item *w)
{
	// The first run returns with bottom halves still disabled; the second,
	// on the same worker right after, gives the disable back.
	if (leak_runs++ == 0) {
		local_bh_disable();
		queue_work_on(CPU, leak_wq, w);
	} else {
		local_bh_enable();
	}
}
} // namespace

KTEST(wq_workers, item_returning_atomic_is_reported_and_processing_goes_on)
{
	quiet_legacy_pic();
	leak_wq = alloc_workqueue("ktest_leak", 0, 0);
	KEXPECT_NE(leak_wq, nullptr);
	if (!leak_wq)
		return;
	static struct work_item w;
	INIT_WORK(&w, leak_bh_fn);
	leak_runs = 0;
	ktest_log::capture_start();
	queue_work_on(CPU, leak_wq, &w);
	flush_workqueue(leak_wq);
	flush_workqueue(leak_wq);
	ktest_log::capture_stop();
	KEXPECT_EQ(leak_runs, 2);
	const char *report = strstr(ktest_log::captured, "BUG: workqueue leaked atomic, lock or RCU: kworker/0:");
	KEXPECT_NE(report, nullptr);
	if (report)
		KEXPECT_NE(strstr(report, "preempt=0x00000200 lock=0->0 RCU=0->0 workfn=leak_bh_fn"), nullptr);
	destroy_workqueue(leak_wq);
}
