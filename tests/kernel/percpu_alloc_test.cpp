// The per-CPU allocator at run time: refused requests, areas that are
// distinct and zeroed in every unit, physical addresses of chunk memory,
// atomic requests that never back pages themselves, and the balance work
// that backs pages for them and destroys surplus empty chunks.
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/percpu.h>
#include <kavro/percpu_internal.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>
#include <x86/page.h>

namespace {
bool log_has(const char *text) { return strstr(ktest_log::captured, text) != nullptr; }

int free_slot_chunks()
{
	int n = 0;
	const struct list_head *head = &pcpu::chunk_slots[pcpu::free_slot];
	for (const struct list_head *pos = head->next; pos != head; pos = pos->next)
		n++;
	return n;
}
} // namespace

KTEST(percpu_alloc, illegal_requests_warn_and_fail)
{
	struct {
		size_t size, align;
		const char *warning;
	} const cases[] = {
		{0, 4, "illegal size (0) or align (4) for percpu allocation"},
		{32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
		{16, 8192, "illegal size (16) or align (8192) for percpu allocation"},
		{16, 12, "illegal size (16) or align (12) for percpu allocation"},
	};
	for (const auto &c : cases) {
		ktest_log::capture_start();
		void *p = pcpu_alloc_noprof(c.size, c.align, false, GFP_KERNEL);
		ktest_log::capture_stop();
		KEXPECT_TRUE(p == nullptr);
		KEXPECT_TRUE(log_has(c.warning));
		// Without warnings wanted, the same request fails quietly.
		ktest_log::capture_start();
		p = pcpu_alloc_noprof(c.size, c.align, false, GFP_KERNEL | __GFP_NOWARN);
		ktest_log::capture_stop();
		KEXPECT_TRUE(p == nullptr);
		KEXPECT_FALSE(log_has("illegal size"));
	}
	// The largest request and the largest alignment are served; an
	// alignment below 4 is taken as 4.
	void *big = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
	KEXPECT_TRUE(big != nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu_ptr(big, 0)) % 4096, 0UL);
	void *odd = pcpu_alloc_noprof(5, 3, false, GFP_KERNEL);
	KEXPECT_TRUE(odd != nullptr);
	KEXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu_ptr(odd, 0)) % 4, 0UL);
	free_percpu(odd);
	free_percpu(big);
	free_percpu(nullptr);
}

KTEST(percpu_alloc, areas_are_distinct_and_zeroed_in_every_unit)
{
	// Dirty an area in every unit, give it back, and take the same size
	// again: whatever area comes back is zero everywhere.
	for (int round = 0; round < 3; round++) {
		auto *v = static_cast<u32 *>(pcpu_alloc_noprof(256, 64, false, GFP_KERNEL));
		KEXPECT_TRUE(v != nullptr);
		if (!v)
			return;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			u32 *copy = per_cpu_ptr(v, cpu);
			for (int i = 0; i < 64; i++)
				KEXPECT_EQ(copy[i], 0U);
			for (unsigned int other = cpu + 1; other < NR_CPUS; other++)
				KEXPECT_TRUE(reinterpret_cast<unsigned long>(per_cpu_ptr(v, other)) - reinterpret_cast<unsigned long>(copy) >= 256);
			memset(copy, 0xa5 + cpu, 256);
		}
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			KEXPECT_EQ(per_cpu_ptr(v, cpu)[63], 0x01010101U * ((0xa5 + cpu) & 0xff));
		free_percpu(v);
	}
}

