// The slab allocator's per-CPU side on host pages: CPU slabs and free
// lists, remote frees, per-CPU partial chains and their drain, the node
// list's minimum, bulk operations, the cache files, and several host
// threads acting as CPUs at once.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <kavro/mmzone.h>
#include <kavro/percpu.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include "bits_services.h"
#include "host_layer.h"

namespace host {
long pages_in_use();
}

namespace {
class SlabPcpu : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The host's page budget has no room for the shuffled orders of
		// every start-up cache next to the slabs these tests keep.
		slab_freelist_random = false;
		if (!kmalloc_caches[KMALLOC_NORMAL][3])
			kmem_cache_init();
	}
	void SetUp() override
	{
		saved_state = slab_state;
		slab_state = 2;
		host::set_this_cpu(0);
		s = slab_create_cache("pcpu_test", 200, nullptr, KMC_NO_MERGE);
		ASSERT_NE(s, nullptr);
		per = s->geometry & 0xffff;
	}
	void TearDown() override
	{
		host::set_this_cpu(0);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			flush_cpu_slab(s, cpu);
		slab_destroy_cache(s);
		slab_state = saved_state;
	}
	struct kmem_cache_percpu *cpu(unsigned n) { return per_cpu_ptr(s->cpu_slab, n); }
	void *alloc_on(unsigned c)
	{
		host::set_this_cpu(c);
		void *o = slab_alloc(s, GFP_KERNEL);
		host::set_this_cpu(0);
		return o;
	}
	void free_on(unsigned c, void *o)
	{
		host::set_this_cpu(c);
		slab_free(s, o);
		host::set_this_cpu(0);
	}
	std::string show(const char *name)
	{
		char buf[4096];
		long n = slab_attr_show(s, name, buf);
		return n < 0 ? std::to_string(n) : std::string(buf, n);
	}
	int saved_state = 0;
	struct kmem_cache *s = nullptr;
	unsigned per = 0;
};

TEST_F(SlabPcpu, RemoteFreeGoesToTheSlabUntilTheCpuListRunsDry)
{
	for (unsigned c = 0; c < NR_CPUS; c++)
		EXPECT_EQ(cpu(c)->tid, c); // each CPU's ids start at its number
	void *a = alloc_on(0);
	struct page *slab = slab_page_of(a);
	EXPECT_EQ(cpu(0)->slab, slab);
	EXPECT_TRUE(slab_frozen(slab));
	const unsigned long tid = cpu(0)->tid;
	void *b = alloc_on(0);
	EXPECT_EQ(cpu(0)->tid, tid + 1);

	// Freed on CPU 1: onto the frozen slab's own list, not CPU 0's.
	void *cpu_head = cpu(0)->freelist;
	free_on(1, a);
	EXPECT_EQ(cpu(0)->freelist, cpu_head);
	EXPECT_EQ(reinterpret_cast<void *>(slab->private_data), a);
	EXPECT_EQ(cpu(1)->slab, nullptr);
	EXPECT_EQ(cpu(1)->partial, nullptr);

	// CPU 0 gets it back only once its own list is used up.
	std::vector<void *> rest;
	for (unsigned i = 2; i < per; i++) {
		rest.push_back(alloc_on(0));
		EXPECT_NE(rest.back(), a);
	}
	EXPECT_EQ(cpu(0)->freelist, nullptr);
	EXPECT_EQ(alloc_on(0), a);
	EXPECT_EQ(cpu(0)->slab, slab);
	// Freed on the owning CPU: straight onto its list.
	free_on(0, b);
	EXPECT_EQ(cpu(0)->freelist, b);
	free_on(0, a);
	for (void *o : rest)
		free_on(0, o);
	EXPECT_EQ(slab_live_objects(s), 0);
}

