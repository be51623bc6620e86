// Tests of the special-memory pools: granule rounding, the fit functions,
// several chunks with physical addresses and owners, fatal misuse, device-
// managed pools, allocation failure, and concurrent allocation.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/genalloc.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include "host_layer.h"

// A device's managed records for these tests, in place of the driver model:
// kept per device and released when the test says the device goes away.
namespace {
struct test_devres {
	dr_release_t release;
	struct device *dev;
	bool added;
	alignas(8) unsigned char data[16];
};
std::vector<test_devres *> devres_records;

test_devres *record_of(void *res)
{
	return reinterpret_cast<test_devres *>(static_cast<unsigned char *>(res) - offsetof(test_devres, data));
}

void release_device(struct device *dev)
{
	for (auto it = devres_records.begin(); it != devres_records.end();) {
		test_devres *dr = *it;
		if (dr->added && dr->dev == dev) {
			dr->release(dev, dr->data);
			kfree(dr);
			it = devres_records.erase(it);
		} else {
			++it;
		}
	}
}
} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	if (size > sizeof(test_devres::data))
		return nullptr;
	auto *dr = static_cast<test_devres *>(kzalloc(sizeof(test_devres), gfp));
	if (!dr)
		return nullptr;
	dr->release = release;
	devres_records.push_back(dr);
	return dr->data;
}

void devres_add(struct device *dev, void *res)
{
	record_of(res)->dev = dev;
	record_of(res)->added = true;
}

void devres_free(void *res)
{
	test_devres *dr = record_of(res);
	std::erase(devres_records, dr);
	kfree(dr);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (auto *dr : devres_records)
		if (dr->added && dr->dev == dev && dr->release == release && (!match || match(dev, dr->data, match_data)))
			return dr->data;
	return nullptr;
}