// The physical address of a copy reaches the same memory, for chunks in the
// vmalloc window as well as for the first chunk.
KTEST(percpu_alloc, physical_addresses_reach_each_copy)
{
	void *areas[2] = {pcpu_alloc_noprof(64, 4, false, GFP_KERNEL), pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL)};
	for (void *a : areas) {
		KEXPECT_TRUE(a != nullptr);
		if (!a)
			continue;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			u32 *copy = static_cast<u32 *>(per_cpu_ptr(a, cpu));
			*copy = 0x5eed0000 + cpu;
			const phys_addr_t phys = per_cpu_ptr_to_phys(copy);
			struct page *page = pfn_to_page(static_cast<unsigned long>(phys >> PAGE_SHIFT));
			auto *mapped = static_cast<const u32 *>(kmap_local_page(page));
			KEXPECT_EQ(mapped[(phys & ~PAGE_MASK) / 4], 0x5eed0000 + cpu);
			kunmap_local_page(mapped);
		}
		free_percpu(a);
	}
	// A dynamic chunk's pages name their chunk.
	void *x = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
	KEXPECT_TRUE(x != nullptr);
	struct pcpu_chunk *chunk = pcpu_chunk_of(x);
	KEXPECT_TRUE(chunk != nullptr && chunk != pcpu::first_chunk);
	free_percpu(x);
}

