// The local APIC: the driver table, the choice of interrupt mode at
// start-up and the per-processor programming of the APIC.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/tsc.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/irq.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/x86_init.h>

#define apic_printk(level, fmt, ...)                         \
	do {                                                 \
		if (apic_verbosity >= (level))               \
			printk(KERN_INFO fmt, ##__VA_ARGS__); \
	} while (0)

namespace {
constexpr int APIC_QUIET = 0, APIC_VERBOSE = 1, APIC_DEBUG = 2;
constexpr int APIC_EXTNMI_BSP = 0, APIC_EXTNMI_ALL = 1, APIC_EXTNMI_NONE = 2;

bool force_enable_local_apic;
bool enabled_via_apicbase;
bool pic_mode;
bool lapic_pm_active;
u32 boot_cpu_physical_apicid = 0xff;


// Owners of the four extended LVT entries.
u32 eilvt_offsets[4];

u32 native_apic_mem_read_op(u32 reg) { return native_apic_mem_read(reg); }
void native_apic_mem_write_op(u32 reg, u32 v) { native_apic_mem_write(reg, v); }
void native_apic_mem_eoi() { native_apic_mem_write(APIC_EOI, 0); }
void native_eoi_empty() {}

u64 native_apic_icr_read()
{
	const u32 high = native_apic_mem_read(APIC_ICR2), low = native_apic_mem_read(APIC_ICR);
	return low | (static_cast<u64>(high) << 32);
}
void native_apic_icr_write(u32 low, u32 high)
{
	const unsigned long flags = arch_local_irq_save();
	native_apic_mem_write(APIC_ICR2, high << 24);
	native_apic_mem_write(APIC_ICR, low);
	arch_local_irq_restore(flags);
}

u32 apic_flat_calc_apicid(unsigned int cpu) { return 1u << cpu; }
int default_apic_probe() { return 1; }
void default_init_apic_ldr()
{
	apic_write(APIC_DFR, 0xffffffff);
	const u32 val = (apic_read(APIC_LDR) & 0x00ffffff) | ((1u << smp_processor_id()) << 24);
	apic_write(APIC_LDR, val);
}
u32 default_cpu_present_to_apicid(int cpu)
{
	if (cpu >= 0 && cpu < NR_CPUS && cpu_present(static_cast<unsigned>(cpu)))
		return x86_cpu_to_apicid[cpu];
	return 0xff;
}
u32 default_get_apic_id(u32 x)
{
	const u32 ver = native_apic_mem_read(APIC_LVR) & 0xff;
	if (ver >= 0x14 || boot_cpu_has(X86_FEATURE_EXTD_APICID))
		return (x >> 24) & 0xff;
	return (x >> 24) & 0x0f;
}

void noop_warn()
{
	if (boot_cpu_has(X86_FEATURE_APIC) && !disable_apic)
		WARN_ON_ONCE(1);
}
void noop_write(u32, u32) { noop_warn(); }
u32 noop_read(u32)
{
	noop_warn();
	return 0;
}
void noop_void() {}
u32 noop_u32() { return 0; }
void noop_ipi(int, int) {}
void noop_ipi_mask(const struct cpumask *, int) {}
void noop_ipi_vec(int) {}
u64 noop_icr_read() { return 0; }
void noop_icr_write(u32, u32) {}
u32 noop_get_apic_id(u32) { return 0; }
int noop_wakeup(u32, unsigned long) { return -1; }

// An LVT entry may change from old to new_val.
bool eilvt_entry_is_changeable(u32 old, u32 new_val)
{
	return (old & APIC_LVT_MASKED) || new_val == APIC_LVT_MASKED || (new_val & ~APIC_LVT_MASKED) == old;
}

u32 reserve_eilvt_offset(unsigned offset, u32 new_val)
{
	if (offset >= 4)
		return ~0u;
	u32 rsvd = __atomic_load_n(&eilvt_offsets[offset], __ATOMIC_RELAXED);
	u32 vector;
	do {
		vector = rsvd & ~APIC_LVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, new_val))
			return rsvd;
	} while (!__atomic_compare_exchange_n(&eilvt_offsets[offset], &rsvd, new_val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	const u32 new_vector = new_val & ~APIC_LVT_MASKED;
	if (new_vector && new_vector != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, new_vector);
	return new_val;
}

int parse_apic(char *arg)
{
	if (!arg)
		return -22;
	if (strcmp("debug", arg) == 0)
		apic_verbosity = APIC_DEBUG;
	else if (strcmp("verbose", arg) == 0)
		apic_verbosity = APIC_VERBOSE;
	return 0;
}

int apic_set_extnmi(char *arg)
{
	if (!arg)
		return -22;
	if (!strncmp("all", arg, 3))
		apic_extnmi = APIC_EXTNMI_ALL;
	else if (!strncmp("none", arg, 4))
		apic_extnmi = APIC_EXTNMI_NONE;
	else if (!strncmp("bsp", arg, 3))
		apic_extnmi = APIC_EXTNMI_BSP;
	else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -22;
	}
	return 0;
}

int parse_nolapic(char *)
{
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}

int parse_lapic(char *arg)
{
	if (!arg)
		force_enable_local_apic = true;
	else if (!strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}

int parse_disable_apic_timer(char *)
{
	disable_apic_timer = 1;
	return 0;
}

int parse_lapic_timer_c2_ok(char *)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
} // namespace

early_param("apic", parse_apic);
early_param("apic_extnmi", apic_set_extnmi);
early_param("nolapic", parse_nolapic);
__setup_param("disableapic", disableapic, parse_nolapic, 1);
early_param("lapic", parse_lapic);
early_param("nolapic_timer", parse_disable_apic_timer);
__setup_param("noapictimer", noapictimer, parse_disable_apic_timer, 1);
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

int disable_apic;
int apic_verbosity;
int apic_extnmi = APIC_EXTNMI_BSP;
bool apic_is_set_up;
enum apic_intr_mode_id apic_intr_mode;
volatile u32 *apic_mmio_base;
bool x86_msi_ext_dest_id_allowed;

const struct apic_backend apic_default = {
	native_apic_mem_eoi,
	native_eoi_empty,
	native_apic_mem_write_op,
	native_apic_mem_read_op,
	apic_mem_wait_icr_idle,
	apic_mem_wait_icr_idle_timeout,
	default_send_IPI_single,
	default_send_IPI_mask_logical,
	default_send_IPI_mask_allbutself_logical,
	default_send_IPI_allbutself,
	default_send_IPI_all,
	default_send_IPI_self,
	APIC_FLAG_LOGICAL,
	apic_flat_calc_apicid,
	native_apic_icr_read,
	native_apic_icr_write,
	0xfe,
	default_apic_probe,
	nullptr,
	default_init_apic_ldr,
	default_cpu_present_to_apicid,
	default_get_apic_id,
	nullptr,
	nullptr,
	"default",
};

const struct apic_backend apic_noop = {
	noop_void,
	noop_void,
	noop_write,
	noop_read,
	noop_void,
	noop_u32,
	noop_ipi,
	noop_ipi_mask,
	noop_ipi_mask,
	noop_ipi_vec,
	noop_ipi_vec,
	noop_ipi_vec,
	APIC_FLAG_LOGICAL,
	apic_flat_calc_apicid,
	noop_icr_read,
	noop_icr_write,
	0xfe,
	nullptr,
	nullptr,
	nullptr,
	default_cpu_present_to_apicid,
	noop_get_apic_id,
	noop_wakeup,
	nullptr,
	"noop",
};

const struct apic_backend *apic = &apic_noop;

// Every hot operation goes through the current driver's table.
void apic_setup_apic_calls() {}

bool boot_cpu_has_apic() { return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic; }

bool lapic_is_integrated() { return (apic_read(APIC_LVR) & 0xf0) != 0; }

int lapic_get_maxlvt()
{
	const u32 v = apic_read(APIC_LVR);
	// 82489DXs have no version register: three LVT entries.
	return (v & 0xf0) ? static_cast<int>((v >> 16) & 0xff) : 2;
}

u32 read_apic_id() { return apic->get_apic_id(apic_read(APIC_ID)); }

// Maps the register page and makes the default driver current; 0 when the
// processor has a usable APIC.
int apic_probe_and_map()
{
	if (!boot_cpu_has(X86_FEATURE_APIC) || disable_apic)
		return -19;
	u32 lo, hi;
	rdmsr(MSR_IA32_APICBASE, lo, hi);
	if (lo & 0x400) {
		pr_err("Kernel does not support x2APIC, please recompile with CONFIG_X86_X2APIC.\n");
		pr_err("Disabling APIC, expect reduced performance and functionality.\n");
		disable_apic = 1;
		setup_clear_cpu_cap(X86_FEATURE_APIC);
		return -19;
	}
	if (!(lo & 0x800)) {
		if (!force_enable_local_apic)
			return -19;
		wrmsr(MSR_IA32_APICBASE, lo | 0x800, hi);
		enabled_via_apicbase = true;
	}
	const unsigned long phys = lo & 0xfffff000UL;
	apic_mmio_base = static_cast<volatile u32 *>(apic_map_register_page(phys ? phys : APIC_DEFAULT_PHYS_BASE));
	apic = &apic_default;
	apic_setup_apic_calls();
	boot_cpu_physical_apicid = read_apic_id();
	return 0;
}

void clear_local_APIC()
{
	if (!apic_mmio_base || apic == &apic_noop)
		return;
	const int maxlvt = lapic_get_maxlvt();
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);
	if (maxlvt >= 6) {
		const u32 v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	if (lapic_is_integrated()) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
}

void apic_soft_disable()
{
	clear_local_APIC();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

void disable_local_APIC()
{
	if (!apic_mmio_base)
		return;
	apic_soft_disable();
	if (enabled_via_apicbase) {
		u32 lo, hi;
		rdmsr(MSR_IA32_APICBASE, lo, hi);
		wrmsr(MSR_IA32_APICBASE, lo & ~0x800u, hi);
	}
}

void lapic_shutdown()
{
	if ((!boot_cpu_has(X86_FEATURE_APIC) && !force_enable_local_apic) || disable_apic || !apic_mmio_base)
		return;
	const unsigned long flags = arch_local_irq_save();
	if (enabled_via_apicbase)
		disable_local_APIC();
	else
		clear_local_APIC();
	arch_local_irq_restore(flags);
}

void setup_local_APIC()
{
	const unsigned cpu = smp_processor_id();

	if (disable_apic) {
		disable_ioapic_support();
		return;
	}
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
	if (lapic_is_integrated() && (apic->flags & APIC_FLAG_DISABLE_ESR))
		for (int i = 0; i < 4; i++)
			apic_write(APIC_ESR, 0);
	if (apic->init_apic_ldr)
		apic->init_apic_ldr();
	apic_write(APIC_TASKPRI, (apic_read(APIC_TASKPRI) & ~0xffu) | 0x10);

	// Drain interrupts a previous kernel left in service or pending.
	bool clean = false;
	for (int pass = 0; pass < 512 && !clean; pass++) {
		u32 isr[8], irr[8];
		bool any_isr = false, any_irr = false;
		for (int i = 7; i >= 0; i--) {
			isr[i] = apic_read(APIC_ISR + i * 0x10);
			irr[i] = apic_read(APIC_IRR + i * 0x10);
			any_isr |= isr[i] != 0;
			any_irr |= irr[i] != 0;
		}
		if (any_isr) {
			for (int i = 0; i < 8; i++)
				for (u32 v = isr[i]; v; v &= v - 1)
					apic_eoi();
			continue;
		}
		clean = !any_irr;
	}
	if (!clean) {
		unsigned long isr[8], irr[8];
		for (int i = 0; i < 8; i++) {
			isr[i] = apic_read(APIC_ISR + i * 0x10);
			irr[i] = apic_read(APIC_IRR + i * 0x10);
		}
		pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
	}

	apic_write(APIC_SPIV, (apic_read(APIC_SPIV) & ~0x2ffu) | APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);
	perf_events_lapic_init();

	const u32 lint0 = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	u32 value;
	if (!cpu && (pic_mode || !lint0 || ioapic_support_disabled())) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "Masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write(APIC_LVT1, value);

	if (!cpu)
		cmci_recheck();
}

void end_local_APIC_setup()
{
	if (!lapic_is_integrated()) {
		pr_info("No ESR for 82489DX.\n");
	} else if (apic->flags & APIC_FLAG_DISABLE_ESR) {
		pr_info("Leaving ESR disabled.\n");
	} else {
		const int maxlvt = lapic_get_maxlvt();
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		const u32 oldvalue = apic_read(APIC_ESR);
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		const u32 value = apic_read(APIC_ESR);
		if (value != oldvalue)
			apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue,
				    value);
	}
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	lapic_pm_active = true;
}

void apic_ap_setup()
{
	setup_local_APIC();
	end_local_APIC_setup();
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
	if (pic_mode) {
		apic_printk(APIC_VERBOSE, "Disabling APIC mode, entering PIC mode.\n");
		outb(0x70, 0x22);
		outb(0x00, 0x23);
		return;
	}
	apic_write(APIC_SPIV, (apic_read(APIC_SPIV) & ~0xffu) | APIC_SPIV_APIC_ENABLED | 0xf);
	u32 value;
	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(0x700u | 0x1000u | 0x2000u | 0x4000u | 0x8000u | APIC_LVT_MASKED);
		value |= 0x5700;
	} else {
		value = APIC_LVT_MASKED;
	}
	apic_write(APIC_LVT0, value);
	value = apic_read(APIC_LVT1);
	value &= ~(0x700u | 0x1000u | 0x2000u | 0x4000u | 0x8000u | APIC_LVT_MASKED);
	value |= 0x5400;
	apic_write(APIC_LVT1, value);
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	const u32 reg = APIC_EILVTn_BASE + offset * 0x10;
	const u32 new_val = (static_cast<u32>(mask) << 16) | (static_cast<u32>(msg_type) << 8) | vector;
	const u32 old = offset < 4 ? apic_read(reg) : 0;
	const u32 reserved = reserve_eilvt_offset(offset, new_val);

	if (reserved != new_val) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is "
		       "already in use for vector 0x%x on another cpu\n",
		       static_cast<int>(smp_processor_id()), static_cast<unsigned long>(reg), offset, new_val,
		       reserved);
		return -22;
	}
	if (!eilvt_entry_is_changeable(old, new_val)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is "
		       "already in use for vector 0x%x on this cpu\n",
		       static_cast<int>(smp_processor_id()), static_cast<unsigned long>(reg), offset, new_val, old);
		return -16;
	}
	apic_write(reg, new_val);
	return 0;
}

