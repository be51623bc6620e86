// The slab allocator on host pages: kmalloc size classes, the zero-size
// pointer, merging of compatible caches and object reuse.
#include <gtest/gtest.h>
#include <set>
#include <vector>

#include <kavro/mmzone.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include "host_layer.h"

namespace {
class Slab : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!kmalloc_caches[KMALLOC_NORMAL][3])
			kmem_cache_init();
	}
	void SetUp() override { saved_state = slab_state; slab_state = 2; }
	void TearDown() override { slab_state = saved_state; }
	int saved_state = 0;
};

TEST_F(Slab, SizesLandInTheirClasses)
{
	static const struct {
		size_t request;
		const char *cache;
		unsigned size;
	} cases[] = {{1, "kmalloc-8", 8},       {8, "kmalloc-8", 8},       {9, "kmalloc-16", 16},
		     {65, "kmalloc-96", 96},    {97, "kmalloc-128", 128},  {129, "kmalloc-192", 192},
		     {193, "kmalloc-256", 256}, {1025, "kmalloc-2k", 2048}, {8192, "kmalloc-8k", 8192}};
	for (const auto &c : cases) {
		const struct kmem_cache *s = kmalloc_slab(c.request, GFP_KERNEL);
		ASSERT_NE(s, nullptr) << c.request;
		EXPECT_STREQ(s->name, c.cache) << c.request;
		EXPECT_EQ(s->object_size, c.size) << c.request;
	}
	EXPECT_STREQ(kmalloc_slab(100, __GFP_RECLAIMABLE)->name, "kmalloc-rcl-128");
	EXPECT_STREQ(kmalloc_slab(100, __GFP_RECLAIMABLE | __GFP_DMA)->name, "dma-kmalloc-128");
}

// What a kmalloc of a size really provides: its class up to 8 KiB, whole
// pages of the needed order up to 4 MiB, the size itself beyond.
TEST_F(Slab, SizeRoundupFollowsClassesAndPageOrders)
{
	static const struct {
		size_t request, provided;
	} cases[] = {{0, 0},	       {1, 8},		     {97, 128},		   {8192, 8192},
		     {8193, 16384},    {12289, 16384},	     {16384, 16384},	   {16385, 32768},
		     {100000, 131072}, {4u << 20, 4u << 20}, {(4u << 20) - 1, 4u << 20}, {(4u << 20) + 1, (4u << 20) + 1}};
	for (const auto &c : cases)
		EXPECT_EQ(kmalloc_size_roundup(c.request), c.provided) << c.request;
}

// A large block has the order its size needs, also for sizes a size class
// could hold.
TEST_F(Slab, LargeBlocksHaveTheOrderOfTheirSize)
{
	static const struct {
		size_t size;
		unsigned int order;
	} cases[] = {{100, 0}, {4097, 1}, {8192, 1}, {8193, 2}};
	for (const auto &c : cases) {
		const unsigned long before = node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B);
		void *p = slab_kmalloc_large(c.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.size;
		// The block is accounted at its full size, in pages.
		EXPECT_EQ(node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B) - before, 1ul << c.order)
			<< c.size;
		memset(p, 0x5a, c.size);
		slab_kfree(p);
	}
}

TEST_F(Slab, ZeroSizeRequestsGetTheSpecialPointer)
{
	EXPECT_EQ(slab_kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	slab_kfree(ZERO_SIZE_PTR);
	slab_kfree(nullptr);
	EXPECT_EQ(slab_ksize(ZERO_SIZE_PTR), 0U);
}

TEST_F(Slab, ObjectsComeFromTheirClassAndAreReused)
{
	struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(9)];
	const long live = slab_live_objects(s);
	std::set<void *> seen;
	void *objs[300];
	for (auto &o : objs) {
		o = slab_kmalloc(9, GFP_KERNEL | __GFP_ZERO);
		ASSERT_NE(o, nullptr);
		EXPECT_TRUE(seen.insert(o).second);
		EXPECT_EQ(reinterpret_cast<unsigned long>(o) % 8, 0UL);
		EXPECT_EQ(slab_ksize(o), 16U);
		memset(o, 0x77, 16);
	}
	EXPECT_EQ(slab_live_objects(s), live + 300);
	for (auto &o : objs)
		slab_kfree(o);
	EXPECT_EQ(slab_live_objects(s), live);
	// A freed object is handed out again.
	void *again = slab_kmalloc(16, GFP_KERNEL);
	EXPECT_TRUE(seen.count(again));
	slab_kfree(again);
}

