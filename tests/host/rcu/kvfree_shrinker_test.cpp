// Batched freeing after a grace period: the "rcu-kfree" shrinker (what it
// counts — queued objects and cached pages, and the back-off it sets — and
// what a scan frees), the per-processor monitor's timing on the timer wheel
// driven tick by tick, the page-cache refill and kvfree_rcu_barrier. The
// batching code is compiled into this program alone; the host layer's own
// kvfree_call_rcu serves every other program, so the one under test is
// renamed here, as is the bulk free (the host slab caches know no
// cache-less bulk free).
#include <set>
#include <gtest/gtest.h>

#define kvfree_call_rcu kvfree_call_rcu_batched
#define kvfree_rcu_barrier kvfree_rcu_barrier_batched
#define kmem_cache_free_bulk kvfree_test_free_bulk
#define kvfree kvfree_test_free
#include "../../../kernel/rcu/kvfree.cpp"
#undef kmem_cache_free_bulk
#undef kvfree

#include <kavro/shrinker.h>
#include <kavro/timer.h>
#include "bits_services.h"
#include "formats_services.h"
#include "hashq_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"
#include "time_services.h"

// ---- What batched freeing needs, under the tests' control ---------------------

int rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;

namespace {
// Grace periods are counted by the tests: a cookie is the count that has to
// be reached.
unsigned long gp_count;
std::set<void *> freed_objects;
struct shrinker *registered;
int workqueue_token;
} // namespace

unsigned long get_state_synchronize_rcu() { return gp_count + 1; }
bool poll_state_synchronize_rcu(unsigned long oldstate) { return static_cast<long>(gp_count - oldstate) >= 0; }
void get_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	rgosp->norm = gp_count + 1;
	rgosp->exp = gp_count + 1;
}
bool poll_state_synchronize_rcu_full(struct rcu_gp_fullstate *rgosp)
{
	return poll_state_synchronize_rcu(rgosp->norm);
}
void rcu_tasks_trace_qs_yield() {}
bool is_vmalloc_addr(const void *) { return false; }
struct workqueue_struct *alloc_workqueue(const char *, unsigned int, int, ...)
{
	return reinterpret_cast<struct workqueue_struct *>(&workqueue_token);
}

// ---- Delayed and RCU work on the host work list ----------------------------------
// Delayed items wait on the library's timer wheel, which the tests advance
// tick by tick; an item that comes due joins the work list that
// host::run_pending_work runs. RCU work joins it after a grace period.

namespace {
int system_queue_tokens[2];
} // namespace
struct workqueue_struct *system_unbound_wq = reinterpret_cast<struct workqueue_struct *>(&system_queue_tokens[0]);
struct workqueue_struct *system_highpri_wq = reinterpret_cast<struct workqueue_struct *>(&system_queue_tokens[1]);

void delayed_work_timer_fn(struct timer_list *t)
{
	auto *dwork = container_of(t, struct delayed_work_item, timer);
	clear_bit(0, &dwork->work.data); // taken again by queue_work_on
	queue_work_on(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork, unsigned long delay)
{
	if (!delay)
		return queue_work_on(cpu, wq, &dwork->work);
	if (test_and_set_bit(0, &dwork->work.data))
		return false;
	dwork->wq = wq;
	dwork->cpu = cpu;
	mod_timer(&dwork->timer, jiffies + delay);
	return true;
}

bool cancel_delayed_work_sync(struct delayed_work_item *dwork)
{
	if (timer_delete_sync(&dwork->timer)) {
		clear_bit(0, &dwork->work.data);
		return true;
	}
	return cancel_work_sync(&dwork->work);
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork, unsigned long delay)
{
	bool pending = cancel_delayed_work_sync(dwork);
	queue_delayed_work_on(cpu, wq, dwork, delay);
	return pending;
}

namespace {
// The grace period the item waited for has ended: so have the cookies
// taken before it was queued.
void rcu_work_gp_done(struct rcu_callback *rcu)
{
	auto *rwork = container_of(rcu, struct rcu_work_item, rcu);
	gp_count += 4;
	clear_bit(0, &rwork->work.data);
	queue_work_on(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
}
} // namespace

bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work_item *rwork)
{
	if (test_and_set_bit(0, &rwork->work.data))
		return false;
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_gp_done);
	return true;
}

