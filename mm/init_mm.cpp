// The kernel's own address space.
#include <kavro/mm_types.h>
#include <x86/pgtable.h>

struct mm_struct init_mm = {
	.pgd = swapper_pg_dir,
	.context = {.ctx_id = 1, .tlb_gen = ATOMIC64_INIT(0), .next_trim_cpumask = 0, .perf_rdpmc_allowed = {0}},
	.notifier_subscriptions = nullptr,
	.cpu_bitmap = {},
};