namespace {

alignas(4096) unsigned char arena[4][8192];

unsigned long addr_of(const void *p) { return reinterpret_cast<unsigned long>(p); }

class GenPool : public ::testing::Test {
protected:
	long live0 = 0;
	void SetUp() override
	{
		host::fail_nth_alloc(0);
		host::printk_clear();
		live0 = host::live_allocations();
	}
	void TearDown() override { EXPECT_EQ(host::live_allocations(), live0); }
};

TEST_F(GenPool, RequestsAreRoundedToGranules)
{
	gen_pool *pool = gen_pool_create(5, -1);
	ASSERT_NE(pool, nullptr);
	ASSERT_EQ(gen_pool_add(pool, addr_of(arena[0]), 4096, -1), 0);
	EXPECT_EQ(gen_pool_size(pool), 4096u);
	EXPECT_EQ(gen_pool_avail(pool), 4096u);

	unsigned long a = gen_pool_alloc(pool, 33);
	EXPECT_EQ(a, addr_of(arena[0]));
	EXPECT_EQ(gen_pool_avail(pool), 4096u - 64);
	unsigned long b = gen_pool_alloc(pool, 1);
	EXPECT_EQ(b, a + 64);
	EXPECT_EQ(gen_pool_alloc(pool, 0), 0u);
	EXPECT_EQ(gen_pool_alloc(pool, 4097), 0u);
	EXPECT_EQ(gen_pool_alloc(pool, ~0u), 0u);

	gen_pool_free(pool, a, 33);
	EXPECT_EQ(gen_pool_avail(pool), 4096u - 32);
	// The freed run is found again first.
	EXPECT_EQ(gen_pool_alloc(pool, 64), a);
	gen_pool_free(pool, a, 64);
	gen_pool_free(pool, b, 1);

	// Filling the chunk exactly, then nothing more.
	std::vector<unsigned long> all;
	for (int i = 0; i < 128; i++) {
		all.push_back(gen_pool_alloc(pool, 32));
		ASSERT_NE(all.back(), 0u);
	}
	EXPECT_EQ(gen_pool_alloc(pool, 1), 0u);
	EXPECT_EQ(gen_pool_avail(pool), 0u);
	for (auto x : all)
		gen_pool_free(pool, x, 32);
	EXPECT_EQ(gen_pool_avail(pool), 4096u);
	gen_pool_destroy(pool);
}

// Granule numbers taken in a 64-granule chunk of 16-byte granules, and the
// request, for each fit function; the expected start granule follows.
TEST_F(GenPool, FitFunctions)
{
	struct fit_case {
		const char *name;
		genpool_algo_t algo;
		std::vector<std::pair<int, int>> taken; // [first, last) runs allocated
		size_t request;                            // bytes
		long offset_data;                          // align or fixed offset, when used
		long expect;                               // granule, -1 for no fit
	};
	const fit_case cases[] = {
		{"first", gen_pool_first_fit, {{0, 3}}, 48, 0, 3},
		{"first, skips short gaps", gen_pool_first_fit, {{0, 3}, {5, 10}}, 48, 0, 10},
		// gaps of 5, 3 and 3 granules: the first 3-granule gap wins
		{"best", gen_pool_best_fit, {{0, 1}, {6, 7}, {10, 11}, {14, 64}}, 48, 0, 7},
		{"best, shortest wins", gen_pool_best_fit, {{0, 1}, {6, 7}, {11, 64}}, 48, 0, 7},
		{"best, none", gen_pool_best_fit, {{0, 62}}, 48, 0, -1},
		{"order-aligned 3 -> 4", gen_pool_first_fit_order_align, {{0, 1}}, 48, 0, 4},
		{"order-aligned 5 -> 8", gen_pool_first_fit_order_align, {{0, 9}}, 80, 0, 16},
		{"fixed", gen_pool_fixed_alloc, {{0, 2}}, 32, 5 * 16, 5},
		{"fixed, taken", gen_pool_fixed_alloc, {{0, 6}}, 32, 5 * 16, -1},
		{"fixed, partly taken", gen_pool_fixed_alloc, {{6, 7}}, 32, 5 * 16, -1},
		{"aligned 64", gen_pool_first_fit_align, {{0, 1}}, 16, 64, 4},
	};
	for (const auto &c : cases) {
		gen_pool *pool = gen_pool_create(4, -1);
		ASSERT_NE(pool, nullptr);
		ASSERT_EQ(gen_pool_add(pool, addr_of(arena[1]), 64 * 16, -1), 0);
		unsigned long base = addr_of(arena[1]);
		for (auto [first, last] : c.taken) {
			genpool_data_fixed at = {static_cast<unsigned long>(first) * 16};
			ASSERT_EQ(gen_pool_alloc_algo(pool, (last - first) * 16, gen_pool_fixed_alloc, &at),
				  base + first * 16)
				<< c.name;
		}
		genpool_data_align align = {static_cast<int>(c.offset_data)};
		genpool_data_fixed fixed = {static_cast<unsigned long>(c.offset_data)};
		void *data = c.algo == gen_pool_fixed_alloc ? static_cast<void *>(&fixed) : static_cast<void *>(&align);
		unsigned long got = gen_pool_alloc_algo(pool, c.request, c.algo, data);
		if (c.expect < 0)
			EXPECT_EQ(got, 0u) << c.name;
		else
			EXPECT_EQ(got, base + c.expect * 16) << c.name;
		if (got)
			gen_pool_free(pool, got, c.request);
		for (auto [first, last] : c.taken)
			gen_pool_free(pool, base + first * 16, (last - first) * 16);
		EXPECT_EQ(gen_pool_avail(pool), 64u * 16) << c.name;
		gen_pool_destroy(pool);
	}
}

TEST_F(GenPool, AlignedFitCountsFromTheChunkAddress)
{
	// A chunk that starts 64 bytes past a 256-byte boundary.
	gen_pool *pool = gen_pool_create(5, -1);
	unsigned long start = addr_of(arena[2]) + 64;
	ASSERT_EQ(gen_pool_add(pool, start, 4096, -1), 0);
	genpool_data_align align = {256};
	std::vector<unsigned long> got;
	for (int i = 0; i < 5; i++) {
		unsigned long a = gen_pool_alloc_algo(pool, 40, gen_pool_first_fit_align, &align);
		ASSERT_NE(a, 0u);
		EXPECT_EQ(a % 256, 0u);
		EXPECT_GE(a, start);
		got.push_back(a);
	}
	EXPECT_EQ(got[0], start + 192);
	for (auto a : got)
		gen_pool_free(pool, a, 40);

	// A granule that is not a multiple of the offset: warned about, no fit.
	genpool_data_fixed odd = {40};
	EXPECT_EQ(gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &odd), 0u);
	EXPECT_EQ(host::warn_count(), 1);

	// The pool's default fit can be changed and put back.
	gen_pool_set_algo(pool, gen_pool_first_fit_align, &align);
	unsigned long a = gen_pool_alloc(pool, 32);
	EXPECT_EQ(a % 256, 0u);
	gen_pool_free(pool, a, 32);
	gen_pool_set_algo(pool, nullptr, nullptr);
	EXPECT_EQ(pool->fit_fn, gen_pool_first_fit);
	EXPECT_EQ(gen_pool_alloc(pool, 32), start);
	gen_pool_free(pool, start, 32);
	gen_pool_destroy(pool);
}

