// The VM counters across processors: the names /proc/vmstat prints and
// its snapshot, the per-CPU event counts and their fold when a CPU dies,
// thresholds and drift marks, and the folding of a dead CPU's deltas.
#include <gtest/gtest.h>
#include <set>
#include <string>

#include <kavro/errno.h>
#include <kavro/mmzone.h>
#include <kavro/seq_file.h>
#include <kavro/vmstat.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {
TEST(VmStat, NamesFollowTheCounterSetsInOrder)
{
	static const struct {
		unsigned int index;
		const char *name;
	} cases[] = {
		{0, "nr_free_pages"},
		{NR_ZSPAGES, "nr_zspages"},
		{NR_VM_ZONE_STAT_ITEMS - 1, "nr_free_cma"},
		{VMSTAT_NODE_BASE, "nr_inactive_anon"},
		{VMSTAT_NODE_BASE + NR_SLAB_RECLAIMABLE_B, "nr_slab_reclaimable"},
		{VMSTAT_NODE_BASE + NR_ANON_MAPPED, "nr_anon_pages"},
		{VMSTAT_NODE_BASE + NR_WRITEBACK, "nr_writeback"},
		{VMSTAT_NODE_BASE + NR_KERNEL_STACK_KB, "nr_kernel_stack"},
		{VMSTAT_COMPUTED_BASE - 1, "pgdemote_khugepaged"},
		{VMSTAT_COMPUTED_BASE, "nr_dirty_threshold"},
		{VMSTAT_COMPUTED_BASE + 1, "nr_dirty_background_threshold"},
		{VMSTAT_COMPUTED_BASE + 3, "nr_memmap_boot_pages"},
		{VMSTAT_EVENT_BASE + PGPGIN, "pgpgin"},
		{VMSTAT_EVENT_BASE + PGALLOC_MOVABLE, "pgalloc_movable"},
		{VMSTAT_EVENT_BASE + PGFREE, "pgfree"},
		{VMSTAT_EVENT_BASE + COMPACTSTALL, "compact_stall"},
		{VMSTAT_EVENT_BASE + KCOMPACTD_WAKE, "compact_daemon_wake"},
		{VMSTAT_EVENT_BASE + BALLOON_MIGRATE, "balloon_migrate"},
		{NR_VMSTAT_ITEMS - 1, "direct_map_level3_splits"},
	};
	EXPECT_EQ(NR_VMSTAT_ITEMS, 130u);
	for (const auto &c : cases)
		EXPECT_STREQ(vmstat_text[c.index], c.name) << c.index;
	EXPECT_STREQ(zone_stat_name(NR_FREE_CMA_PAGES), "nr_free_cma");
	EXPECT_STREQ(node_stat_name(NR_FILE_DIRTY), "nr_dirty");
	EXPECT_STREQ(vm_event_name(OOM_KILL), "oom_kill");
	std::set<std::string> names;
	for (const char *n : vmstat_text)
		names.insert(n);
	EXPECT_EQ(names.size(), static_cast<size_t>(NR_VMSTAT_ITEMS));
}

// Each processor counts on its own; the sums cover the online ones, and a
// dead processor's counts move to the one that folds them.
TEST(VmStat, EventsArePerCpuAndFoldWhenACpuDies)
{
	unsigned long base[NR_VM_EVENT_ITEMS];
	sum_vm_events(base);
	for (int cpu = 0; cpu < 4; cpu++) {
		host::set_this_cpu(cpu);
		count_vm_events(PGSTEAL_ANON, cpu + 1);
		count_vm_event(DROP_SLAB);
	}
	host::set_this_cpu(0);
	EXPECT_EQ(vm_event_count(PGSTEAL_ANON), base[PGSTEAL_ANON] + 10);
	EXPECT_EQ(vm_event_count(DROP_SLAB), base[DROP_SLAB] + 4);

	// CPU 2 goes offline: its counts drop out of the sums until folded.
	host::set_cpus(0xf, 0xf, 0xb);
	unsigned long sum[NR_VM_EVENT_ITEMS];
	sum_vm_events(sum);
	EXPECT_EQ(sum[PGSTEAL_ANON], base[PGSTEAL_ANON] + 7);
	host::set_this_cpu(1);
	vm_events_fold_cpu(2);
	sum_vm_events(sum);
	EXPECT_EQ(sum[PGSTEAL_ANON], base[PGSTEAL_ANON] + 10);
	EXPECT_EQ(sum[DROP_SLAB], base[DROP_SLAB] + 4);
	// Back online it starts from nothing: nothing is counted twice.
	host::set_cpus(0xf, 0xf, 0xf);
	host::set_this_cpu(0);
	EXPECT_EQ(vm_event_count(PGSTEAL_ANON), base[PGSTEAL_ANON] + 10);
}

