// The kernel's own address space.
#include <kavro/mm_types.h>
#include <x86/pgtable.h>

struct mm_struct init_mm = {
	.ref_count = ATOMIC_INIT(2),
	.vma_tree = MTREE_INIT(init_mm.vma_tree, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN),
	.page_dir = swapper_pg_dir,
	.user_count = ATOMIC_INIT(2),
	.table_lock = __SPIN_LOCK_UNLOCKED(init_mm.table_lock),
	.mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
	.swap_list_link = LIST_HEAD_INIT(init_mm.swap_list_link),
	.context = {.ctx_id = 1, .tlb_gen = ATOMIC64_INIT(0), .next_trim_cpumask = 0, .perf_rdpmc_allowed = {0}},
};

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.code_start = reinterpret_cast<unsigned long>(start_code);
	init_mm.code_end = reinterpret_cast<unsigned long>(end_code);
	init_mm.data_end = reinterpret_cast<unsigned long>(end_data);
	init_mm.brk_end = reinterpret_cast<unsigned long>(brk);
}
