// The boot processor's descriptor table: kernel and user code and data, and
// the per-processor segment. Per-processor tables, the task-state segment
// and their set-up on every processor come with processor set-up.
#include <x86/segment.h>

namespace {
struct gdt_table {
	u64 entries[GDT_ENTRIES];
};

constexpr gdt_table make_boot_gdt()
{
	gdt_table t{};
	t.entries[GDT_ENTRY_KERNEL_CS] = GDT_ENTRY(0xc09b, 0, 0xfffff);
	t.entries[GDT_ENTRY_KERNEL_DS] = GDT_ENTRY(0xc093, 0, 0xfffff);
	t.entries[GDT_ENTRY_DEFAULT_USER_CS] = GDT_ENTRY(0xc0fb, 0, 0xfffff);
	t.entries[GDT_ENTRY_DEFAULT_USER_DS] = GDT_ENTRY(0xc0f3, 0, 0xfffff);
	t.entries[GDT_ENTRY_PERCPU] = GDT_ENTRY(0xc093, 0, 0xfffff);
	return t;
}
} // namespace

extern "C" {
constinit __aligned(4096) gdt_table gdt_page = make_boot_gdt();
}