TEST_F(GenPool, ChunksPhysicalAddressesAndOwners)
{
	gen_pool *pool = gen_pool_create(6, -1);
	int owner_a, owner_b;
	ASSERT_EQ(gen_pool_add_owner(pool, addr_of(arena[0]), 0x100000000ull, 1024, -1, &owner_a), 0);
	ASSERT_EQ(gen_pool_add_owner(pool, addr_of(arena[1]), 0x2000, 2048, -1, &owner_b), 0);
	EXPECT_EQ(gen_pool_size(pool), 3072u);

	EXPECT_EQ(gen_pool_virt_to_phys(pool, addr_of(arena[0]) + 100), 0x100000064ull);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, addr_of(arena[1]) + 2047), 0x2000u + 2047);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, addr_of(arena[1]) + 2048), ~0ull);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, addr_of(arena[3])), ~0ull);

	EXPECT_TRUE(gen_pool_has_addr(pool, addr_of(arena[0]), 1024));
	EXPECT_FALSE(gen_pool_has_addr(pool, addr_of(arena[0]), 1025));
	EXPECT_FALSE(gen_pool_has_addr(pool, addr_of(arena[0]) + 1000, 0));
	EXPECT_FALSE(gen_pool_has_addr(pool, ~0ul - 10, 100));

	// The newest chunk is searched first; the owner comes with the memory.
	void *owner = nullptr;
	unsigned long a = gen_pool_alloc_owner(pool, 2048, &owner);
	EXPECT_EQ(a, addr_of(arena[1]));
	EXPECT_EQ(owner, &owner_b);
	unsigned long b = gen_pool_alloc_owner(pool, 100, &owner);
	EXPECT_EQ(b, addr_of(arena[0]));
	EXPECT_EQ(owner, &owner_a);
	EXPECT_EQ(gen_pool_alloc_owner(pool, 1024, &owner), 0u);
	EXPECT_EQ(owner, nullptr);
	owner = nullptr;
	gen_pool_free_owner(pool, b, 100, &owner);
	EXPECT_EQ(owner, &owner_a);
	gen_pool_free_owner(pool, a, 2048, &owner);
	EXPECT_EQ(owner, &owner_b);

	int chunks = 0;
	gen_pool_for_each_chunk(
		pool, [](gen_pool *, gen_pool_region *c, void *d) { ++*static_cast<int *>(d); }, &chunks);
	EXPECT_EQ(chunks, 2);
	gen_pool_destroy(pool);
}

TEST_F(GenPool, DmaAllocations)
{
	dma_addr_t dma = 0;
	EXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, &dma), nullptr);
	EXPECT_EQ(gen_pool_dma_zalloc_align(nullptr, 16, &dma, 64), nullptr);

	gen_pool *pool = gen_pool_create(3, -1);
	ASSERT_EQ(gen_pool_add_virt(pool, addr_of(arena[3]) + 8, 0x5008, 1024, -1), 0);
	memset(arena[3], 0xaa, sizeof(arena[3]));
	void *p = gen_pool_dma_zalloc(pool, 24, &dma);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(dma, 0x5008u);
	for (int i = 0; i < 24; i++)
		EXPECT_EQ(static_cast<unsigned char *>(p)[i], 0);
	EXPECT_EQ(static_cast<unsigned char *>(p)[24], 0xaa);
	void *q = gen_pool_dma_alloc_align(pool, 8, &dma, 64);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(addr_of(q) % 64, 0u);
	EXPECT_EQ(dma, 0x5008u + (addr_of(q) - addr_of(arena[3]) - 8));
	void *r = gen_pool_dma_alloc(pool, 8, nullptr);
	EXPECT_NE(r, nullptr);
	EXPECT_EQ(gen_pool_dma_alloc(pool, 4096, &dma), nullptr);
	gen_pool_free(pool, addr_of(p), 24);
	gen_pool_free(pool, addr_of(q), 8);
	gen_pool_free(pool, addr_of(r), 8);
	gen_pool_destroy(pool);
}