bool flush_rcu_work(struct rcu_work_item *rwork)
{
	if (work_pending(&rwork->work)) {
		rcu_barrier();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

void kvfree_test_free(const void *p)
{
	freed_objects.insert(const_cast<void *>(p));
	kfree(p);
}

void kvfree_test_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	EXPECT_EQ(s, nullptr);
	for (size_t i = 0; i < size; i++) {
		freed_objects.insert(p[i]);
		kfree(p[i]);
	}
}

struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	EXPECT_STREQ(fmt, "rcu-kfree");
	auto *s = static_cast<struct shrinker *>(kzalloc(sizeof(struct shrinker), GFP_KERNEL));
	if (s)
		s->flags = flags | SHRINKER_ALLOCATED;
	return s;
}
void shrinker_register(struct shrinker *s)
{
	s->flags |= SHRINKER_REGISTERED;
	registered = s;
}

namespace {

unsigned long count()
{
	struct shrink_request req = {};
	return registered->count_fn(registered, &req);
}
unsigned long scan(unsigned long n)
{
	struct shrink_request req = {};
	req.scan_target = n;
	req.scanned = n;
	return registered->scan_fn(registered, &req);
}

class KfreeRcuShrinker : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		jiffies = 1000;
		init_timers();
		hrtimers_init();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			hrtimers_prepare_cpu(cpu);
			hrtimers_cpu_starting(cpu);
		}
		kvfree_rcu_init();
		ASSERT_NE(registered, nullptr);
		EXPECT_TRUE(registered->flags & SHRINKER_REGISTERED);
		EXPECT_EQ(registered->count_fn, kfree_rcu_shrink_count);
		EXPECT_EQ(registered->scan_fn, kfree_rcu_shrink_scan);
	}
	void SetUp() override
	{
		rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
		freed_objects.clear();
		host::set_this_cpu(0);
	}
	void TearDown() override
	{
		// Leave nothing queued, cached or backed off for the next test.
		gp_count += 2;
		scan(100000);
		while (host::rcu_grace_period() || host::run_pending_work(0))
			gp_count += 2;
		scan(100000);
		EXPECT_EQ(count(), count_empty);
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			atomic_set(&kfree_rcu_cpu[cpu].backoff_page_cache_fill, 0);
	}
	static void *queue_object()
	{
		auto *o = static_cast<char *>(kmalloc(64, GFP_KERNEL));
		kvfree_call_rcu_batched(reinterpret_cast<struct rcu_callback *>(o + 16), o);
		return o;
	}
	static void cache_pages(int cpu, int n)
	{
		struct kvfree_cpu_state *krcp = &kfree_rcu_cpu[cpu];
		for (int i = 0; i < n; i++) {
			unsigned long page = get_free_pages_noprof(GFP_KERNEL, 0);
			ASSERT_NE(page, 0UL);
			unsigned long flags = _raw_spin_lock_irqsave(&krcp->lock);
			ASSERT_TRUE(put_cached_bnode(krcp, reinterpret_cast<struct kvfree_bulk_page *>(page)));
			_raw_spin_unlock_irqrestore(&krcp->lock, flags);
		}
	}
};

TEST_F(KfreeRcuShrinker, NothingQueuedCountsAsEmptyAndAScanStops)
{
	EXPECT_EQ(count(), count_empty);
	EXPECT_EQ(scan(128), scan_stop);
}