KTEST(percpu_alloc, atomic_requests_never_back_pages)
{
	pcpu_flush_balance_work();
	const int populated_before = pcpu::populated_pages;
	// Whole empty pages, taken without sleeping until none is left.
	void *taken[64];
	int n = 0;
	void *p = nullptr;
	ktest_log::capture_start();
	while (n < 64 && (p = pcpu_alloc_noprof(4096, 4096, false, GFP_NOWAIT & ~__GFP_NOWARN)))
		taken[n++] = p;
	ktest_log::capture_stop();
	KEXPECT_TRUE(p == nullptr);
	KEXPECT_EQ(pcpu::populated_pages, populated_before);
	KEXPECT_EQ(pcpu::empty_populated_pages, 0);
	KEXPECT_TRUE(log_has("percpu: allocation failed, size=4096 align=4096 atomic=1, atomic alloc failed, no space left"));
	KEXPECT_TRUE(pcpu::atomic_alloc_failed);

	// The failure queued the balance work, which backs four pages.
	pcpu_flush_balance_work();
	KEXPECT_FALSE(pcpu::atomic_alloc_failed);
	KEXPECT_EQ(pcpu::populated_pages, populated_before + PCPU_EMPTY_POP_PAGES_HIGH);
	KEXPECT_EQ(pcpu::empty_populated_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	p = pcpu_alloc_noprof(4096, 4096, false, GFP_NOWAIT);
	KEXPECT_TRUE(p != nullptr);
	if (p)
		taken[n++] = p;
	for (int i = 0; i < n; i++)
		free_percpu(taken[i]);
	pcpu_flush_balance_work();
}

KTEST(percpu_alloc, an_emptied_second_chunk_is_destroyed_and_one_free_chunk_kept)
{
	pcpu_flush_balance_work();
	// Large areas until two of them each sit alone in a chunk of their own.
	void *areas[8] = {};
	void *alone[2] = {};
	int nr_alone = 0;
	for (auto &a : areas) {
		a = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
		KEXPECT_TRUE(a != nullptr);
		if (!a)
			break;
		const struct pcpu_chunk *c = pcpu_chunk_of(a);
		if (nr_alone < 2 && static_cast<size_t>(c->free_bytes) == pcpu::unit_size - 32768) {
			alone[nr_alone++] = a;
			a = nullptr;
		}
	}
	for (void *a : areas)
		free_percpu(a);
	KEXPECT_EQ(nr_alone, 2);
	if (nr_alone != 2)
		return;
	KEXPECT_TRUE(pcpu_chunk_of(alone[0]) != pcpu_chunk_of(alone[1]));
	pcpu_flush_balance_work();
	const int free_before = free_slot_chunks();

	free_percpu(alone[0]);
	KEXPECT_EQ(free_slot_chunks(), free_before + 1);
	// With another chunk entirely free, the work is queued at once.
	free_percpu(alone[1]);
	KEXPECT_EQ(free_slot_chunks(), free_before + 2);
	KEXPECT_TRUE(work_pending(&pcpu::balance_work));
	const int populated = pcpu::populated_pages;
	pcpu_flush_balance_work();
	// One free chunk stays; the others are gone with their pages.
	KEXPECT_EQ(free_slot_chunks(), 1);
	KEXPECT_LT(pcpu::populated_pages, populated);
	// What is left still serves requests.
	void *c = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
	KEXPECT_TRUE(c != nullptr);
	free_percpu(c);
}

KTEST(percpu_alloc, freeing_a_bad_pointer_is_refused)
{
	u32 *v = static_cast<u32 *>(pcpu_alloc_noprof(16, 4, false, GFP_KERNEL));
	KEXPECT_TRUE(v != nullptr);
	if (!v)
		return;
	u32 *w = static_cast<u32 *>(pcpu_alloc_noprof(16, 4, false, GFP_KERNEL));
	*per_cpu_ptr(w, 0) = 77;
	ktest_log::capture_start();
	free_percpu(v + 1); // inside the area, not its start
	ktest_log::capture_stop();
	KEXPECT_TRUE(log_has("which is not the start of an area"));
	free_percpu(v);
	// The neighbour was left alone.
	KEXPECT_EQ(*per_cpu_ptr(w, 0), 77U);
	free_percpu(w);
}

// A chunk left with only a little in use is isolated on the free that
// leaves it mostly empty, and the balance work gives its empty pages back
// while the pool elsewhere holds enough; the area still in use keeps its
// page and its value.
KTEST(percpu_alloc, a_mostly_empty_chunk_gives_back_its_empty_pages)
{
	pcpu_flush_balance_work();
	// A chunk of its own for a large area...
	void *spare[8] = {};
	void *x = nullptr;
	for (auto &a : spare) {
		a = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
		if (a && static_cast<size_t>(pcpu_chunk_of(a)->free_bytes) == pcpu::unit_size - 32768) {
			x = a;
			a = nullptr;
			break;
		}
	}
	KEXPECT_TRUE(x != nullptr);
	struct pcpu_chunk *c = x ? pcpu_chunk_of(x) : nullptr;
	// ...and a small area after it in the same chunk.
	void *small[400] = {};
	u32 *s = nullptr;
	for (auto &a : small) {
		if (!c)
			break;
		a = pcpu_alloc_noprof(256, 4, false, GFP_KERNEL);
		if (a && pcpu_chunk_of(a) == c) {
			s = static_cast<u32 *>(a);
			a = nullptr;
			break;
		}
	}
	for (void *a : small)
		free_percpu(a);
	for (void *a : spare)
		free_percpu(a);
	KEXPECT_TRUE(s != nullptr);
	if (!s) {
		free_percpu(x);
		return;
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		*per_cpu_ptr(s, cpu) = 0xabc0 + cpu;
	// Plenty of empty backed pages elsewhere: a free chunk of 8 pages.
	void *y = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
	KEXPECT_TRUE(y != nullptr && pcpu_chunk_of(y) != c);
	free_percpu(y);
	const int populated = c->nr_populated;
	KEXPECT_GE(populated, 9);

	free_percpu(x);
	KEXPECT_TRUE(c->isolated);
	KEXPECT_TRUE(work_pending(&pcpu::balance_work));
	pcpu_flush_balance_work();
	// The pages of the freed area are gone; the small area's page stays.
	KEXPECT_LT(c->nr_populated, populated);
	KEXPECT_EQ(c->empty_pop_pages, 0);
	KEXPECT_GE(pcpu::empty_populated_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		KEXPECT_EQ(*per_cpu_ptr(s, cpu), 0xabc0 + cpu);
	// Allocations still find room in the chunk.
	void *again = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL);
	KEXPECT_TRUE(again != nullptr);
	free_percpu(again);
	free_percpu(s);
	pcpu_flush_balance_work();
}
