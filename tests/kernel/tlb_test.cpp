// Address-space switching and TLB flushing on the processor: two address
// spaces that share the kernel half, each mapping one test address to its
// own page, switched to and back; flush generations; lazy processors.
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/speculation-ctrl.h>
#include <x86/tlbflush.h>

namespace {
constexpr unsigned long TEST_VA = 0x40200000;
constexpr u64 PTE_FLAGS = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY; // not global

// An address space with TEST_VA mapped to a page filled with its tag.
struct test_space {
	struct mm_struct mm;
	struct page *pte_page;
	u64 *pte;
	bool ok;
};

struct page *tagged_page(u32 tag)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	if (page)
		for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
			static_cast<u32 *>(page_address(page))[i] = tag;
	return page;
}

void map_test_page(struct test_space *s, struct page *page)
{
	s->pte[pte_index(TEST_VA)] = (static_cast<u64>(page_to_pfn(page)) << PAGE_SHIFT) | PTE_FLAGS;
}

void setup_space(struct test_space *s, struct page *page)
{
	*s = {};
	init_new_context(nullptr, &s->mm);
	s->mm.page_dir = pgd_alloc(&s->mm);
	s->pte_page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	s->ok = s->mm.page_dir && s->pte_page && page;
	if (!s->ok)
		return;
	s->pte = static_cast<u64 *>(page_address(s->pte_page));
	u64 *pmd = entry_table(s->mm.page_dir[pgd_index(TEST_VA)]);
	pmd[pmd_index(TEST_VA)] = __pa(s->pte) | _KERNPG_TABLE;
	map_test_page(s, page);
}

void teardown_space(struct test_space *s)
{
	if (s->mm.page_dir) {
		u64 *pmd = entry_table(s->mm.page_dir[pgd_index(TEST_VA)]);
		pmd[pmd_index(TEST_VA)] = 0;
		pgd_free(&s->mm, s->mm.page_dir);
	}
	if (s->pte_page)
		__free_pages(s->pte_page, 0);
}

u32 read_test_va() { return *reinterpret_cast<volatile u32 *>(TEST_VA); }

struct tlb_state &tlbstate() { return cpu_tlbstate.cpu[smp_processor_id()]; }
bool this_cpu_lazy() { return cpu_tlbstate_shared[smp_processor_id()].is_lazy; }
u64 local_gen() { return tlbstate().ctxs[tlbstate().loaded_mm_asid].tlb_gen; }
u64 mm_gen(struct mm_struct *mm) { return static_cast<u64>(atomic64_read(&mm->context.tlb_gen)); }

// Three tagged pages and two address spaces over them.
struct fixture {
	struct page *pa, *pb, *pc;
	struct test_space a, b;
	bool ok;
	fixture()
	{
		pa = tagged_page(0xaaaaaaaa);
		pb = tagged_page(0xbbbbbbbb);
		pc = tagged_page(0xcccccccc);
		setup_space(&a, pa);
		setup_space(&b, pb);
		ok = a.ok && b.ok && pc;
	}
	~fixture()
	{
		teardown_space(&a);
		teardown_space(&b);
		struct page *pages[] = {pa, pb, pc};
		for (struct page *p : pages)
			if (p)
				__free_pages(p, 0);
	}
};
} // namespace

KTEST(tlb, two_address_spaces_switched_to_and_back)
{
	fixture f;
	KEXPECT_TRUE(f.ok);
	if (!f.ok)
		return;
	const unsigned int cpu = smp_processor_id();
	KEXPECT_NE(f.a.mm.context.ctx_id, f.b.mm.context.ctx_id);
	KEXPECT_EQ(f.a.mm.page_dir[3], swapper_pg_dir[3]);

	const unsigned long flags = irqflags::save();
	KEXPECT_EQ(tlbstate().loaded_mm, &init_mm);
	switch_mm(nullptr, &f.a.mm, nullptr);
	const u32 in_a = read_test_va();
	const bool a_loaded = tlbstate().loaded_mm == &f.a.mm && read_cr3() == __pa(f.a.mm.page_dir) &&
			      cpumask_test_cpu(cpu, mm_cpumask(&f.a.mm));
	switch_mm(&f.a.mm, &f.b.mm, nullptr);
	const u32 in_b = read_test_va();
	const bool b_loaded = tlbstate().loaded_mm == &f.b.mm && read_cr3() == __pa(f.b.mm.page_dir) &&
			      cpumask_test_cpu(cpu, mm_cpumask(&f.b.mm)) && !cpumask_test_cpu(cpu, mm_cpumask(&f.a.mm));
	switch_mm(&f.b.mm, &f.a.mm, nullptr);
	const u32 back_in_a = read_test_va();
	switch_mm(&f.a.mm, &init_mm, nullptr);
	const bool home = tlbstate().loaded_mm == &init_mm && read_cr3() == __pa(swapper_pg_dir) &&
			  cpumask_empty(mm_cpumask(&f.a.mm)) && cpumask_empty(mm_cpumask(&f.b.mm));
	irqflags::restore(flags);

	KEXPECT_EQ(in_a, 0xaaaaaaaaU);
	KEXPECT_TRUE(a_loaded);
	KEXPECT_EQ(in_b, 0xbbbbbbbbU);
	KEXPECT_TRUE(b_loaded);
	KEXPECT_EQ(back_in_a, 0xaaaaaaaaU);
	KEXPECT_TRUE(home);
	// The kernel's own address space is never in a mask.
	KEXPECT_TRUE(cpumask_empty(mm_cpumask(&init_mm)));
}

