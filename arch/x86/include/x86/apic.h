// The local APIC: register map, driver table and the operations the rest of
// the kernel reaches it by.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/types.h>
#include <x86/tsc.h>
#include <kavro/clockchips.h>

// Register offsets.
enum : u32 {
	APIC_ID = 0x20,
	APIC_LVR = 0x30,
	APIC_TASKPRI = 0x80,
	APIC_EOI = 0xb0,
	APIC_LDR = 0xd0,
	APIC_DFR = 0xe0,
	APIC_SPIV = 0xf0,
	APIC_ISR = 0x100,
	APIC_TMR = 0x180,
	APIC_IRR = 0x200,
	APIC_ESR = 0x280,
	APIC_LVTCMCI = 0x2f0,
	APIC_ICR = 0x300,
	APIC_ICR2 = 0x310,
	APIC_LVTT = 0x320,
	APIC_LVTTHMR = 0x330,
	APIC_LVTPC = 0x340,
	APIC_LVT0 = 0x350,
	APIC_LVT1 = 0x360,
	APIC_LVTERR = 0x370,
	APIC_TMICT = 0x380,
	APIC_TMCCT = 0x390,
	APIC_TDCR = 0x3e0,
	APIC_EILVTn_BASE = 0x500,
};
constexpr u32 APIC_LVT_MASKED = 0x10000;
constexpr u32 APIC_LVT_LEVEL_TRIGGER = 0x8000;
constexpr u32 APIC_DM_FIXED = 0x000, APIC_DM_NMI = 0x400, APIC_DM_EXTINT = 0x700;
constexpr u32 APIC_DEST_LOGICAL = 0x800;
constexpr u32 APIC_ICR_BUSY = 0x1000;
constexpr u32 APIC_DEST_SELF = 0x40000, APIC_DEST_ALLINC = 0x80000, APIC_DEST_ALLBUT = 0xc0000;
constexpr u32 APIC_SPIV_APIC_ENABLED = 0x100, APIC_SPIV_FOCUS_DISABLED = 0x200;
constexpr u32 APIC_LVT_TIMER_PERIODIC = 0x20000, APIC_LVT_TIMER_TSCDEADLINE = 0x40000;
constexpr u32 APIC_TDR_DIV_16 = 0x3;
constexpr unsigned long APIC_DEFAULT_PHYS_BASE = 0xfee00000UL;
constexpr u32 MSR_IA32_APICBASE = 0x1b, MSR_IA32_TSC_DEADLINE = 0x6e0;

// The APIC driver table.
struct apic_backend {
	void (*eoi)();
	void (*native_eoi)();
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)();
	u32 (*safe_wait_icr_idle)();
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u32 flags; // bit 0 disable-ESR, bit 1 logical destination mode
	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)();
	void (*icr_write)(u32 low, u32 high);
	u32 max_apic_id;
	int (*probe)();
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	void (*init_apic_ldr)();
	u32 (*cpu_present_to_apicid)(int mps_cpu);
	u32 (*get_apic_id)(u32 id);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
	const char *name;
};
constexpr u32 APIC_FLAG_DISABLE_ESR = 1u << 0, APIC_FLAG_LOGICAL = 1u << 1;
extern const struct apic_backend *apic;
extern const struct apic_backend apic_default;
extern const struct apic_backend apic_noop;
void apic_setup_apic_calls();

// The memory-mapped register page.
extern volatile u32 *apic_mmio_base;
inline u32 native_apic_mem_read(u32 reg) { return apic_mmio_base[reg / 4]; }
inline void native_apic_mem_write(u32 reg, u32 v) { apic_mmio_base[reg / 4] = v; }

inline void apic_write(u32 reg, u32 v) { apic->write(reg, v); }
inline u32 apic_read(u32 reg) { return apic->read(reg); }
inline void apic_eoi() { apic->eoi(); }
inline void apic_wait_icr_idle() { apic->wait_icr_idle(); }

// State and set-up.
extern int disable_apic;
extern int apic_verbosity;
extern int apic_extnmi;
extern bool apic_is_set_up;
bool boot_cpu_has_apic();
bool lapic_is_integrated();
int lapic_get_maxlvt();
void setup_local_APIC();
void end_local_APIC_setup();
void apic_ap_setup();
void clear_local_APIC();
void apic_soft_disable();
void disable_local_APIC();
void lapic_shutdown();
void disconnect_bsp_APIC(int virt_wire_setup);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void apic_intr_mode_select();
void apic_intr_mode_init();
int apic_probe_and_map();
u32 read_apic_id();

enum apic_intr_mode_id {
	APIC_PIC,
	APIC_VIRTUAL_WIRE,
	APIC_VIRTUAL_WIRE_NO_CONFIG,
	APIC_SYMMETRIC_IO,
	APIC_SYMMETRIC_IO_NO_ROUTING,
};
extern enum apic_intr_mode_id apic_intr_mode;

// MSI messages.
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
struct irq_cfg {
	u32 dest_apicid;
	unsigned int vector;
};
extern bool x86_msi_ext_dest_id_allowed;
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar);
u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extend);

// IPIs.
void apic_mem_wait_icr_idle();
u32 apic_mem_wait_icr_idle_timeout();
void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode);
void __default_send_IPI_shortcut(unsigned int shortcut, int vector);
void default_send_IPI_single(int cpu, int vector);
void default_send_IPI_mask_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector);
void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector);
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
void apic_send_IPI_allbutself(unsigned int vector);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_single_ipi(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void apic_send_nmi_to_offline_cpu(unsigned int cpu);
void apic_smt_update();
int safe_smp_processor_id();
extern bool apic_use_ipi_shorthand;

// The timer.
extern unsigned int lapic_timer_period;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
void setup_boot_APIC_clock();
void setup_secondary_APIC_clock();
int calibrate_apic_timer();
bool apic_needs_pit();
// The calibration's check against the PM timer (deltapm PM ticks over the
// 100 ms run): false without a PM timer; true when it was the reference,
// after scaling *delta and *deltatsc to it when they disagree by 1 % or more.
bool calibrate_by_pmtimer(unsigned int deltapm, long *delta, long *deltatsc);
void lapic_update_tsc_freq();
void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
// Event handler of this processor's APIC timer device, set by the
// clock-event layer; counts the calls when none is registered.
extern unsigned long lapic_events[NR_CPUS];

// Services of the I/O-APIC, firmware-table, perf and machine-check code
// the APIC set-up calls.
void disable_ioapic_support();
bool ioapic_support_disabled();
void enable_IO_APIC();
void setup_IO_APIC();
void lapic_update_legacy_vectors();
void perf_events_lapic_init();
void cmci_recheck();
extern int acpi_lapic;
extern int firmware_smp_config;
extern unsigned int setup_max_cpus;
// Maps the APIC register page uncached at its fixed address.
void *apic_map_register_page(unsigned long phys);
struct clockevent_device;
struct clockevent_device *this_cpu_lapic_clockevent();
// The global (broadcast) clock-event device, or null.
struct clockevent_device *global_clock_event_device();
void amd_e400_c1e_apic_setup();
void apic_mark_booted_once(unsigned int cpu);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
void pit_wait_one_tick();
int lapic_suspend();
void lapic_resume();
void mask_ioapic_entries();