class VmStatZone : public ::testing::Test {
protected:
	void SetUp() override
	{
		zone = &contig_page_data.node_zones[ZONE_NORMAL];
		dma = &contig_page_data.node_zones[ZONE_DMA];
		*zone = {};
		*dma = {};
		zone->zone_pgdat = dma->zone_pgdat = &contig_page_data;
		zone->name = "Normal";
		dma->name = "DMA";
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
	}
	void TearDown() override
	{
		// What the tests left in the deltas goes to the totals, and the
		// node thresholds go back to folding at once.
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			cpu_vm_stats_fold(cpu);
		for (auto &s : contig_page_data.per_cpu_nodestats)
			s = {};
		host::set_cpus(0xf, 0xf, 0xf);
		host::set_this_cpu(0);
		*zone = {};
		*dma = {};
	}
	struct zone *zone = nullptr, *dma = nullptr;
};

TEST_F(VmStatZone, NormalThresholdGrowsWithCpusAndMemory)
{
	static const struct {
		unsigned long online;
		int managed;
		int want;
	} cases[] = {
		{0xf, 262144, 30},   // 4 CPUs, 1 GiB: 2 x 3 x (1 + 4)
		{0x1, 4096, 2},      // one CPU, less than 128 MiB
		{0x3, 32768, 8},     // two CPUs, exactly 128 MiB: 2 x 2 x 2
		{0xf, 1 << 20, 42},  // 4 CPUs, 4 GiB: 2 x 3 x (1 + 6)
		{0x9, 32767, 4},     // CPUs 0 and 3 online count as two: 2 x 2 x 1
	};
	for (const auto &c : cases) {
		host::set_cpus(0xf, 0xf, c.online);
		atomic_set(&zone->managed_pages, c.managed);
		EXPECT_EQ(calculate_normal_threshold(zone), c.want) << c.online << " " << c.managed;
	}
}

TEST_F(VmStatZone, RefreshSetsThresholdsAndTheDriftMark)
{
	// Normal: 1 GiB, threshold 30; 4 x 30 exceeds its watermark gap of
	// 100, so exact reads start at high + 120. DMA: 16 MiB, threshold 6,
	// and a gap wide enough to need no mark.
	zone->present_pages = 262144;
	atomic_set(&zone->managed_pages, 262144);
	zone->_watermark[WMARK_MIN] = 1000;
	zone->_watermark[WMARK_LOW] = 1100;
	zone->_watermark[WMARK_HIGH] = 1200;
	dma->present_pages = 4096;
	atomic_set(&dma->managed_pages, 4096);
	dma->_watermark[WMARK_MIN] = 10;
	dma->_watermark[WMARK_LOW] = 100;
	dma->_watermark[WMARK_HIGH] = 200;
	contig_page_data.per_cpu_nodestats[3].stat_threshold = 99;
	host::set_cpus(0xf, 0xf, 0xf);
	refresh_zone_stat_thresholds();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		EXPECT_EQ(zone->per_cpu_zonestats[cpu].stat_threshold, 30);
		EXPECT_EQ(dma->per_cpu_zonestats[cpu].stat_threshold, 2 * 3 * 1);
		// The node's threshold is the largest of its zones'.
		EXPECT_EQ(contig_page_data.per_cpu_nodestats[cpu].stat_threshold, 30);
	}
	EXPECT_EQ(zone->percpu_drift_mark, 1320UL);
	EXPECT_EQ(dma->percpu_drift_mark, 0UL);

	// Under pressure the zones with a mark take the tighter threshold:
	// the gap shared among the CPUs.
	set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
	EXPECT_EQ(zone->per_cpu_zonestats[2].stat_threshold, 25);
	EXPECT_EQ(dma->per_cpu_zonestats[2].stat_threshold, 6);
}

