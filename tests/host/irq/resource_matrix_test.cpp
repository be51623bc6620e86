// The resource tree, the vector matrix and affinity spreading.
#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/ioport.h>
#include <kavro/irq_matrix.h>
#include <kavro/slab.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {

// A private root so that tests do not see each other's nodes.
struct resource make_root(resource_size_t start, resource_size_t end, unsigned long type = IORESOURCE_MEM)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = "root";
	r.flags = type;
	return r;
}

struct resource node(resource_size_t start, resource_size_t end, const char *name, unsigned long flags = IORESOURCE_MEM)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

TEST(ResourceTree, RequestKeepsSiblingsOrderedAndRefusesOverlaps)
{
	struct resource root = make_root(0, 0xffff);
	struct resource a = node(0x100, 0x1ff, "a"), b = node(0x400, 0x4ff, "b"), c = node(0x200, 0x3ff, "c");
	EXPECT_EQ(request_resource(&root, &a), 0);
	EXPECT_EQ(request_resource(&root, &b), 0);
	EXPECT_EQ(request_resource(&root, &c), 0);
	EXPECT_EQ(root.child, &a);
	EXPECT_EQ(a.sibling, &c);
	EXPECT_EQ(c.sibling, &b);
	struct resource overlap = node(0x1f0, 0x20f, "x");
	EXPECT_EQ(request_resource_conflict(&root, &overlap), &a);
	struct resource backwards = node(0x1000, 0x0fff, "bw");
	EXPECT_EQ(request_resource_conflict(&root, &backwards), &root);
	struct resource outside = node(0xfff0, 0x10010, "out");
	EXPECT_EQ(request_resource(&root, &outside), -EBUSY);
	EXPECT_EQ(release_resource(&c), 0);
	EXPECT_EQ(a.sibling, &b);
	EXPECT_EQ(release_resource(&c), -EINVAL);
	EXPECT_EQ(lookup_resource(&root, 0x400), &b);
	EXPECT_EQ(lookup_resource(&root, 0x401), nullptr);
}

TEST(ResourceTree, InsertCoveringSiblingsAdoptsThem)
{
	struct resource root = make_root(0, 0xffff);
	struct resource a = node(0x100, 0x1ff, "a"), b = node(0x200, 0x2ff, "b"), d = node(0x800, 0x8ff, "d");
	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&root, &d);
	struct resource bridge = node(0x100, 0x2ff, "bridge");
	EXPECT_EQ(insert_resource(&root, &bridge), 0);
	EXPECT_EQ(root.child, &bridge);
	EXPECT_EQ(bridge.child, &a);
	EXPECT_EQ(a.parent, &bridge);
	EXPECT_EQ(b.parent, &bridge);
	EXPECT_EQ(bridge.sibling, &d);
	// Half covering d fails with d.
	struct resource half = node(0x880, 0x9ff, "half");
	EXPECT_EQ(insert_resource_conflict(&root, &half), &d);
	// remove_resource keeps the children in place.
	EXPECT_EQ(remove_resource(&bridge), 0);
	EXPECT_EQ(root.child, &a);
	EXPECT_EQ(a.parent, &root);
	EXPECT_EQ(b.sibling, &d);
	// Expanding to fit grows the node over its conflicts.
	struct resource grow = node(0x150, 0x250, "grow");
	host::printk_clear();
	insert_resource_expand_to_fit(&root, &grow);
	EXPECT_EQ(grow.start, 0x100u);
	EXPECT_EQ(grow.end, 0x2ffu);
	EXPECT_EQ(grow.child, &a);
	EXPECT_NE(std::string(host::printk_log()).find("Expanded resource grow due to conflict with a"), std::string::npos);
}

TEST(ResourceTree, RegionsDescendIntoWindowsAndReleaseExactly)
{
	struct resource window = node(0x10000, 0x1ffff, "window");
	ASSERT_EQ(request_resource(&iomem_resource, &window), 0);
	struct resource *r1 = __request_region(&iomem_resource, 0x10100, 0x100, "dev1", 0);
	ASSERT_NE(r1, nullptr);
	EXPECT_EQ(r1->parent, &window);
	EXPECT_TRUE(r1->flags & IORESOURCE_BUSY);
	EXPECT_TRUE(r1->flags & IORESOURCE_MEM);
	// A busy node is never subdivided.
	EXPECT_EQ(__request_region(&iomem_resource, 0x10180, 0x10, "dev2", 0), nullptr);
	host::printk_clear();
	__release_region(&iomem_resource, 0x10100, 0x80);
	EXPECT_NE(std::string(host::printk_log()).find("Trying to free nonexistent resource"), std::string::npos);
	EXPECT_EQ(window.child, r1);
	__release_region(&iomem_resource, 0x10100, 0x100);
	EXPECT_EQ(window.child, nullptr);
	EXPECT_EQ(release_resource(&window), 0);
}