void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar)
{
	*msg = {};
	msg->address_lo = 0xfee00000u | (((apic->flags & APIC_FLAG_LOGICAL) ? 1u : 0u) << 2) |
			  ((cfg->dest_apicid & 0xff) << 12);
	msg->data = cfg->vector;
	msg->address_hi = 0;
	if (dmar) {
		msg->address_hi = cfg->dest_apicid & ~0xffu;
	} else if (x86_msi_ext_dest_id_allowed && cfg->dest_apicid < 0x8000) {
		msg->address_lo |= ((cfg->dest_apicid >> 8) & 0x7f) << 5;
	} else if (cfg->dest_apicid > 0xff) {
		WARN_ON_ONCE(1);
	}
}

u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extend)
{
	u32 dest = (msg->address_lo >> 12) & 0xff;
	if (extend)
		dest |= msg->address_hi & ~0xffu;
	return dest;
}

void apic_intr_mode_select()
{
	if (disable_apic) {
		pr_info("APIC disabled via kernel command line\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		if (!firmware_smp_config) {
			disable_apic = 1;
			apic_intr_mode = APIC_PIC;
			return;
		}
		disable_apic = 1;
		pr_err("[Firmware Bug]: Local APIC not detected, force emulation\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!firmware_smp_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
			return;
		}
		apic_intr_mode = APIC_VIRTUAL_WIRE;
		return;
	}
	if (setup_max_cpus == 0) {
		pr_info("APIC: SMP mode deactivated\n");
		apic_intr_mode = APIC_SYMMETRIC_IO_NO_ROUTING;
		return;
	}
	apic_intr_mode = APIC_SYMMETRIC_IO;
}

