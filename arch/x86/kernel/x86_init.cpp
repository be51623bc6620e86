// The platform hook tables with their PC defaults, the do-nothing defaults,
// the start-up platform quirks and a few small platform facts.
#include <x86/pgtable.h>
#include <kavro/bootparam.h>
#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/cpufeature.h>
#include <x86/cpufeatures.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <x86/x86_init.h>

void x86_init_noop() {}
void x86_op_int_noop(int cpu) {}
bool bool_x86_init_noop() { return false; }
int iommu_init_noop() { return 0; }
void iommu_shutdown_noop() {}
void default_nmi_init() {}
bool is_private_mmio_noop(u64 addr) { return false; }
int enc_status_change_prepare_noop(unsigned long vaddr, int npages, bool enc) { return 0; }
int enc_status_change_finish_noop(unsigned long vaddr, int npages, bool enc) { return 0; }
bool enc_tlb_flush_required_noop(bool enc) { return false; }
bool enc_cache_flush_required_noop() { return false; }
void enc_kexec_begin_noop() {}
void enc_kexec_finish_noop() {}
int set_rtc_noop(const struct timespec64 *now) { return -EINVAL; }
void get_rtc_noop(struct timespec64 *now) {}

// Only start-up reads these; the slots are filled before any is called.
struct x86_boot_hooks x86_boot_hooks __initdata = {
	.probe_roms = probe_roms,
	.reserve_resources = reserve_standard_io_resources,
	.memory_setup = e820__memory_setup_default,
	.dmi_setup = dmi_setup,
	.setup_ioapic_ids = x86_init_noop,
	.find_mptable = mpparse_find_mptable,
	.early_parse_smp_cfg = mpparse_parse_early_smp_config,
	.parse_smp_cfg = mpparse_parse_smp_config,
	.pre_vector_init = init_ISA_irqs,
	.intr_init = native_init_IRQ,
	.intr_mode_select = apic_intr_mode_select,
	.intr_mode_init = apic_intr_mode_init,
	.create_pci_msi_domain = native_create_pci_msi_domain,
	.oem_arch_setup = x86_init_noop,
	.banner = default_banner,
	.pagetable_init = native_pagetable_init,
	.setup_percpu_clockev = setup_boot_APIC_clock,
	.timer_init = hpet_time_init,
	.wallclock_init = x86_wallclock_init,
	.iommu_init = iommu_init_noop,
	.pci_arch_init = nullptr,
	.pci_init = pci_acpi_init,
	.pci_init_irq = pcibios_irq_init,
	.pci_fixup_irqs = pcibios_fixup_irqs,
	.hyper = {.init_platform = x86_init_noop,
		  .guest_late_init = x86_init_noop,
		  .x2apic_available = bool_x86_init_noop,
		  .msi_ext_dest_id = bool_x86_init_noop,
		  .init_mem_mapping = x86_init_noop,
		  .init_after_bootmem = x86_init_noop},
	.set_root_pointer = x86_default_set_root_pointer,
	.get_root_pointer = x86_default_get_root_pointer,
	.reduced_hw_early_init = acpi_generic_reduced_hw_init,
};

struct x86_cpu_start_hooks x86_cpu_start_hooks = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
};

struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_cmos_time,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.apic_post_init = nullptr,
	.legacy = {},
	.set_legacy_features = nullptr,
	.realmode_reserve = reserve_real_mode,
	.realmode_init = init_real_mode,
	.hyper_pin_vcpu = x86_op_int_noop,
	.hyper_hcall_prepare = nullptr,
	.hyper_hcall_finish = nullptr,
	.is_private_mmio = is_private_mmio_noop,
	.enc_status_change_prepare = enc_status_change_prepare_noop,
	.enc_status_change_finish = enc_status_change_finish_noop,
	.enc_tlb_flush_required = enc_tlb_flush_required_noop,
	.enc_cache_flush_required = enc_cache_flush_required_noop,
	.enc_kexec_begin = enc_kexec_begin_noop,
	.enc_kexec_finish = enc_kexec_finish_noop,
};

namespace {
// Hardware sub-architectures of the boot protocol.
enum : u32 {
	X86_SUBARCH_PC = 0,
	X86_SUBARCH_LGUEST = 1,
	X86_SUBARCH_XEN = 2,
	X86_SUBARCH_INTEL_MID = 3,
	X86_SUBARCH_CE4100 = 4,
};
constexpr int X86_LEGACY_I8042_EXPECTED_PRESENT = 2;
} // namespace

void __init x86_early_init_platform_quirks()
{
	struct x86_legacy_features *legacy = &x86_platform.legacy;

	legacy->i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
	legacy->rtc = 1;
	legacy->warm_reset = 1;
	legacy->reserve_bios_regions = 0;
	legacy->pnpbios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_PC:
		legacy->reserve_bios_regions = 1;
		break;
	case X86_SUBARCH_XEN:
		legacy->pnpbios = 0;
		legacy->rtc = 0;
		break;
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		legacy->pnpbios = 0;
		legacy->rtc = 0;
		legacy->i8042 = 0;
		break;
	}

	if (x86_platform.set_legacy_features)
		x86_platform.set_legacy_features();
}

bool x86_pnpbios_disabled() { return x86_platform.legacy.pnpbios == 0; }

// The ISA hole between 640 KiB and 1 MiB.
bool is_ISA_range(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

// The boot processor stays.
bool arch_cpu_is_hotpluggable(int cpu) { return cpu > 0; }

void x86_configure_nx()
{
	if (boot_cpu_has(X86_FEATURE_NX))
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

unsigned long profile_pc(const struct pt_regs *regs) { return regs->ip; }

void clocksource_arch_init(struct clocksource *cs)
{
	if (cs->vdso_mode == VDSO_CLOCKMODE_NONE)
		return;
	if (cs->mask != ~0ULL) {
		pr_warn("clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
			cs->name, static_cast<unsigned long long>(cs->mask));
		cs->vdso_mode = VDSO_CLOCKMODE_NONE;
	}
}

// The legacy timer interrupt: the global clock-event device does the work.
int timer_interrupt(int irq, void *dev_id)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

void setup_default_timer_irq()
{
	if (request_irq(0, timer_interrupt, IRQ_REQ_NOBALANCING | IRQ_REQ_IRQPOLL | IRQ_REQ_TIMER, "timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}