TEST_F(SlabPcpu, FullSlabsFreedRemotelyGoOnThePartialChainAndDrain)
{
	slab_set_cpu_partial(s, per); // a chain of 2 slabs at most
	ASSERT_EQ(s->cpu_partial_slab_limit, 2U);
	// Four full slabs made on CPU 0 (the fifth is its CPU slab).
	std::vector<std::vector<void *>> slabs(4);
	for (auto &v : slabs)
		for (unsigned i = 0; i < per; i++)
			v.push_back(alloc_on(0));
	void *last = alloc_on(0);
	for (auto &v : slabs) {
		EXPECT_FALSE(slab_frozen(slab_page_of(v[0])));
		EXPECT_EQ(slab_inuse_of(slab_page_of(v[0])), per);
	}
	const unsigned long node_before = s->node.partial_count;
	// One free on CPU 1 from each: the first two build its chain, the
	// third finds the chain at its limit and sends it to the node list.
	free_on(1, slabs[0][0]);
	free_on(1, slabs[1][0]);
	EXPECT_EQ(cpu(1)->partial, slab_page_of(slabs[1][0]));
	EXPECT_EQ(slab_chain_slabs(cpu(1)->partial), 2);
	EXPECT_EQ(show("slabs_cpu_partial"), std::to_string(per) + "(2) C1=" + std::to_string(per) + "(2)\n");
	free_on(1, slabs[2][0]);
	EXPECT_EQ(cpu(1)->partial, slab_page_of(slabs[2][0]));
	EXPECT_EQ(slab_chain_slabs(cpu(1)->partial), 1);
	EXPECT_EQ(s->node.partial_count, node_before + 2);
	EXPECT_EQ(show("partial"), std::to_string(node_before + 2) + "\n");
	EXPECT_EQ(show("objects_partial"), std::to_string(2 * (per - 1)) + "\n");

	// CPU 1 allocates from its chain before touching the node list.
	EXPECT_EQ(alloc_on(1), slabs[2][0]);
	EXPECT_EQ(cpu(1)->slab, slab_page_of(slabs[2][0]));
	EXPECT_EQ(cpu(1)->partial, nullptr);
	EXPECT_EQ(show("cpu_slabs"), "2\n");

	free_on(1, slabs[2][0]);
	slabs[0].erase(slabs[0].begin());
	slabs[1].erase(slabs[1].begin());
	slabs[2].erase(slabs[2].begin());
	for (auto &v : slabs)
		for (void *o : v)
			free_on(2, o);
	free_on(0, last);
	EXPECT_EQ(slab_live_objects(s), 0);
}

TEST_F(SlabPcpu, ZeroCpuPartialKeepsOneSlabAndSearchesTakeOne)
{
	EXPECT_EQ(slab_attr_store(s, "cpu_partial", "0\n", 2), 2);
	EXPECT_EQ(show("cpu_partial"), "0\n");
	EXPECT_EQ(s->cpu_partial_slab_limit, 0U);
	std::vector<void *> objs;
	for (unsigned i = 0; i < 4 * per; i++)
		objs.push_back(alloc_on(0));
	// Full slabs freed into on CPU 2 replace one another on its chain.
	for (unsigned k = 0; k < 3; k++) {
		free_on(2, objs[k * per]);
		ASSERT_NE(cpu(2)->partial, nullptr);
		EXPECT_EQ(slab_chain_slabs(cpu(2)->partial), 1);
	}
	flush_cpu_slab(s, 2);
	const unsigned long node = s->node.partial_count;
	EXPECT_GE(node, 3UL);
	// A refill on CPU 3 takes exactly one slab off the node list.
	void *x = alloc_on(3);
	EXPECT_EQ(s->node.partial_count, node - 1);
	EXPECT_EQ(cpu(3)->partial, nullptr);
	free_on(3, x);
	objs[0] = objs[per] = objs[2 * per] = nullptr;
	for (void *o : objs)
		if (o)
			free_on(0, o);
	EXPECT_EQ(slab_live_objects(s), 0);
}

TEST_F(SlabPcpu, EmptySlabsStayUntilTheNodeListHoldsItsMinimum)
{
	ASSERT_EQ(slab_attr_store(s, "min_partial", "2", 1), 1);
	EXPECT_EQ(slab_attr_store(s, "min_partial", "x", 1), -EINVAL);
	EXPECT_EQ(show("min_partial"), "2\n");
	const long pages = host::pages_in_use();
	std::vector<std::vector<void *>> slabs(4);
	for (auto &v : slabs)
		for (unsigned i = 0; i < per; i++)
			v.push_back(alloc_on(0));
	flush_cpu_slab(s, 0);
	const long slab_pages = host::pages_in_use() - pages;
	const long pages_per_slab = 1L << (s->geometry >> 16);
	// One object freed from each full slab, on CPU 1, then its chain drained.
	for (auto &v : slabs) {
		free_on(1, v.back());
		v.pop_back();
	}
	flush_cpu_slab(s, 1);
	ASSERT_EQ(s->node.partial_count, 4UL);
	// Emptying slabs on the node list: discarded while it holds 2 or more.
	for (unsigned k = 0; k < 4; k++) {
		for (void *o : slabs[k])
			free_on(2, o);
		EXPECT_EQ(s->node.partial_count, k < 3 ? 3UL - k : 1UL) << k;
	}
	EXPECT_EQ(host::pages_in_use() - pages, slab_pages - 3 * pages_per_slab);
	// Shrinking frees the rest; a write of anything but '1' is refused.
	EXPECT_EQ(slab_attr_store(s, "shrink", "0", 1), -EINVAL);
	EXPECT_EQ(slab_attr_store(s, "shrink", "1\n", 2), 2);
	EXPECT_EQ(s->node.partial_count, 0UL);
	EXPECT_EQ(host::pages_in_use(), pages);
}

