// The kernel's own address space.
#include <kavro/mm_types.h>
#include <x86/pgtable.h>

struct mm_struct init_mm = {
	.pgd = swapper_pg_dir,
	.context = {.ctx_id = 1, .tlb_gen = ATOMIC64_INIT(0), .next_trim_cpumask = 0, .perf_rdpmc_allowed = {0}},
	.notifier_subscriptions = nullptr,
	.cpu_bitmap = {},
	.start_code = 0,
	.end_code = 0,
	.end_data = 0,
	.brk = 0,
	.mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
	.locked_vm = 0,
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
	.arg_start = 0,
	.arg_end = 0,
	.env_start = 0,
	.env_end = 0,
};

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
	init_mm.start_code = reinterpret_cast<unsigned long>(start_code);
	init_mm.end_code = reinterpret_cast<unsigned long>(end_code);
	init_mm.end_data = reinterpret_cast<unsigned long>(end_data);
	init_mm.brk = reinterpret_cast<unsigned long>(brk);
}