TEST(ResourceTree, AllocateFindsAlignedGapsAndReallocates)
{
	struct resource root = make_root(0x1000, 0x1fff);
	struct resource used = node(0x1000, 0x10ff, "used");
	request_resource(&root, &used);
	struct resource fresh = node(0, 0, "fresh");
	EXPECT_EQ(allocate_resource(&root, &fresh, 0x100, 0x1000, 0x1fff, 0x400, nullptr, nullptr), 0);
	EXPECT_EQ(fresh.start, 0x1400u);
	EXPECT_EQ(fresh.end, 0x14ffu);
	struct resource big = node(0, 0, "big");
	EXPECT_EQ(allocate_resource(&root, &big, 0x2000, 0, ~0ULL, 1, nullptr, nullptr), -EBUSY);
	// Growing an allocated node in place.
	EXPECT_EQ(allocate_resource(&root, &fresh, 0x200, 0x1000, 0x1fff, 0x400, nullptr, nullptr), 0);
	EXPECT_EQ(fresh.start, 0x1400u);
	EXPECT_EQ(fresh.end, 0x15ffu);
	EXPECT_EQ(adjust_resource(&fresh, 0x1100, 0x100), 0);
	EXPECT_EQ(adjust_resource(&fresh, 0x10f0, 0x100), -EBUSY); // overlaps "used"
	struct resource sz = node(0x2000, 0x2fff, "sz", IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
	EXPECT_EQ(resource_alignment(&sz), 0x1000u);
}

TEST(ResourceTree, SplitReservationFillsTheHoles)
{
	struct resource root = make_root(0, 0xffff, IORESOURCE_IO);
	struct resource mid = node(0x400, 0x4ff, "mid", IORESOURCE_IO);
	request_resource(&root, &mid);
	reserve_region_with_split(&root, 0x300, 0x5ff, "split");
	ASSERT_NE(root.child, nullptr);
	EXPECT_EQ(root.child->start, 0x300u);
	EXPECT_EQ(root.child->end, 0x3ffu);
	EXPECT_EQ(root.child->sibling, &mid);
	ASSERT_NE(mid.sibling, nullptr);
	EXPECT_EQ(mid.sibling->start, 0x500u);
	EXPECT_EQ(mid.sibling->end, 0x5ffu);
	struct resource *first = root.child, *last = mid.sibling;
	release_resource(first);
	release_resource(last);
	kfree(first);
	kfree(last);
}

TEST(ResourceTree, RamQueriesAndIntersections)
{
	struct resource window = node(0x100000, 0x1fffff, "window");
	struct resource ram1 = node(0x100000, 0x17ffff, "ram1", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	struct resource ram2 = node(0x180000, 0x1ff7ff, "ram2", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	ASSERT_EQ(request_resource(&iomem_resource, &window), 0);
	ASSERT_EQ(request_resource(&window, &ram1), 0);
	ASSERT_EQ(request_resource(&window, &ram2), 0);
	EXPECT_EQ(page_is_ram(0x100), 1);
	EXPECT_EQ(page_is_ram(0x1ff), 0); // partly covered page
	EXPECT_EQ(page_is_ram(0x300), 0);
	EXPECT_EQ(region_intersects(0x100000, 0x100000 - 0x800, IORESOURCE_SYSTEM_RAM, 0), REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0x100000, 0x100000, IORESOURCE_SYSTEM_RAM, 0), REGION_MIXED);
	EXPECT_EQ(region_intersects(0x300000, 0x1000, IORESOURCE_SYSTEM_RAM, 0), REGION_DISJOINT);
	int pieces = 0;
	EXPECT_EQ(walk_system_ram_res(0x0, 0x3fffff, &pieces,
				      [](struct resource *, void *arg) {
					      ++*static_cast<int *>(arg);
					      return 0;
				      }),
		  0);
	EXPECT_EQ(pieces, 2);
	EXPECT_EQ(walk_system_ram_res(0x300000, 0x3fffff, &pieces, [](struct resource *, void *) { return 0; }),
		  -EINVAL);
	static resource_size_t order[2];
	static int n;
	n = 0;
	EXPECT_EQ(walk_system_ram_res_rev(0x0, 0x3fffff, nullptr,
					  [](struct resource *r, void *) {
						  order[n++] = r->start;
						  return 0;
					  }),
		  0);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(order[0], 0x180000u);
	EXPECT_EQ(order[1], 0x100000u);
	EXPECT_FALSE(iomem_is_exclusive(0x100000));
	ram1.flags |= IORESOURCE_EXCLUSIVE;
	EXPECT_TRUE(iomem_is_exclusive(0x100000));
	release_resource(&window);
}

struct irq_matrix *matrix_with_cpus(unsigned int online)
{
	struct irq_matrix *m = irq_alloc_matrix(256, 0x20, 0xeb);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		if (!(online & (1u << cpu)))
			continue;
		host::set_this_cpu(cpu);
		irq_matrix_online(m);
	}
	host::set_this_cpu(0);
	return m;
}

TEST(VectorMatrix, OrdinaryAndManagedAllocationPickTheirBestCpu)
{
	struct irq_matrix *m = matrix_with_cpus(0x3);
	EXPECT_EQ(irq_matrix_available(m, false), 2u * (0xeb - 0x20));
	struct cpumask both = {{0x3}};
	unsigned int cpu = 99;
	int vec = irq_matrix_alloc(m, &both, false, &cpu);
	EXPECT_EQ(vec, 0x20);
	EXPECT_EQ(cpu, 0u);
	// CPU 1 has more free vectors now.
	EXPECT_EQ(irq_matrix_alloc(m, &both, false, &cpu), 0x20);
	EXPECT_EQ(cpu, 1u);
	ASSERT_EQ(irq_matrix_reserve_managed(m, &both), 0);
	EXPECT_EQ(irq_matrix_alloc_managed(m, &both, &cpu), 0x21);
	EXPECT_EQ(cpu, 1u);
	struct cpumask none = {{0}};
	EXPECT_EQ(irq_matrix_alloc(m, &none, false, &cpu), -EINVAL);
	struct cpumask offline = {{0x4}};
	EXPECT_EQ(irq_matrix_alloc(m, &offline, false, &cpu), -ENOSPC);
	EXPECT_EQ(irq_matrix_allocated(m), 1u);
}

TEST(VectorMatrix, FreeOnOfflineCpuRestoresOnlyItsCount)
{
	struct irq_matrix *m = matrix_with_cpus(0x3);
	struct cpumask one = {{0x2}};
	unsigned int cpu;
	int vec = irq_matrix_alloc(m, &one, false, &cpu);
	ASSERT_EQ(cpu, 1u);
	host::set_this_cpu(1);
	irq_matrix_offline(m);
	host::set_this_cpu(0);
	const unsigned int before = irq_matrix_available(m, false);
	irq_matrix_free(m, 1, vec, false);
	EXPECT_EQ(irq_matrix_available(m, false), before);
	host::set_this_cpu(1);
	irq_matrix_online(m);
	host::set_this_cpu(0);
	EXPECT_EQ(irq_matrix_available(m, false), before + (0xeb - 0x20));
	// Freeing it again is refused with a warning.
	const int warns = host::warn_count();
	irq_matrix_free(m, 1, vec, false);
	EXPECT_EQ(host::warn_count() - warns, 1);
}

TEST(VectorMatrix, ManagedReservationUndoneWhenACpuIsFull)
{
	struct irq_matrix *m = irq_alloc_matrix(256, 0x20, 0x22);
	host::set_this_cpu(0);
	irq_matrix_online(m);
	struct cpumask cpu0 = {{0x1}}, cpu1 = {{0x2}}, both = {{0x3}};
	unsigned int cpu;
	// Fill CPU 1 while it is offline: reservations work without it online.
	ASSERT_EQ(irq_matrix_reserve_managed(m, &cpu1), 0);
	ASSERT_EQ(irq_matrix_reserve_managed(m, &cpu1), 0);
	EXPECT_EQ(irq_matrix_reserve_managed(m, &both), -ENOSPC);
	// CPU 0's reservation was undone: both its vectors are free.
	EXPECT_EQ(irq_matrix_available(m, false), 2u);
	EXPECT_GE(irq_matrix_alloc(m, &cpu0, false, &cpu), 0x20);
	irq_matrix_reserve(m);
	EXPECT_EQ(irq_matrix_reserved(m), 1u);
	host::printk_clear();
	irq_matrix_reserve(m);
	EXPECT_NE(std::string(host::printk_log()).find("Interrupt reservation exceeds available resources"),
		  std::string::npos);
	EXPECT_EQ(irq_matrix_reserved(m), 2u);
}

TEST(AffinitySpreading, LeadingAndTrailingVectorsAreNotManaged)
{
	host::set_cpus(0xf, 0xf, 0xf);
	struct affinity_request req = {};
	req.leading_vectors = 1;
	req.trailing_vectors = 1;
	struct irq_affinity_request *masks = irq_create_affinity_masks(8, &req);
	ASSERT_NE(masks, nullptr);
	EXPECT_FALSE(masks[0].is_managed);
	EXPECT_FALSE(masks[7].is_managed);
	unsigned long covered = 0;
	for (int i = 1; i <= 6; i++) {
		EXPECT_TRUE(masks[i].is_managed) << i;
		covered |= cpumask_bits(&masks[i].mask)[0];
	}
	EXPECT_EQ(covered, 0xful);
	kfree(masks);
}

TEST(AffinitySpreading, NothingSpreadableStillAsksTheCallback)
{
	struct affinity_request req = {};
	req.leading_vectors = 1;
	req.trailing_vectors = 1;
	static int calls, last;
	calls = 0;
	req.compute_sets = [](struct affinity_request *r, unsigned int n) {
		calls++;
		last = n;
		r->set_count = 1;
		r->set_sizes[0] = n;
	};
	EXPECT_EQ(irq_create_affinity_masks(2, &req), nullptr);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(last, 0);
	struct affinity_request plain = {};
	plain.leading_vectors = 1;
	plain.trailing_vectors = 1;
	EXPECT_EQ(irq_calc_affinity_vectors(1, 8, &plain), 0u);
	EXPECT_EQ(irq_calc_affinity_vectors(2, 16, &plain), 6u);
	EXPECT_EQ(irq_calc_affinity_vectors(2, 4, &plain), 4u);
}

} // namespace