KTEST(tlb, flush_generations)
{
	fixture f;
	KEXPECT_TRUE(f.ok);
	if (!f.ok)
		return;
	struct mm_struct *mm = &f.a.mm;
	const unsigned long flags = irqflags::save();
	switch_mm(nullptr, mm, nullptr);
	const u64 g0 = local_gen();
	const u32 before = read_test_va();

	// A one-page change: the next generation, flushed page by page.
	map_test_page(&f.a, f.pc);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, false);
	const struct tlb_flush_request one = cpu_tlb_flush_requests[smp_processor_id()];
	const u64 g1 = local_gen();
	const u32 after = read_test_va();

	// A request whose generation this processor already has is ignored.
	struct tlb_flush_request stale = one;
	flush_tlb_func(&stale);
	const u64 g1_again = local_gen();

	// Two changes whose requests arrive newest first: the newer cannot be
	// applied as a partial flush, since the older is still missing.
	map_test_page(&f.a, f.pb);
	struct tlb_flush_request older = {mm, TEST_VA, TEST_VA + PAGE_SIZE, static_cast<u64>(atomic64_add_return(1, &mm->context.tlb_gen)),
					  -1, PAGE_SHIFT, false, false};
	struct tlb_flush_request newer = {mm, TEST_VA + PAGE_SIZE, TEST_VA + 2 * PAGE_SIZE,
					  static_cast<u64>(atomic64_add_return(1, &mm->context.tlb_gen)), -1, PAGE_SHIFT, false, false};
	flush_tlb_func(&newer);
	const u64 g3 = local_gen();
	const u32 after_newer = read_test_va();
	flush_tlb_func(&older);
	const u64 g3_again = local_gen();

	// The single-page ceiling: 33 pages go page by page, 34 whole.
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + 33 * PAGE_SIZE, PAGE_SHIFT, false);
	const struct tlb_flush_request r33 = cpu_tlb_flush_requests[smp_processor_id()];
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + 34 * PAGE_SIZE, PAGE_SHIFT, false);
	const struct tlb_flush_request r34 = cpu_tlb_flush_requests[smp_processor_id()];
	const u64 g5 = local_gen();
	switch_mm(mm, &init_mm, nullptr);
	irqflags::restore(flags);

	KEXPECT_EQ(before, 0xaaaaaaaaU);
	KEXPECT_EQ(one.new_tlb_gen, g0 + 1);
	KEXPECT_EQ(one.end, TEST_VA + PAGE_SIZE);
	KEXPECT_EQ(g1, g0 + 1);
	KEXPECT_EQ(after, 0xccccccccU);
	KEXPECT_EQ(g1_again, g1);
	KEXPECT_EQ(g3, g0 + 3);
	KEXPECT_EQ(after_newer, 0xbbbbbbbbU);
	KEXPECT_EQ(g3_again, g3);
	KEXPECT_EQ(r33.start, TEST_VA);
	KEXPECT_EQ(r33.end, TEST_VA + 33 * PAGE_SIZE);
	KEXPECT_EQ(r34.start, 0UL);
	KEXPECT_EQ(r34.end, TLB_FLUSH_ALL);
	KEXPECT_EQ(g5, mm_gen(mm));
}