TEST_F(SlabPcpu, ShrinkOrdersTheNodeListByFreeObjects)
{
	ASSERT_EQ(slab_attr_store(s, "min_partial", "100", 3), 3);
	std::vector<std::vector<void *>> slabs(3);
	for (auto &v : slabs)
		for (unsigned i = 0; i < per; i++)
			v.push_back(alloc_on(0));
	flush_cpu_slab(s, 0);
	// Free 3, 1 and 2 objects of the three slabs, then move them to the node list.
	const unsigned frees[3] = {3, 1, 2};
	for (int k = 0; k < 3; k++)
		for (unsigned i = 0; i < frees[k]; i++) {
			free_on(1, slabs[k].back());
			slabs[k].pop_back();
		}
	flush_cpu_slab(s, 1);
	slab_shrink(s);
	std::vector<unsigned> order;
	struct page *p;
	list_for_each_entry(p, &s->node.partial, slab_list)
		order.push_back(slab_objects_of(p) - slab_inuse_of(p));
	EXPECT_EQ(order, (std::vector<unsigned>{1, 2, 3}));
	for (auto &v : slabs)
		for (void *o : v)
			free_on(0, o);
}

TEST_F(SlabPcpu, BulkFreeOfInterleavedSlabsLosesNothing)
{
	ASSERT_EQ(slab_attr_store(s, "min_partial", "100", 3), 3);
	std::vector<void *> objs(4 * per);
	ASSERT_EQ(slab_alloc_bulk(s, GFP_KERNEL, objs.size(), objs.data()), static_cast<int>(objs.size()));
	EXPECT_EQ(std::set<void *>(objs.begin(), objs.end()).size(), objs.size());
	EXPECT_EQ(slab_live_objects(s), static_cast<long>(objs.size()));
	std::mt19937 rng(7);
	std::shuffle(objs.begin(), objs.end(), rng);
	const std::set<void *> all(objs.begin(), objs.end());
	slab_free_bulk(s, objs.size(), objs.data());
	EXPECT_EQ(slab_live_objects(s), 0);
	// Every object is free again: taking as many back yields the same set.
	std::vector<void *> again(all.size());
	ASSERT_EQ(slab_alloc_bulk(s, GFP_KERNEL, again.size(), again.data()), static_cast<int>(again.size()));
	EXPECT_EQ(std::set<void *>(again.begin(), again.end()), all);
	slab_free_bulk(nullptr, again.size(), again.data());
	EXPECT_EQ(slab_live_objects(s), 0);
}

TEST_F(SlabPcpu, FreedObjectsAreWipedWhenAsked)
{
	const bool saved = init_on_free;
	init_on_free = true;
	void *o = alloc_on(0);
	memset(o, 0xaa, 200);
	free_on(0, o);
	const unsigned char *b = static_cast<const unsigned char *>(o);
	for (unsigned i = 0; i < 200; i++) {
		if (i < s->offset || i >= s->offset + 4) {
			ASSERT_EQ(b[i], 0) << i;
		}
	}
	void *again = alloc_on(0);
	ASSERT_EQ(again, o);
	EXPECT_EQ(*reinterpret_cast<unsigned long *>(static_cast<char *>(o) + s->offset), 0UL);
	free_on(0, again);
	init_on_free = saved;
}

