// The "rcu-kfree" shrinker of batched freeing: what it counts (queued
// objects and cached pages, and the back-off it sets) and what a scan
// frees. The batching code is compiled into this program alone; the host
// layer's own kvfree_call_rcu serves every other program, so the one under
// test is renamed here, as is the bulk free (the host slab caches know no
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
#include "bits_services.h"
#include "formats_services.h"
#include "hashq_services.h"
#include "host_layer.h"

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

} // namespace