void apic_intr_mode_init()
{
	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}
	if (apic_probe_and_map()) {
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (pic_mode) {
		clear_local_APIC();
		apic_printk(APIC_VERBOSE, "Leaving PIC mode, enabling APIC mode.\n");
		outb(0x70, 0x22);
		outb(0x01, 0x23);
	}
	setup_local_APIC();
	enable_IO_APIC();
	end_local_APIC_setup();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
	apic_is_set_up = true;
}

void x86_late_time_init()
{
	// The timer interrupt is requested before the interrupt mode is set
	// up, so that in PIC mode the PIT drives the tick.
	x86_boot_hooks.timer_init();
	x86_boot_hooks.intr_mode_select();
	x86_boot_hooks.intr_mode_init();
	if (apic_is_set_up)
		x86_boot_hooks.setup_percpu_clockev();
	tsc_init();
}

// Power management: the APIC's state across a suspend.
namespace {
struct lapic_pm_state {
	bool active;
	u32 apic_id, apic_taskpri, apic_ldr, apic_dfr, apic_spiv, apic_lvtt, apic_lvtpc, apic_lvt0, apic_lvt1,
		apic_lvterr, apic_tmict, apic_tdcr, apic_thmr, apic_cmci;
} apic_pm_state;
} // namespace

int lapic_suspend()
{
	if (!lapic_pm_active)
		return 0;
	const int maxlvt = lapic_get_maxlvt();
	lapic_pm_state &s = apic_pm_state;
	s.apic_id = apic_read(APIC_ID);
	s.apic_taskpri = apic_read(APIC_TASKPRI);
	s.apic_ldr = apic_read(APIC_LDR);
	s.apic_dfr = apic_read(APIC_DFR);
	s.apic_spiv = apic_read(APIC_SPIV);
	s.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		s.apic_lvtpc = apic_read(APIC_LVTPC);
	s.apic_lvt0 = apic_read(APIC_LVT0);
	s.apic_lvt1 = apic_read(APIC_LVT1);
	s.apic_lvterr = apic_read(APIC_LVTERR);
	s.apic_tmict = apic_read(APIC_TMICT);
	s.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		s.apic_thmr = apic_read(APIC_LVTTHMR);
	if (maxlvt >= 6)
		s.apic_cmci = apic_read(APIC_LVTCMCI);
	const unsigned long flags = arch_local_irq_save();
	mask_ioapic_entries();
	disable_local_APIC();
	arch_local_irq_restore(flags);
	return 0;
}