TEST_F(SlabPcpu, FilesShowTheCache)
{
	static const struct {
		const char *file;
		std::string text;
	} cases[] = {
		{"slab_size", "200\n"},  {"object_size", "200\n"}, {"align", "8\n"},
		{"hwcache_align", "0\n"}, {"destroy_by_rcu", "0\n"}, {"usersize", "0\n"},
		{"aliases", "0\n"},      {"ctor", ""},             {"cpu_partial", "120\n"},
		{"shrink", ""},         {"nosuch", "-5"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(show(c.file), c.text) << c.file;
	EXPECT_EQ(show("objs_per_slab"), std::to_string(per) + "\n");
	EXPECT_EQ(slab_attr_store(s, "slab_size", "1", 1), -EIO);
	EXPECT_EQ(s->cpu_partial_slab_limit, (2 * 120 + per - 1) / per);

	char name[32];
	static const struct {
		slab_flags_t flags;
		unsigned size;
		const char *name;
	} names[] = {{0, 64, ":0000064"}, {KMC_RECLAIM_ACCOUNT, 96, ":a-0000096"},
		     {KMC_CACHE_DMA | KMC_RECLAIM_ACCOUNT, 8, ":da-0000008"}};
	for (const auto &n : names) {
		struct kmem_cache fake = {};
		fake.flags = n.flags;
		fake.size = n.size;
		fake.name = "x";
		fake.refcount = 1;
		ASSERT_EQ(slab_sysfs_name(&fake, name, sizeof(name)), 0);
		EXPECT_STREQ(name, n.name);
	}
	ASSERT_EQ(slab_sysfs_name(s, name, sizeof(name)), 0);
	EXPECT_STREQ(name, "pcpu_test"); // never merged: its own name
}

// Four threads act as the four CPUs: each allocates, hands half of what
// it got to the next CPU to free, and frees what it was handed. Slabs are
// made beforehand and kept (the host has few pages); every object carries
// its owner's mark to catch a double hand-out.
TEST_F(SlabPcpu, CpusAllocateAndFreeConcurrently)
{
	const long pages = host::pages_in_use();
	ASSERT_EQ(slab_attr_store(s, "min_partial", "1000", 4), 4);
	slab_set_cpu_partial(s, 0);
	std::vector<void *> prime(20 * per);
	for (auto &o : prime)
		ASSERT_NE(o = alloc_on(0), nullptr);
	for (auto &o : prime)
		free_on(0, o);
	flush_cpu_slab(s, 0);

	struct mailbox {
		std::mutex lock;
		std::vector<void *> items;
	};
	static mailbox boxes[NR_CPUS];
	std::atomic<int> failures{0}, nulls{0};
	constexpr int ROUNDS = 300, BATCH = 12;
	constexpr size_t BOX_MAX = 24;
	auto worker = [&](unsigned me) {
		host::set_this_cpu(me);
		std::vector<void *> mine;
		for (int r = 0; r < ROUNDS; r++) {
			for (int i = 0; i < BATCH; i++) {
				auto *o = static_cast<unsigned long *>(slab_alloc(s, GFP_KERNEL));
				if (!o) {
					nulls++;
					continue;
				}
				for (int w = 0; w < 50; w++)
					o[w] = me << 24 | r;
				mine.push_back(o);
			}
			std::vector<void *> handed;
			{
				std::lock_guard<std::mutex> g(boxes[me].lock);
				handed.swap(boxes[me].items);
			}
			for (void *o : handed)
				slab_free(s, o);
			for (size_t i = 0; i < mine.size(); i++) {
				auto *o = static_cast<unsigned long *>(mine[i]);
				for (int w = 0; w < 50; w++)
					if (o[w] != (me << 24 | static_cast<unsigned long>(r)))
						failures++;
			}
			size_t half = mine.size() / 2;
			{
				mailbox &next = boxes[(me + 1) % NR_CPUS];
				std::lock_guard<std::mutex> g(next.lock);
				if (next.items.size() >= BOX_MAX)
					half = 0; // the next CPU lags: free everything here
				next.items.insert(next.items.end(), mine.begin(), mine.begin() + half);
			}
			for (size_t i = half; i < mine.size(); i++)
				slab_free(s, mine[i]);
			mine.clear();
		}
	};
	std::vector<std::thread> threads;
	for (unsigned c = 0; c < NR_CPUS; c++)
		threads.emplace_back(worker, c);
	for (auto &t : threads)
		t.join();
	host::set_this_cpu(0);
	for (auto &b : boxes)
		for (void *o : b.items)
			slab_free(s, o);
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(nulls.load(), 0);
	EXPECT_EQ(slab_live_objects(s), 0);
	for (unsigned c = 0; c < NR_CPUS; c++)
		flush_cpu_slab(s, c);
	unsigned long free_objs = 0;
	struct page *p;
	list_for_each_entry(p, &s->node.partial, slab_list) {
		EXPECT_EQ(slab_inuse_of(p), 0U);
		free_objs += slab_objects_of(p);
	}
	EXPECT_GE(free_objs, prime.size());
	ASSERT_EQ(slab_attr_store(s, "min_partial", "0", 1), 1);
	slab_shrink(s);
	EXPECT_EQ(host::pages_in_use(), pages);
}
} // namespace