TEST_F(KfreeRcuShrinker, CountsQueuedObjectsOfEveryProcessorAndBacksOffRefills)
{
	// Without cached pages objects are chained through their records; with
	// them, packed 1019 to a page.
	for (int i = 0; i < 3; i++)
		queue_object();
	host::set_this_cpu(2);
	cache_pages(2, 3);
	EXPECT_EQ(count(), 3UL + 3);
	for (int i = 0; i < 1020; i++) // a full page and one more
		queue_object();
	host::set_this_cpu(0);
	EXPECT_EQ(atomic_read(&kfree_rcu_cpu[2].bulk_count[0]), 1020);
	EXPECT_EQ(count(), 3UL + 1020 + 1);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		EXPECT_EQ(atomic_read(&kfree_rcu_cpu[cpu].backoff_page_cache_fill), 1) << cpu;
	EXPECT_EQ(host::rcu_pending(), 0); // no callback per object
}

TEST_F(KfreeRcuShrinker, ScanFreesWhatIsReadyAndEmptiesThePageCaches)
{
	void *packed[3], *chained[2];
	cache_pages(0, 1);
	for (auto &o : packed)
		o = queue_object();
	host::set_this_cpu(1);
	for (auto &o : chained)
		o = queue_object();
	host::set_this_cpu(0);
	cache_pages(1, 1);
	EXPECT_EQ(count(), 3UL + 2 + 1);

	long pages_before = host::free_page_blocks_live();
	gp_count += 4; // the objects' grace period has ended
	EXPECT_EQ(scan(128), 6UL);
	for (auto *o : packed)
		EXPECT_EQ(freed_objects.count(o), 1U);
	for (auto *o : chained)
		EXPECT_EQ(freed_objects.count(o), 1U);
	// Processor 1's cached page is freed; processor 0's drained block page
	// goes back to its emptied cache.
	EXPECT_EQ(kfree_rcu_cpu[1].nr_bkv_objs, 0);
	EXPECT_EQ(kfree_rcu_cpu[0].nr_bkv_objs, 1);
	EXPECT_EQ(host::free_page_blocks_live(), pages_before - 1);
	EXPECT_EQ(count(), 1UL);
}

TEST_F(KfreeRcuShrinker, ScanLeavesObjectsWhoseGracePeriodRunsToTheBatchWork)
{
	void *objs[3];
	for (auto &o : objs)
		o = queue_object();
	// The grace period has not ended: the scan detaches them into a batch
	// that waits for one instead of freeing them early.
	EXPECT_EQ(scan(1), 3UL);
	EXPECT_TRUE(freed_objects.empty());
	EXPECT_EQ(count(), count_empty);
	EXPECT_EQ(host::rcu_pending(), 1);
	gp_count += 4;
	host::rcu_grace_period();
	host::run_pending_work(0);
	for (auto *o : objs)
		EXPECT_EQ(freed_objects.count(o), 1U);
}

TEST_F(KfreeRcuShrinker, ScanStopsOnceItsTargetIsMet)
{
	for (int i = 0; i < 4; i++)
		queue_object();
	host::set_this_cpu(3);
	for (int i = 0; i < 2; i++)
		queue_object();
	host::set_this_cpu(0);
	gp_count += 4;
	// Processor 0 alone meets a target of 4: processor 3 keeps its objects.
	EXPECT_EQ(scan(4), 4UL);
	EXPECT_EQ(count(), 2UL);
	EXPECT_EQ(scan(10), 2UL);
	EXPECT_EQ(count(), count_empty);
}

// ---- The monitor and the page-cache refill once the scheduler runs ----------