TEST_F(Slab, CompatibleCachesMergeIntoKmalloc)
{
	struct kmem_cache *s = slab_create_cache("merged_60", 60, nullptr, 0);
	EXPECT_EQ(s, kmalloc_caches[KMALLOC_NORMAL][6]);
	EXPECT_STREQ(s->name, "kmalloc-64");
	const int refs = s->refcount;
	slab_destroy_cache(s);
	EXPECT_EQ(kmalloc_caches[KMALLOC_NORMAL][6]->refcount, refs - 1);

	// Unmergeable: a constructor, a no-merge flag, or a size too far off.
	struct kmem_cache_args args = {};
	args.ctor = [](void *p) { memset(p, 1, 60); };
	struct kmem_cache *own = slab_create_cache("own_60", 60, &args, 0);
	ASSERT_NE(own, nullptr);
	EXPECT_NE(own, kmalloc_caches[KMALLOC_NORMAL][6]);
	void *o = slab_alloc(own, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(*static_cast<unsigned char *>(o), 1);
	slab_free(own, o);
	slab_destroy_cache(own);
	struct kmem_cache *nomerge = slab_create_cache("nomerge_60", 60, nullptr, KMC_NO_MERGE);
	EXPECT_NE(nomerge, kmalloc_caches[KMALLOC_NORMAL][6]);
	slab_destroy_cache(nomerge);
	struct kmem_cache *odd = slab_create_cache("odd_40", 40, nullptr, 0);
	EXPECT_NE(odd, kmalloc_caches[KMALLOC_NORMAL][6]); // 48-byte slots: no class within 4 bytes
	slab_destroy_cache(odd);
	// Flags above bit 14 are refused.
	EXPECT_EQ(slab_create_cache("bad", 60, nullptr, 0x10000), nullptr);
}

// After start-up every cache record, the cache of caches' own included,
// is an object of the cache of caches, and new caches come from and go
// back to it.
TEST_F(Slab, CacheRecordsLiveInTheCacheOfCaches)
{
	ASSERT_NE(kmem_cache_cache, nullptr);
	EXPECT_STREQ(kmem_cache_cache->name, "kmem_cache");
	EXPECT_EQ(kmem_cache_cache->refcount, -1);
	int of_caches = 0;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		struct page *page = slab_page_of(s);
		ASSERT_TRUE(PageSlab(page)) << s->name;
		EXPECT_EQ(page_slab_cache(page), kmem_cache_cache) << s->name;
		of_caches += !strcmp(s->name, "kmem_cache");
	}
	EXPECT_EQ(of_caches, 1);

	const long live = slab_live_objects(kmem_cache_cache);
	struct kmem_cache *own = slab_create_cache("boot_check", 300, nullptr, KMC_NO_MERGE);
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(page_slab_cache(slab_page_of(own)), kmem_cache_cache);
	EXPECT_EQ(slab_live_objects(kmem_cache_cache), live + 1);
	void *o = slab_alloc(own, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	slab_free(own, o);
	slab_destroy_cache(own);
	EXPECT_EQ(slab_live_objects(kmem_cache_cache), live);
	// Its partial list is reachable from the moved record.
	unsigned long partial = 0;
	struct page *slab;
	list_for_each_entry(slab, &kmem_cache_cache->node.partial, slab_list) {
		EXPECT_EQ(page_slab_cache(slab), kmem_cache_cache);
		partial++;
	}
	EXPECT_EQ(partial, kmem_cache_cache->node.partial_count);
}

TEST_F(Slab, FreeingIntoTheWrongCacheGoesToTheOwner)
{
	struct kmem_cache *a = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(32)];
	struct kmem_cache *b = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(64)];
	void *o = slab_alloc(a, GFP_KERNEL);
	const long live_a = slab_live_objects(a), live_b = slab_live_objects(b);
	const int warns = host::warn_count();
	slab_free(b, o);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_EQ(slab_live_objects(a), live_a - 1);
	EXPECT_EQ(slab_live_objects(b), live_b);
}
} // namespace

