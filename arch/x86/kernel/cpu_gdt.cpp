// Each processor's global descriptor table: kernel and user code and data
// and the per-processor segment, the same on every processor at start. The
// task-state segment and the processor-number segment are written when the
// processor is set up (processor-setup/cpu_init.cpp).
#include <x86/desc.h>

namespace {
constexpr struct gdt_page make_gdt()
{
	struct gdt_page t{};
	t.gdt[GDT_ENTRY_KERNEL_CS] = GDT_ENTRY(0xc09b, 0, 0xfffff);
	t.gdt[GDT_ENTRY_KERNEL_DS] = GDT_ENTRY(0xc093, 0, 0xfffff);
	t.gdt[GDT_ENTRY_DEFAULT_USER_CS] = GDT_ENTRY(0xc0fb, 0, 0xfffff);
	t.gdt[GDT_ENTRY_DEFAULT_USER_DS] = GDT_ENTRY(0xc0f3, 0, 0xfffff);
	t.gdt[GDT_ENTRY_PERCPU] = GDT_ENTRY(0xc093, 0, 0xfffff);
	return t;
}
} // namespace

// The boot processor's table is the one the 32-bit entry loads.
extern "C" {
constinit struct gdt_page gdt_page[NR_CPUS] = {make_gdt(), make_gdt(), make_gdt(), make_gdt()};
}
static_assert(NR_CPUS == 4);
