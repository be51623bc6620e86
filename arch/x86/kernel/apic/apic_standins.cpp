// Services the local-APIC code calls in subsystems that are not built yet,
// each with the least behaviour that keeps the system correct.
#include <kavro/compiler.h>
#include <x86/apic.h>
#include <x86/page.h>
#include <x86/setup.h>

namespace {
constexpr unsigned long FIXADDR_TOP = 0xfffff000;
constexpr unsigned FIX_APIC_BASE = 4; // 1 is the early console, 2-3 the text-patching window
bool ioapic_disabled;
} // namespace

// Stand-in until the I/O-APIC code exists: there is none to set up.
__weak void disable_ioapic_support() { ioapic_disabled = true; }
__weak bool ioapic_support_disabled() { return ioapic_disabled; }
__weak void enable_IO_APIC() {}
__weak void setup_IO_APIC() {}
// Stand-in until perf events exist: the performance-counter entry stays masked.
__weak void perf_events_lapic_init() {}
// Stand-in until machine checks are handled: no corrected-error interrupt.
__weak void cmci_recheck() {}
// Stand-in until the ACPI tables are read: they list no local APIC.
__weak int acpi_lapic;
// Stand-in until the fix-map code exists: the APIC page goes into its
// slot of the fix-map page table the 32-bit entry hooked in.
__weak void *apic_map_register_page(unsigned long phys)
{
	const unsigned long virt = FIXADDR_TOP - FIX_APIC_BASE * PAGE_SIZE;
	fixmap_pg_table[(virt >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] =
		(phys & PAGE_MASK) | _PAGE_PRESENT | _PAGE_RW | _PAGE_PCD | _PAGE_PWT | _PAGE_ACCESSED | _PAGE_DIRTY;
	asm volatile("invlpg (%0)" : : "r"(virt) : "memory");
	return reinterpret_cast<void *>(virt);
}

// Stand-in until the I/O-APIC code exists: no entries to mask.
__weak void mask_ioapic_entries() {}