namespace host {
long pages_in_use();
}

namespace {
TEST_F(Slab, TypesafeByRcuSlabsWaitForAGracePeriod)
{
	host::rcu_grace_period();
	struct kmem_cache *s = slab_create_cache("rcu_200", 200, nullptr, KMC_DESTROY_BY_RCU);
	ASSERT_NE(s, nullptr);
	const long pages = host::pages_in_use();
	void *objs[16];
	for (auto &o : objs)
		o = slab_alloc(s, GFP_KERNEL);
	EXPECT_EQ(host::pages_in_use(), pages + 1);
	for (auto &o : objs)
		slab_free(s, o);
	slab_destroy_cache(s);
	// The slab's page stays until readers are done with it.
	EXPECT_EQ(host::pages_in_use(), pages + 1);
	EXPECT_GE(host::rcu_grace_period(), 1);
	EXPECT_EQ(host::pages_in_use(), pages);
}
} // namespace

namespace {
// The geometry settings keep the order range ordered and shape new caches.
TEST_F(Slab, OrderSettingsStayOrderedAndShapeNewCaches)
{
	const unsigned int min = slub_min_order, max = slub_max_order, objs = slub_min_objects;
	static const struct {
		bool set_min;
		int order;
		unsigned int want_min, want_max;
	} steps[] = {{true, 5, 5, 5}, {false, 2, 2, 2}, {false, 12, 2, 10}, {true, -1, 2, 10},
		     {false, 3, 2, 3},    {true, 0, 0, 3}};
	for (const auto &st : steps) {
		if (st.set_min)
			slab_set_min_order(st.order);
		else
			slab_set_max_order(st.order);
		EXPECT_EQ(slub_min_order, st.want_min) << st.order;
		EXPECT_EQ(slub_max_order, st.want_max) << st.order;
	}
	// 4 present processors ask for 16 objects: 4 of 1000 bytes fill no
	// order-0 slab, so the smallest order that holds 16 is taken.
	struct kmem_cache *s = slab_create_cache("geo_1000", 1000, nullptr, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->geometry >> 16, 2U);
	slab_destroy_cache(s);
	slab_set_max_order(1);
	slub_min_objects = 2;
	s = slab_create_cache("geo_1000", 1000, nullptr, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->geometry, (0U << 16) | 4U);
	slab_destroy_cache(s);
	slab_set_min_order(1);
	s = slab_create_cache("geo_1000", 1000, nullptr, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->geometry, (1U << 16) | 8U);
	EXPECT_EQ(s->min_geometry, (0U << 16) | 4U);
	slab_destroy_cache(s);
	slub_min_order = min;
	slub_max_order = max;
	slub_min_objects = objs;
}

// Creation refuses bits above 14 with -22, drops bad user windows and
// keeps its own copy of the name; with merging disabled nothing merges.
TEST_F(Slab, CreationChecksFlagsWindowAndName)
{
	host::printk_clear();
	EXPECT_EQ(slab_create_cache("bad_flags", 60, nullptr, 0x8000), nullptr);
	EXPECT_NE(strstr(host::printk_log(), "__kmem_cache_create_args(bad_flags) failed with error -22"), nullptr);

	struct kmem_cache_args args = {};
	args.useroffset = 8; // an offset without a size
	char name[16] = "window_72";
	struct kmem_cache *s = slab_create_cache(name, 72, &args, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->useroffset, 0U);
	EXPECT_EQ(s->usersize, 0U);
	name[0] = 'X';
	EXPECT_STREQ(s->name, "window_72");
	slab_destroy_cache(s);

	// The debug bits are accepted and dropped.
	s = slab_create_cache("debug_72", 72, nullptr, KMC_NO_MERGE | 0x481);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->flags & 0x481U, 0U);
	EXPECT_TRUE(s->flags & KMC_CMPXCHG_DOUBLE);
	slab_destroy_cache(s);