class KfreeRcuMonitor : public KfreeRcuShrinker {
protected:
	void SetUp() override
	{
		KfreeRcuShrinker::SetUp();
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
		host::printk_clear();
	}
	void TearDown() override
	{
		// Nothing freed before its grace period, nothing leaked for fear of it.
		EXPECT_EQ(host::warn_count(), 0);
		rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
		for (auto &krc : kfree_rcu_cpu) {
			cancel_delayed_work_sync(&krc.monitor_work);
			cancel_delayed_work_sync(&krc.page_cache_work);
			hrtimer_cancel(&krc.hrtimer);
			atomic_set(&krc.work_in_progress, 0);
		}
		host::fail_nth_alloc(0);
		KfreeRcuShrinker::TearDown();
	}
	// Ticks one by one, running due timers as the timer softirq would.
	static void tick(unsigned long n)
	{
		while (n--) {
			host_advance_jiffies(1);
			run_timer_softirq();
		}
	}
	static struct kvfree_cpu_state *krc0() { return &kfree_rcu_cpu[0]; }
	static bool monitor_pending() { return work_pending(&krc0()->monitor_work.work); }
	static long monitor_due_in() { return static_cast<long>(krc0()->monitor_work.timer.expires - jiffies); }
	static bool batch_busy(int i) { return ::batch_busy(&krc0()->krw_arr[i]); }
	// Runs what came due on the work list (a monitor or a batch).
	static void run_work() { host::run_pending_work(0); }
};

TEST_F(KfreeRcuMonitor, MonitorRunsFiveSecondsAfterTheFirstObjectAndIsNeverPushedBack)
{
	cache_pages(0, 1);
	queue_object();
	ASSERT_TRUE(monitor_pending());
	EXPECT_EQ(monitor_due_in(), 500);
	tick(100);
	queue_object();
	EXPECT_EQ(monitor_due_in(), 400); // an earlier run stays

	tick(399);
	run_work();
	EXPECT_EQ(count(), 2UL); // nothing has run yet
	EXPECT_EQ(host::rcu_pending(), 0);
	tick(100); // coarse wheel levels may run it somewhat late, never early
	run_work();
	EXPECT_FALSE(monitor_pending());
	EXPECT_EQ(count(), count_empty); // detached into a batch
	EXPECT_TRUE(batch_busy(0));
	EXPECT_EQ(host::rcu_pending(), 1);
	host::rcu_grace_period();
	run_work();
	EXPECT_EQ(freed_objects.size(), 2U);
	EXPECT_FALSE(batch_busy(0));
	EXPECT_FALSE(monitor_pending()); // nothing left to watch
}

TEST_F(KfreeRcuMonitor, AFullPageBringsTheMonitorForwardToTheNextTick)
{
	cache_pages(0, 2);
	for (unsigned long i = 0; i + 1 < KVFREE_BULK_MAX_ENTR; i++)
		queue_object();
	EXPECT_EQ(monitor_due_in(), 500);
	queue_object(); // the page is full
	EXPECT_EQ(monitor_due_in(), 1);
	queue_object(); // a second page starts; the monitor stays due
	EXPECT_EQ(monitor_due_in(), 1);
	tick(2);
	run_work();
	EXPECT_EQ(count(), count_empty); // both pages went into the batch
	EXPECT_TRUE(batch_busy(0));
	EXPECT_EQ(host::rcu_pending(), 1); // one grace period for 1020 objects
	host::rcu_grace_period();
	run_work();
	EXPECT_EQ(freed_objects.size(), KVFREE_BULK_MAX_ENTR + 1);
}

TEST_F(KfreeRcuMonitor, BusyBatchesLeaveObjectsToTheNextRunUnlessTheirGracePeriodHasPassed)
{
	void *objs[4];
	cache_pages(0, 4);
	for (int i = 0; i < 2; i++) { // each run fills one batch
		objs[i] = queue_object();
		tick(600);
		run_work();
		EXPECT_TRUE(batch_busy(i)) << i;
	}
	objs[2] = queue_object();
	tick(600);
	run_work();
	// No batch free: the object waits and the monitor comes again.
	EXPECT_EQ(count(), 1UL + 1); // the queued object and a cached page
	ASSERT_TRUE(monitor_pending());
	EXPECT_EQ(monitor_due_in(), 500);
	EXPECT_TRUE(freed_objects.empty());

	// Its own grace period ends: the monitor frees its block itself,
	// although both batches are still busy.
	gp_count += 4;
	tick(600);
	run_work();
	EXPECT_EQ(freed_objects.count(objs[2]), 1U);
	EXPECT_TRUE(batch_busy(0) && batch_busy(1));
	EXPECT_FALSE(monitor_pending());

	objs[3] = queue_object();
	host::rcu_grace_period(); // the batches' grace periods
	run_work();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(freed_objects.count(objs[i]), 1U) << i;
	EXPECT_EQ(freed_objects.count(objs[3]), 0U);
	EXPECT_TRUE(monitor_pending()); // objs[3] still has its run coming
}

