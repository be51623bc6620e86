// Tests of the object pools: how objects are spread over the CPUs' rings,
// popping across CPUs, the life cycle of the pool's references, argument
// checks, and failure of the initialiser or of an allocation at every step.
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/objpool.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {

struct ctx {
	int inits = 0;
	int fail_at = -1; // the initialiser fails on this object
	int releases = 0;
	std::vector<void *> objs;
};

int init_obj(void *obj, void *context)
{
	auto *c = static_cast<ctx *>(context);
	if (c->inits == c->fail_at)
		return -EIO;
	*static_cast<int *>(obj) = c->inits++;
	c->objs.push_back(obj);
	return 0;
}

int release(struct objpool_state *, void *context)
{
	static_cast<ctx *>(context)->releases++;
	return 0;
}

u32 ring_fill(objpool_state *pool, int cpu) { return pool->rings[cpu]->publish_pos - pool->rings[cpu]->take_pos; }

class ObjPool : public ::testing::Test {
protected:
	long live0 = 0;
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::set_this_cpu(0);
		host::fail_nth_alloc(0);
		host::printk_clear();
		live0 = host::live_allocations();
	}
	void TearDown() override
	{
		host::set_cpus(0xf, 0xf, 0xf, 4);
		host::set_this_cpu(0);
		EXPECT_EQ(host::live_allocations(), live0);
	}
};

TEST_F(ObjPool, ObjectsAreSpreadOverThePossibleCpus)
{
	objpool_state pool;
	ctx c;
	ASSERT_EQ(objpool_init(&pool, 10, 5, GFP_KERNEL, &c, init_obj, release), 0);
	EXPECT_EQ(pool.object_size, 8);
	EXPECT_EQ(pool.object_count, 10);
	EXPECT_EQ(pool.cpu_count, 4);
	EXPECT_EQ(pool.ring_capacity, 16);
	EXPECT_EQ(refcount_read(&pool.refs), 11u);
	EXPECT_EQ(c.inits, 10);
	const u32 share[] = {3, 3, 2, 2};
	for (int cpu = 0; cpu < 4; cpu++) {
		objpool_ring *ring = pool.rings[cpu];
		EXPECT_EQ(ring_fill(&pool, cpu), share[cpu]) << cpu;
		EXPECT_EQ(ring->ring_mask, 15u);
		// The CPU's objects follow its ring entries in the same block.
		auto *first = reinterpret_cast<char *>(&ring->entries[16]);
		for (u32 i = 0; i < share[cpu]; i++)
			EXPECT_EQ(ring->entries[i], first + i * 8);
	}

	// Popping starts on this CPU and wraps round the others.
	host::set_this_cpu(2);
	std::vector<int> order;
	while (void *obj = objpool_pop(&pool))
		order.push_back(*static_cast<int *>(obj));
	EXPECT_EQ(order, (std::vector<int>{6, 7, 8, 9, 0, 1, 2, 3, 4, 5}));

	// Pushing goes to this CPU's ring.
	for (void *obj : c.objs)
		objpool_push(obj, &pool);
	EXPECT_EQ(ring_fill(&pool, 2), 10u);
	EXPECT_EQ(ring_fill(&pool, 0), 0u);
	host::set_this_cpu(0);
	EXPECT_EQ(*static_cast<int *>(objpool_pop(&pool)), 0);
	objpool_push(c.objs[0], &pool);

	objpool_fini(&pool);
	EXPECT_EQ(c.releases, 1);
	EXPECT_EQ(pool.rings, nullptr);
}

TEST_F(ObjPool, CpuSetsWithHoles)
{
	host::set_cpus(0xa, 0xa, 0xa, 4);
	host::set_this_cpu(1);
	objpool_state pool;
	ctx c;
	ASSERT_EQ(objpool_init(&pool, 3, 16, GFP_KERNEL, &c, init_obj, nullptr), 0);
	EXPECT_EQ(pool.cpu_count, 2);
	EXPECT_EQ(pool.rings[0], nullptr);
	EXPECT_EQ(pool.rings[2], nullptr);
	EXPECT_EQ(ring_fill(&pool, 1), 2u);
	EXPECT_EQ(ring_fill(&pool, 3), 1u);
	std::set<void *> got;
	while (void *obj = objpool_pop(&pool))
		got.insert(obj);
	EXPECT_EQ(got.size(), 3u);
	for (void *obj : got)
		objpool_push(obj, &pool);
	objpool_fini(&pool);
}

