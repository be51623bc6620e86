// CPU reverse maps: the round-robin start, slots, nearest-object updates
// through siblings, packages and the node, and interrupts as objects.
#include <gtest/gtest.h>
#include <kavro/cpu_rmap.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include "bits_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {
class CpuRmapTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		const unsigned long siblings[] = {0x3, 0xc};
		host::set_smt_siblings(siblings, 2);
		const unsigned long package[] = {0xf};
		host::set_core_siblings(package, 1);
		live = host::live_allocations();
	}
	void TearDown() override
	{
		host::set_smt_siblings(nullptr, 0);
		host::set_core_siblings(nullptr, 0);
		const unsigned long package[] = {0xf};
		host::set_core_siblings(package, 1);
		EXPECT_EQ(host::live_allocations(), live);
	}
	// "index/distance" of every processor.
	static std::string near(const struct cpu_rmap *m)
	{
		std::string s;
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			s += std::to_string(m->near[cpu].index) + "/";
			s += m->near[cpu].distance == CPU_RMAP_DIST_INF ? "-" : std::to_string(m->near[cpu].distance);
			s += cpu < NR_CPUS - 1 ? " " : "";
		}
		return s;
	}
	long live = 0;
};

struct cpumask mask(unsigned long bits) { return {{bits}}; }

TEST_F(CpuRmapTest, AllocationSpreadsProcessorsRoundRobin)
{
	struct cpu_rmap *m = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(near(m), "0/- 1/- 2/- 0/-");
	EXPECT_EQ(m->size, 3);
	EXPECT_EQ(cpu_rmap_lookup_obj(m, 3), nullptr);
	EXPECT_TRUE(cpu_rmap_put(m));

	EXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), nullptr);
	EXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), nullptr);
	host::fail_nth_alloc(1);
	EXPECT_EQ(alloc_cpu_rmap(1, GFP_KERNEL), nullptr);
	m = alloc_cpu_rmap(65535, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	m->obj[65534] = m; // the last slot is inside the block
	EXPECT_TRUE(cpu_rmap_put(m));
}

TEST_F(CpuRmapTest, SlotsFillInOrder)
{
	struct cpu_rmap *m = alloc_cpu_rmap(2, GFP_KERNEL);
	int a, b;
	EXPECT_EQ(cpu_rmap_add(m, &a), 0);
	EXPECT_EQ(cpu_rmap_add(m, &b), 1);
	EXPECT_EQ(cpu_rmap_add(m, &a), -ENOSPC);
	m->obj[0] = nullptr;
	EXPECT_EQ(cpu_rmap_add(m, &b), 0);
	EXPECT_EQ(cpu_rmap_lookup_obj(m, 1), &b);
	EXPECT_TRUE(cpu_rmap_put(m));
}

TEST_F(CpuRmapTest, NearestObjectThroughTopology)
{
	struct cpu_rmap *m = alloc_cpu_rmap(2, GFP_KERNEL);
	struct cpumask a0 = mask(0x1), a3 = mask(0x8), a2 = mask(0x4);

	EXPECT_EQ(cpu_rmap_update(m, 0, &a0), 0);
	// 1 through its sibling 0, 2 and 3 through the package.
	EXPECT_EQ(near(m), "0/0 0/1 0/2 0/2");
	EXPECT_EQ(cpu_rmap_update(m, 1, &a3), 0);
	// 2 is now closer to 3 through their core; 0 and 1 keep what they had.
	EXPECT_EQ(near(m), "0/0 0/1 1/1 1/0");
	// Object 0 moves to processor 2: its old processors look again.
	EXPECT_EQ(cpu_rmap_update(m, 0, &a2), 0);
	EXPECT_EQ(near(m), "0/2 0/2 0/0 1/0");

	// Without a shared package, the node (every online processor) is the last resort.
	host::set_core_siblings(nullptr, 0);
	struct cpu_rmap *n = alloc_cpu_rmap(1, GFP_KERNEL);
	EXPECT_EQ(cpu_rmap_update(n, 0, &a0), 0);
	EXPECT_EQ(near(n), "0/0 0/1 0/3 0/3");
	EXPECT_EQ(cpu_rmap_update(n, 1, &a0), -EINVAL); // no such object
	EXPECT_EQ(near(n), "0/0 0/1 0/3 0/3");
	EXPECT_TRUE(cpu_rmap_put(n));
	EXPECT_TRUE(cpu_rmap_put(m));
}

TEST_F(CpuRmapTest, OfflineProcessorsAreNotLookedAtAgain)
{
	struct cpu_rmap *m = alloc_cpu_rmap(2, GFP_KERNEL);
	struct cpumask a1 = mask(0x2), a0 = mask(0x1);
	EXPECT_EQ(cpu_rmap_update(m, 0, &a1), 0);
	EXPECT_EQ(near(m), "0/1 0/0 0/2 0/2");
	host::set_cpus(0xf, 0xf, 0x7); // 3 goes offline
	EXPECT_EQ(cpu_rmap_update(m, 1, &a0), 0);
	EXPECT_EQ(near(m), "1/0 0/0 0/2 0/2");
	EXPECT_TRUE(cpu_rmap_put(m));
}

TEST_F(CpuRmapTest, InterruptsAsObjects)
{
	struct cpu_rmap *m = alloc_irq_cpu_rmap(2);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(irq_cpu_rmap_add(m, 10), 0);
	EXPECT_EQ(irq_cpu_rmap_add(m, 11), 0);
	EXPECT_EQ(kref_read(&m->refcount), 3u);
	// A full map, and an interrupt the core refuses: nothing is kept.
	EXPECT_EQ(irq_cpu_rmap_add(m, 12), -ENOSPC);
	EXPECT_EQ(kref_read(&m->refcount), 3u);
	irq_cpu_rmap_remove(m, 11);
	EXPECT_EQ(m->obj[1], nullptr);
	EXPECT_EQ(kref_read(&m->refcount), 2u);
	EXPECT_EQ(irq_cpu_rmap_add(m, 100000), -EINVAL);
	EXPECT_EQ(m->obj[1], nullptr);
	EXPECT_EQ(kref_read(&m->refcount), 2u);
	host::fail_nth_alloc(1);
	EXPECT_EQ(irq_cpu_rmap_add(m, 13), -ENOMEM);

	// The interrupt core reports a new affinity for interrupt 10.
	auto *notify = static_cast<struct irq_affinity_notify *>(m->obj[0]);
	ASSERT_NE(notify, nullptr);
	EXPECT_EQ(notify->irq, 10u);
	struct cpumask aff = mask(0x8);
	notify->notify(notify, &aff);
	EXPECT_EQ(near(m), "0/2 0/2 0/1 0/0");

	// Freeing removes every notifier and the owner's reference: all is gone.
	free_irq_cpu_rmap(m);
	free_irq_cpu_rmap(nullptr);
}
} // namespace