TEST_F(KfreeRcuMonitor, BarrierFreesEverythingQueuedEvenWhileBothBatchesAreBusy)
{
	std::set<void *> objs;
	cache_pages(0, 1);
	for (int i = 0; i < 2; i++) {
		objs.insert(queue_object());
		tick(600);
		run_work();
	}
	ASSERT_TRUE(batch_busy(0) && batch_busy(1));
	for (int i = 0; i < 3; i++)
		objs.insert(queue_object());
	host::set_this_cpu(1); // another processor's, chained (no page there)
	objs.insert(queue_object());
	host::set_this_cpu(0);

	kvfree_rcu_barrier_batched();
	EXPECT_EQ(freed_objects, objs);
	EXPECT_EQ(count(), 1UL); // the page of processor 0 went back to its cache
	EXPECT_FALSE(monitor_pending());
	EXPECT_FALSE(work_pending(&kfree_rcu_cpu[1].monitor_work.work));
	EXPECT_FALSE(batch_busy(0) || batch_busy(1));
}

TEST_F(KfreeRcuMonitor, NoPageStartsARefillFromATimerOrLaterUnderMemoryPressure)
{
	host::set_ktime(1000000000);
	// No cached page: the object is chained and a refill starts from the
	// hrtimer, which hands it to the high-priority queue.
	void *o = queue_object();
	EXPECT_EQ(atomic_read(&krc0()->head_count), 1);
	EXPECT_TRUE(hrtimer_active(&krc0()->hrtimer));
	EXPECT_EQ(atomic_read(&krc0()->work_in_progress), 1);
	queue_object(); // one refill at a time
	hrtimer_run_queues();
	EXPECT_FALSE(hrtimer_active(&krc0()->hrtimer));
	EXPECT_EQ(host::pending_work(), 1);
	run_work();
	EXPECT_EQ(krc0()->nr_bkv_objs, rcu_min_cached_objs);
	EXPECT_EQ(atomic_read(&krc0()->work_in_progress), 0);
	queue_object(); // packed now
	EXPECT_EQ(atomic_read(&krc0()->bulk_count[0]), 1);

	// Under memory pressure (the shrinker counted): the refill waits
	// rcutree.rcu_delay_page_cache_fill_msec and takes one page.
	kvfree_rcu_barrier_batched();
	EXPECT_EQ(freed_objects.count(o), 1U);
	scan(100000); // empties the cache
	EXPECT_EQ(count(), count_empty); // and the count sets the back-off flag
	ASSERT_EQ(krc0()->nr_bkv_objs, 0);
	queue_object();
	EXPECT_FALSE(hrtimer_active(&krc0()->hrtimer));
	ASSERT_TRUE(work_pending(&krc0()->page_cache_work.work));
	EXPECT_EQ(static_cast<long>(krc0()->page_cache_work.timer.expires - jiffies), 500);
	tick(499);
	EXPECT_EQ(host::pending_work(), 0);
	tick(100);
	run_work();
	EXPECT_EQ(krc0()->nr_bkv_objs, 1);
	EXPECT_EQ(atomic_read(&krc0()->backoff_page_cache_fill), 0);
}

TEST_F(KfreeRcuMonitor, WithoutAPageOrARecordTheCallerWaitsAndFrees)
{
	auto *o = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	host::fail_nth_alloc(1); // the page the single-argument form asks for
	kvfree_call_rcu_batched(nullptr, o);
	EXPECT_EQ(freed_objects.count(o), 1U);
	EXPECT_EQ(count(), count_empty);
	EXPECT_FALSE(monitor_pending());
}

} // namespace