// Objects still in use keep the pool alive after fini; the last drop frees it.
TEST_F(ObjPool, ReferencesOutliveFini)
{
	objpool_state pool;
	ctx c;
	ASSERT_EQ(objpool_init(&pool, 8, 32, GFP_KERNEL, &c, init_obj, release), 0);
	void *held[3];
	for (auto &h : held)
		h = objpool_pop(&pool);
	objpool_fini(&pool);
	EXPECT_EQ(c.releases, 0);
	EXPECT_EQ(refcount_read(&pool.refs), 3u);
	EXPECT_EQ(objpool_drop(held[0], &pool), -EAGAIN);
	EXPECT_EQ(objpool_drop(held[1], &pool), -EAGAIN);
	EXPECT_EQ(c.releases, 0);
	EXPECT_EQ(objpool_drop(held[2], &pool), 0);
	EXPECT_EQ(c.releases, 1);
	EXPECT_EQ(objpool_drop(nullptr, &pool), -EINVAL);
	EXPECT_EQ(objpool_drop(held[0], nullptr), -EINVAL);
}

TEST_F(ObjPool, BadArgumentsAreRefused)
{
	struct {
		int nr, size, err;
	} const cases[] = {
		{0, 8, -EINVAL},
		{-1, 8, -EINVAL},
		{(1 << 24) + 1, 8, -EINVAL},
		{1, 0, -EINVAL},
		{1, -4, -EINVAL},
		{1, 65537, -EINVAL},
		// within the limits, but larger than the address space
		{1 << 24, 65536, -ENOMEM},
	};
	for (auto &tc : cases) {
		objpool_state pool;
		ctx c;
		EXPECT_EQ(objpool_init(&pool, tc.nr, tc.size, GFP_KERNEL, &c, init_obj, release), tc.err)
			<< tc.nr << " x " << tc.size;
		EXPECT_EQ(c.releases, 0);
	}
	objpool_state pool;
	ASSERT_EQ(objpool_init(&pool, 1, 65536, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	objpool_fini(&pool);
}

TEST_F(ObjPool, InitialiserAndAllocationFailuresUndoEverything)
{
	objpool_state pool;
	ctx c;
	c.fail_at = 6;
	EXPECT_EQ(objpool_init(&pool, 10, 8, GFP_KERNEL, &c, init_obj, release), -EIO);
	EXPECT_EQ(c.releases, 0);
	EXPECT_EQ(host::live_allocations(), live0);

	// Atomic pools take slab memory only; others fall back to it.
	for (gfp_t gfp : {GFP_KERNEL, GFP_ATOMIC}) {
		for (int n = 1; n <= 12; n++) {
			ctx cc;
			host::fail_nth_alloc(n);
			int rc = objpool_init(&pool, 10, 8, gfp, &cc, init_obj, release);
			host::fail_nth_alloc(0);
			if (rc == 0) {
				objpool_fini(&pool);
				EXPECT_EQ(cc.releases, 1);
			} else {
				EXPECT_EQ(rc, -ENOMEM) << n;
			}
			EXPECT_EQ(host::live_allocations(), live0) << n;
			// The rings' array first, then one block per CPU.
			if (n == 1 || (gfp == GFP_ATOMIC && n <= 5)) {
				EXPECT_EQ(rc, -ENOMEM) << n;
			}
			if (gfp == GFP_KERNEL && n == 2) {
				EXPECT_EQ(rc, 0) << "a failed page-granular block falls back to slab memory";
			}
		}
	}
}

TEST_F(ObjPool, PushingMoreThanThePoolHoldsWarns)
{
	objpool_state pool;
	ASSERT_EQ(objpool_init(&pool, 2, 8, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	void *a = objpool_pop(&pool);
	void *b = objpool_pop(&pool);
	objpool_push(a, &pool);
	objpool_push(b, &pool);
	EXPECT_EQ(host::warn_count(), 0);
	objpool_push(a, &pool); // a double push
	objpool_push(a, &pool);
	EXPECT_EQ(host::warn_count(), 1);
	// fini finds four entries for two objects: the count saturates and
	// the pool is leaked rather than freed twice.
	objpool_fini(&pool);
	EXPECT_EQ(host::warn_count(), 2);
	EXPECT_NE(pool.rings, nullptr);
	EXPECT_EQ(objpool_pop(&pool), nullptr);
	objpool_free(&pool);
}

} // namespace