TEST_F(VmStatZone, SlabBytesCountAsPagesAndDeadCpusFold)
{
	zone->present_pages = 4096;
	contig_page_data.per_cpu_nodestats[0].stat_threshold = 100;
	contig_page_data.per_cpu_nodestats[1].stat_threshold = 100;
	zone->per_cpu_zonestats[1].stat_threshold = 100;
	const unsigned long slab = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
	// Bytes in, pages kept: 3 pages from CPU 0, 2 pages from CPU 1.
	mod_node_page_state(&contig_page_data, NR_SLAB_RECLAIMABLE_B, 3 * 4096);
	host::set_this_cpu(1);
	__mod_node_page_state(&contig_page_data, NR_SLAB_RECLAIMABLE_B, 2 * 4096);
	__mod_zone_page_state(zone, NR_BOUNCE, 9);
	EXPECT_EQ(contig_page_data.per_cpu_nodestats[0].vm_node_stat_diff[NR_SLAB_RECLAIMABLE_B], 3);
	EXPECT_EQ(contig_page_data.per_cpu_nodestats[1].vm_node_stat_diff[NR_SLAB_RECLAIMABLE_B], 2);
	EXPECT_TRUE(need_update(1));

	// CPU 1 dies; CPU 0 folds what it left behind into the totals.
	host::set_this_cpu(0);
	host::set_cpus(0xf, 0xf, 0xd);
	cpu_vm_stats_fold(1);
	EXPECT_FALSE(need_update(1));
	EXPECT_EQ(global_node_page_state(NR_SLAB_RECLAIMABLE_B), slab + 2);
	EXPECT_EQ(node_page_state(&contig_page_data, NR_SLAB_RECLAIMABLE_B), slab + 2);
	EXPECT_EQ(zone_page_state(zone, NR_BOUNCE), 9UL);
	EXPECT_EQ(global_zone_page_state(NR_BOUNCE), 9UL);
	EXPECT_TRUE(refresh_cpu_vm_stats(false));
	EXPECT_EQ(global_node_page_state(NR_SLAB_RECLAIMABLE_B), slab + 5);
	mod_zone_page_state(zone, NR_BOUNCE, -9);
	mod_node_page_state(&contig_page_data, NR_SLAB_RECLAIMABLE_B, -5 * 4096);
	refresh_cpu_vm_stats(false);
	EXPECT_EQ(global_zone_page_state(NR_BOUNCE), 0UL);
	EXPECT_EQ(global_node_page_state(NR_SLAB_RECLAIMABLE_B), slab);
}
} // namespace

namespace {
// The snapshot behind /proc/vmstat: taken once when the walk starts,
// freed at its stop, and an allocation failure ends the read.
TEST(VmStat, ProcSnapshotHoldsEveryValueOnce)
{
	struct seq_file m = {};
	s64 pos = 0;
	host::fail_nth_alloc(1);
	void *v = vmstat_op.start(&m, &pos);
	EXPECT_EQ(v, ERR_PTR<void>(-ENOMEM));
	vmstat_op.stop(&m, v);
	EXPECT_EQ(m.private_data, nullptr);

	const long live = host::live_allocations();
	count_vm_events(PGPGOUT, 9);
	memmap_boot_pages_add(3);
	unsigned long events[NR_VM_EVENT_ITEMS];
	sum_vm_events(events);
	pos = 5;
	auto *p = static_cast<unsigned long *>(vmstat_op.start(&m, &pos));
	ASSERT_NE(p, nullptr);
	const unsigned long *snap = static_cast<const unsigned long *>(m.private_data);
	EXPECT_EQ(p, snap + 5);
	EXPECT_EQ(snap[NR_FREE_PAGES], global_zone_page_state(NR_FREE_PAGES));
	EXPECT_EQ(snap[VMSTAT_COMPUTED_BASE + 3], memmap_boot_pages());
	EXPECT_EQ(snap[VMSTAT_EVENT_BASE + PGPGOUT], events[PGPGOUT] / 2);
	EXPECT_EQ(snap[VMSTAT_EVENT_BASE + PGFREE], events[PGFREE]);
	// Counting on does not change what this read shows.
	count_vm_event(PGFREE);
	EXPECT_EQ(snap[VMSTAT_EVENT_BASE + PGFREE], events[PGFREE]);
	pos = NR_VMSTAT_ITEMS - 2;
	p = static_cast<unsigned long *>(vmstat_op.next(&m, p, &pos));
	EXPECT_EQ(p, snap + NR_VMSTAT_ITEMS - 1);
	p = static_cast<unsigned long *>(vmstat_op.next(&m, p, &pos));
	EXPECT_EQ(p, nullptr);
	vmstat_op.stop(&m, p);
	EXPECT_EQ(m.private_data, nullptr);
	EXPECT_EQ(host::live_allocations(), live);
	memmap_boot_pages_add(-3);
}
} // namespace