void lapic_resume()
{
	if (!lapic_pm_active)
		return;
	const unsigned long flags = arch_local_irq_save();
	mask_ioapic_entries();
	legacy_pic->mask_all();
	if (boot_cpu_data.family >= 6) {
		u32 lo, hi;
		rdmsr(MSR_IA32_APICBASE, lo, hi);
		lo = (lo & 0xfff) | 0x800 | static_cast<u32>(APIC_DEFAULT_PHYS_BASE);
		wrmsr(MSR_IA32_APICBASE, lo, hi);
	}
	const int maxlvt = lapic_get_maxlvt();
	const lapic_pm_state &s = apic_pm_state;
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, s.apic_id);
	apic_write(APIC_DFR, s.apic_dfr);
	apic_write(APIC_LDR, s.apic_ldr);
	apic_write(APIC_TASKPRI, s.apic_taskpri);
	apic_write(APIC_SPIV, s.apic_spiv);
	apic_write(APIC_LVT0, s.apic_lvt0);
	apic_write(APIC_LVT1, s.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, s.apic_thmr);
	if (maxlvt >= 6)
		apic_write(APIC_LVTCMCI, s.apic_cmci);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, s.apic_lvtpc);
	apic_write(APIC_LVTT, s.apic_lvtt);
	apic_write(APIC_TDCR, s.apic_tdcr);
	apic_write(APIC_TMICT, s.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, s.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	arch_local_irq_restore(flags);
}
