// The platform hook tables: what differs between plain PCs, hypervisor
// guests and special platforms goes through these, with PC defaults that
// platform and guest set-up code overwrite during start-up.
#pragma once

#include <kavro/time64.h>
#include <x86/legacy_pc.h>
#include <kavro/types.h>
#include <x86/apic.h>
#include <x86/nmi.h>
#include <x86/tsc.h>

struct irq_domain;
struct pt_regs;

// Boot-time hooks, read only during start-up.
// Start-up hooks a hypervisor may replace, in slot order.
struct x86_hyper_init {
	void (*init_platform)();
	void (*guest_late_init)();
	bool (*x2apic_available)();
	bool (*msi_ext_dest_id)();
	void (*init_mem_mapping)();
	void (*init_after_bootmem)();
};

struct x86_boot_hooks {
	void (*probe_roms)();
	void (*reserve_resources)();
	const char *(*memory_setup)();
	void (*dmi_setup)();
	void (*setup_ioapic_ids)();
	void (*find_mptable)();
	void (*early_parse_smp_cfg)();
	void (*parse_smp_cfg)();
	void (*pre_vector_init)();
	void (*intr_init)();
	void (*intr_mode_select)();
	void (*intr_mode_init)();
	struct irq_domain *(*create_pci_msi_domain)();
	void (*oem_arch_setup)();
	void (*banner)();
	void (*pagetable_init)();
	void (*setup_percpu_clockev)();
	void (*timer_init)();
	void (*wallclock_init)();
	int (*iommu_init)();
	int (*pci_arch_init)();
	int (*pci_init)();
	void (*pci_init_irq)();
	void (*pci_fixup_irqs)();
	struct x86_hyper_init hyper;
	void (*set_root_pointer)(u64 addr);
	u64 (*get_root_pointer)();
	void (*reduced_hw_early_init)();
};

// Per-processor start-up hooks.
struct x86_cpu_start_hooks {
	void (*setup_percpu_clockev)();
	void (*early_percpu_clock_init)();
};

// Legacy devices the platform has (numbers, not flags: the keyboard
// controller has more than two states).
struct x86_legacy_features {
	int i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	int pnpbios;
};

// Run-time hooks and legacy-device facts.
struct x86_platform_ops {
	unsigned long (*calibrate_cpu)();
	unsigned long (*calibrate_tsc)();
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	void (*iommu_shutdown)();
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)();
	unsigned char (*get_nmi_reason)();
	void (*save_sched_clock_state)();
	void (*restore_sched_clock_state)();
	void (*apic_post_init)();
	struct x86_legacy_features legacy;
	void (*set_legacy_features)();
	void (*realmode_reserve)();
	void (*realmode_init)();
	void (*hyper_pin_vcpu)(int cpu);
	void (*hyper_hcall_prepare)(void *ghcb, struct pt_regs *regs);
	bool (*hyper_hcall_finish)(void *ghcb, struct pt_regs *regs);
	bool (*is_private_mmio)(u64 addr);
	int (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	int (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)();
	void (*enc_kexec_begin)();
	void (*enc_kexec_finish)();
};

extern struct x86_boot_hooks x86_boot_hooks;
extern struct x86_cpu_start_hooks x86_cpu_start_hooks;
extern struct x86_platform_ops x86_platform;

// Defaults that do nothing.
void x86_init_noop();
void x86_op_int_noop(int cpu);
bool bool_x86_init_noop();
int iommu_init_noop();
void iommu_shutdown_noop();
void default_nmi_init();
bool is_private_mmio_noop(u64 addr);
int enc_status_change_prepare_noop(unsigned long vaddr, int npages, bool enc);
int enc_status_change_finish_noop(unsigned long vaddr, int npages, bool enc);
bool enc_tlb_flush_required_noop(bool enc);
bool enc_cache_flush_required_noop();
void enc_kexec_begin_noop();
void enc_kexec_finish_noop();
// For platforms without a CMOS clock; nothing installs them by default.
int set_rtc_noop(const struct timespec64 *now);
void get_rtc_noop(struct timespec64 *now);

// Applies the boot protocol's hardware sub-architecture to the legacy facts.
void x86_early_init_platform_quirks();
bool x86_pnpbios_disabled();

// Small platform facts.
bool is_ISA_range(u64 start, u64 end);
bool arch_cpu_is_hotpluggable(int cpu);
void x86_configure_nx();
unsigned long profile_pc(const struct pt_regs *regs);
struct clocksource;
void clocksource_arch_init(struct clocksource *cs);
int timer_interrupt(int irq, void *dev_id);
// The legacy timer interrupt (IRQ 0) and the clock-event device it drives,
// set by the timer set-up.
struct clockevent_device;
extern struct clockevent_device *global_clock_event;
void setup_default_timer_irq();

// The defaults other set-up code provides.
void probe_roms();
const char *e820__memory_setup_default();
void dmi_setup();
void mpparse_find_mptable();
void mpparse_parse_early_smp_config();
void mpparse_parse_smp_config();
void init_ISA_irqs();
void native_init_IRQ();
struct irq_domain *native_create_pci_msi_domain();
void default_banner();
void hpet_time_init();
void x86_wallclock_init();
int pci_acpi_init();
void pcibios_irq_init();
void pcibios_fixup_irqs();
void x86_default_set_root_pointer(u64 addr);
u64 x86_default_get_root_pointer();
void acpi_generic_reduced_hw_init();
void reserve_real_mode();
void init_real_mode();