	slab_merge_disabled = true;
	s = slab_create_cache("unmerged_60", 60, nullptr, 0);
	slab_merge_disabled = false;
	ASSERT_NE(s, nullptr);
	EXPECT_NE(s, kmalloc_caches[KMALLOC_NORMAL][6]);
	char dir[32];
	slab_merge_disabled = true;
	EXPECT_EQ(slab_sysfs_name(s, dir, sizeof(dir)), 0);
	slab_merge_disabled = false;
	EXPECT_STREQ(dir, "unmerged_60");
	slab_destroy_cache(s);
}
} // namespace

namespace {
// A new slab chains its objects in the cache's shuffled order, starting
// anywhere in it: the order is a permutation of the slots.
TEST_F(Slab, NewSlabsHandOutObjectsInTheShuffledOrder)
{
	struct kmem_cache *s = slab_create_cache("shuffled_200", 200, nullptr, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	const unsigned int n = s->geometry & 0xffff;
	ASSERT_GE(n, 2U);
	ASSERT_NE(s->shuffle_offsets, nullptr);
	std::set<unsigned int> slots(s->shuffle_offsets, s->shuffle_offsets + n);
	EXPECT_EQ(slots.size(), n);
	EXPECT_EQ(*slots.rbegin(), (n - 1) * s->size);

	std::vector<void *> objs(n);
	for (auto &o : objs)
		ASSERT_NE(o = slab_alloc(s, GFP_KERNEL), nullptr);
	const char *base = static_cast<const char *>(page_address(slab_page_of(objs[0])));
	unsigned int start = n;
	for (unsigned int i = 0; i < n; i++)
		if (s->shuffle_offsets[i] == static_cast<unsigned int>(static_cast<char *>(objs[0]) - base))
			start = i;
	ASSERT_LT(start, n);
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(static_cast<char *>(objs[i]) - base, s->shuffle_offsets[(start + i) % n]) << i;
	for (auto o : objs)
		slab_free(s, o);
	slab_destroy_cache(s);
}
} // namespace

namespace {
// A cache destroyed with objects out warns and stays allocated, off the
// list; once they are back, shutdown finds nothing left.
TEST_F(Slab, DestroyingACacheWithObjectsLeavesItAllocated)
{
	struct kmem_cache *s = slab_create_cache("leaky_100", 100, nullptr, KMC_NO_MERGE);
	ASSERT_NE(s, nullptr);
	void *a = slab_alloc(s, GFP_KERNEL), *b = slab_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	host::printk_clear();
	const int warns = host::warn_count();
	slab_destroy_cache(s);
	EXPECT_EQ(host::warn_count(), warns + 1);
	EXPECT_NE(strstr(host::printk_log(), "kmem_cache_destroy leaky_100: Slab cache still has objects"), nullptr);
	struct kmem_cache *c;
	list_for_each_entry(c, &slab_caches, list)
		EXPECT_NE(c, s);
	EXPECT_FALSE(__kmem_cache_empty(s));
	EXPECT_EQ(s->node.partial_count, 1UL);
	slab_free(s, a);
	slab_free(s, b);
	EXPECT_EQ(__kmem_cache_shutdown(s), 0);
	EXPECT_TRUE(__kmem_cache_empty(s));
	__kmem_cache_release(s);
	slab_free(kmem_cache_cache, s);
}
} // namespace