TEST_F(GenPool, AllocationFailures)
{
	host::fail_nth_alloc(1);
	EXPECT_EQ(gen_pool_create(4, -1), nullptr);
	gen_pool *pool = gen_pool_create(4, -1);
	ASSERT_NE(pool, nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(gen_pool_add(pool, addr_of(arena[0]), 4096, -1), -ENOMEM);
	EXPECT_EQ(gen_pool_size(pool), 0u);
	EXPECT_EQ(gen_pool_alloc(pool, 16), 0u);
	gen_pool_destroy(pool);
}

TEST_F(GenPool, MisuseIsFatal)
{
	gen_pool *pool = gen_pool_create(4, -1);
	ASSERT_EQ(gen_pool_add(pool, addr_of(arena[0]), 1024, -1), 0);
	unsigned long a = gen_pool_alloc(pool, 64);
	EXPECT_DEATH(gen_pool_free(pool, addr_of(arena[2]), 16), "kernel BUG at");     // no chunk holds it
	EXPECT_DEATH(gen_pool_free(pool, a + 64, 16), "kernel BUG at");                // never allocated
	EXPECT_DEATH(gen_pool_free(pool, a, 128), "kernel BUG at");                    // partly allocated
	EXPECT_DEATH(gen_pool_free(pool, a + 1000, 64), "kernel BUG at");              // beyond the chunk
	EXPECT_DEATH(gen_pool_destroy(pool), "kernel BUG at");                         // still handed out
	gen_pool_free(pool, a, 64);
	gen_pool_destroy(pool);

	// A chunk that is not a whole number of granules: its tail bytes have
	// no bits, and freeing them must not reach past the bitmap.
	pool = gen_pool_create(5, -1);
	ASSERT_EQ(gen_pool_add(pool, addr_of(arena[1]), 1040, -1), 0);
	EXPECT_DEATH(gen_pool_free(pool, addr_of(arena[1]) + 1024, 8), "kernel BUG at");
	gen_pool_destroy(pool);
}

TEST_F(GenPool, DeviceManagedPools)
{
	auto *dev = reinterpret_cast<struct device *>(0x1000);
	auto *other = reinterpret_cast<struct device *>(0x2000);

	gen_pool *named = devm_gen_pool_create(dev, 4, -1, "sram");
	ASSERT_FALSE(IS_ERR_OR_NULL(named));
	EXPECT_STREQ(named->name, "sram");
	EXPECT_EQ(gen_pool_get(dev, "sram"), named);
	EXPECT_EQ(gen_pool_get(dev, nullptr), nullptr);
	EXPECT_EQ(gen_pool_get(other, "sram"), nullptr);
	EXPECT_EQ(PTR_ERR(devm_gen_pool_create(dev, 4, -1, "sram")), -EINVAL);

	gen_pool *unnamed = devm_gen_pool_create(dev, 4, -1, nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(unnamed));
	EXPECT_EQ(gen_pool_get(dev, nullptr), unnamed);
	EXPECT_EQ(gen_pool_get(dev, "sram"), named);
	EXPECT_EQ(PTR_ERR(devm_gen_pool_create(dev, 4, -1, nullptr)), -EINVAL);

	// Every allocation of the creation can fail, leaving nothing behind.
	long live = host::live_allocations();
	for (int n = 1; n <= 3; n++) {
		host::fail_nth_alloc(n);
		EXPECT_EQ(PTR_ERR(devm_gen_pool_create(other, 4, -1, "buf")), -ENOMEM) << n;
		host::fail_nth_alloc(0);
		EXPECT_EQ(host::live_allocations(), live);
		EXPECT_EQ(gen_pool_get(other, "buf"), nullptr);
	}

	ASSERT_EQ(gen_pool_add(named, addr_of(arena[0]), 256, -1), 0);
	release_device(dev);
	EXPECT_EQ(gen_pool_get(dev, "sram"), nullptr);
}

// Several threads allocating and freeing at once never get overlapping
// memory, and every byte is accounted for at the end.
TEST_F(GenPool, ConcurrentAllocationsNeverOverlap)
{
	static unsigned char owner_of[8192];
	gen_pool *pool = gen_pool_create(3, -1);
	ASSERT_EQ(gen_pool_add(pool, addr_of(arena[0]), 8192, -1), 0);
	memset(owner_of, 0, sizeof(owner_of));
	std::atomic<int> overlaps{0};

	auto worker = [&](int id) {
		std::mt19937 rng(id);
		std::vector<std::pair<unsigned long, size_t>> held;
		for (int i = 0; i < 3000; i++) {
			if (held.size() < 20 && rng() % 2) {
				size_t size = 1 + rng() % 100;
				unsigned long a = gen_pool_alloc(pool, size);
				if (!a)
					continue;
				size_t off = a - addr_of(arena[0]);
				for (size_t b = off; b < off + size; b++) {
					unsigned char expected = 0;
					if (!__atomic_compare_exchange_n(&owner_of[b], &expected, static_cast<unsigned char>(id),
									 false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
						overlaps++;
				}
				held.push_back({a, size});
			} else if (!held.empty()) {
				auto [a, size] = held.back();
				held.pop_back();
				size_t off = a - addr_of(arena[0]);
				for (size_t b = off; b < off + size; b++)
					__atomic_store_n(&owner_of[b], 0, __ATOMIC_SEQ_CST);
				gen_pool_free(pool, a, size);
			}
		}
		for (auto [a, size] : held) {
			size_t off = a - addr_of(arena[0]);
			for (size_t b = off; b < off + size; b++)
				__atomic_store_n(&owner_of[b], 0, __ATOMIC_SEQ_CST);
			gen_pool_free(pool, a, size);
		}
	};
	std::vector<std::thread> threads;
	for (int id = 1; id <= 4; id++)
		threads.emplace_back(worker, id);
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_EQ(gen_pool_avail(pool), 8192u);
	gen_pool_destroy(pool);
}

} // namespace