KTEST(tlb, lazy_processor_is_skipped_and_catches_up)
{
	fixture f;
	KEXPECT_TRUE(f.ok);
	if (!f.ok)
		return;
	struct mm_struct *mm = &f.a.mm;
	const int cpu = static_cast<int>(smp_processor_id());
	const unsigned long flags = irqflags::save();

	// Lending the address space to a kernel thread makes the processor
	// lazy; flushes without freed tables pass it by.
	switch_mm(nullptr, mm, nullptr);
	read_test_va();
	enter_lazy_tlb(mm, nullptr);
	const bool lazy = this_cpu_lazy();
	const u64 g0 = local_gen();
	map_test_page(&f.a, f.pb);
	struct tlb_flush_request req = {mm, TEST_VA, TEST_VA + PAGE_SIZE,
					static_cast<u64>(atomic64_add_return(1, &mm->context.tlb_gen)), cpu + 1, PAGE_SHIFT, false, false};
	const bool asked = should_flush_tlb(cpu, &req);
	// Cross-calls are made with interrupts on; nothing here schedules.
	irqflags::restore(flags);
	native_flush_tlb_multi(mm_cpumask(mm), &req);
	irqflags::disable();
	const bool still_loaded = tlbstate().loaded_mm == mm && local_gen() == g0 && this_cpu_lazy();

	// Back to a task of the same address space: it catches up.
	switch_mm(mm, mm, nullptr);
	const bool caught_up = !this_cpu_lazy() && local_gen() == mm_gen(mm);
	const u32 seen = read_test_va();

	// A switch between threads of one process does nothing, even with a
	// newer generation about.
	atomic64_add_return(1, &mm->context.tlb_gen);
	switch_mm(mm, mm, nullptr);
	const bool untouched = local_gen() == mm_gen(mm) - 1;

	// Freed tables reach lazy processors, which drop the borrowed address
	// space instead of flushing.
	enter_lazy_tlb(mm, nullptr);
	map_test_page(&f.a, f.pc);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, true);
	const bool dropped = tlbstate().loaded_mm == &init_mm && !this_cpu_lazy() &&
			     !cpumask_test_cpu(cpu, mm_cpumask(mm)) && read_cr3() == __pa(swapper_pg_dir);
	switch_mm(&init_mm, mm, nullptr);
	const u32 fresh = read_test_va();
	switch_mm(mm, &init_mm, nullptr);
	// On the kernel's own address space there is nothing to be lazy about.
	enter_lazy_tlb(&init_mm, nullptr);
	const bool never_lazy_at_home = !this_cpu_lazy();
	irqflags::restore(flags);

	KEXPECT_TRUE(lazy);
	KEXPECT_FALSE(asked);
	KEXPECT_TRUE(still_loaded);
	KEXPECT_TRUE(caught_up);
	KEXPECT_EQ(seen, 0xbbbbbbbbU);
	KEXPECT_TRUE(untouched);
	KEXPECT_TRUE(dropped);
	KEXPECT_EQ(fresh, 0xccccccccU);
	KEXPECT_TRUE(never_lazy_at_home);
}

// A task that asks for its L1 data cache to be flushed when it leaves the
// processor cannot be granted that while its core's sibling thread runs:
// it loses the request and is sent SIGBUS through task work.
KTEST(tlb, l1d_flush_request_refused_beside_an_active_sibling)
{
	fixture f;
	KEXPECT_TRUE(f.ok);
	if (!f.ok)
		return;
	static struct task_struct task;
	task = {};
	task.mm = &f.a.mm;
	set_tsk_thread_flag(&task, TIF_SPEC_L1D_FLUSH);
	const unsigned int cpu = smp_processor_id();
	const unsigned int sibling = cpu + 1;

	const unsigned long flags = irqflags::save();
	const unsigned long saved_token = tlbstate().last_user_mm_spec;
	static_key_enable(&mm_switch_l1d_flush_cond);
	cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
	cpumask_set_cpu(sibling, &cpu_sibling_map[cpu]);
	switch_mm_irqs_off(nullptr, &f.a.mm, &task);
	const unsigned long token = tlbstate().last_user_mm_spec;
	cpumask_clear_cpu(sibling, &cpu_sibling_map[cpu]);
	// Leaving without the mode on: the outgoing token's flush bit would
	// otherwise write the flush command.
	static_key_disable(&mm_switch_l1d_flush_cond);
	switch_mm_irqs_off(&f.a.mm, &init_mm, nullptr);
	tlbstate().last_user_mm_spec = saved_token;
	irqflags::restore(flags);

	KEXPECT_FALSE(test_tsk_thread_flag(&task, TIF_SPEC_L1D_FLUSH));
	KEXPECT_NE(task.l1d_flush_kill.func, nullptr);
	KEXPECT_EQ(token, reinterpret_cast<unsigned long>(&f.a.mm) | LAST_USER_MM_L1D_FLUSH);
}
