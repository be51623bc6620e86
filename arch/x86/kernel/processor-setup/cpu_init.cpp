// Per-processor set-up that depends on the features found: CR4 and CR0
// writes with pinning of the security-relevant bits, the CR4 shadow, the
// descriptor-table loads, the SYSENTER registers, the task-state segment,
// the processor-number segment and the debug registers.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/cr-pinning.h>
#include <x86/desc.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/thread.h>

unsigned long cr4_pin_values;
DEFINE_STATIC_KEY_FALSE(cr_pin_switch);

DEFINE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);
struct entry_stack_page entry_stack_storage[NR_CPUS];

namespace {
unsigned long cr4_shadow[NR_CPUS];

constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
constexpr u32 MSR_TSC_AUX = 0xc0000103;

inline unsigned long native_read_cr0()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}
inline void raw_write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
} // namespace

// --- Control registers ---

void native_write_cr4(unsigned long val)
{
	unsigned long bits_changed = 0;

	for (;;) {
		cpuid_access_write_cr4(val);
		if (!static_branch_likely(&cr_pin_switch) || (val & cr4_pinned_mask) == cr4_pin_values)
			break;
		bits_changed = (val & cr4_pinned_mask) ^ cr4_pin_values;
		val = (val & ~cr4_pinned_mask) | cr4_pin_values;
	}
	if (bits_changed)
		WARN_ONCE(1, "pinned CR4 bits changed: 0x%lx!?\n", bits_changed);
}

void native_write_cr0(unsigned long val)
{
	bool missing = false;

	for (;;) {
		raw_write_cr0(val);
		if (!static_branch_likely(&cr_pin_switch) || (val & X86_CR0_WP))
			break;
		val |= X86_CR0_WP;
		missing = true;
	}
	if (missing)
		WARN_ONCE(1, "CR0 WP bit went missing!?\n");
}

void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long &shadow = cr4_shadow[smp_processor_id()];
	const unsigned long newval = (shadow & ~clear) | set;
	if (newval == shadow)
		return;
	// The shadow keeps what was asked for; pinning may write more.
	shadow = newval;
	native_write_cr4(newval);
}

unsigned long cr4_read_shadow() { return cr4_shadow[smp_processor_id()]; }
void cr4_init_shadow() { cr4_shadow[smp_processor_id()] = cpuid_access_read_cr4(); }

void cr4_set_bits(unsigned long mask)
{
	const unsigned long flags = arch_local_irq_save();
	cr4_update_irqsoff(mask, 0);
	arch_local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask)
{
	const unsigned long flags = arch_local_irq_save();
	cr4_update_irqsoff(0, mask);
	arch_local_irq_restore(flags);
}

void cr4_init()
{
	unsigned long cr4 = cpuid_access_read_cr4();
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4 |= X86_CR4_PCIDE;
	if (static_branch_likely(&cr_pin_switch))
		cr4 = (cr4 & ~cr4_pinned_mask) | cr4_pin_values;
	cpuid_access_write_cr4(cr4);
	cr4_shadow[smp_processor_id()] = cr4;
}

void setup_cr_pinning()
{
	cr4_pin_values = cr4_read_shadow() & cr4_pinned_mask;
	static_key_enable(&cr_pin_switch);
}

// --- Descriptor tables ---

namespace {
void load_gdt_at(const u64 *gdt)
{
	const desc_ptr d = {GDT_ENTRIES * 8 - 1, reinterpret_cast<u32>(gdt)};
	asm volatile("lgdt %0" : : "m"(d));
}
} // namespace

void load_direct_gdt(unsigned int cpu) { load_gdt_at(get_cpu_gdt_rw(cpu)); }
void load_fixmap_gdt(unsigned int cpu) { load_gdt_at(get_cpu_gdt_ro(cpu)); }

void switch_gdt_and_percpu_base(unsigned int cpu)
{
	load_direct_gdt(cpu);
	asm volatile("movl %0, %%fs" : : "r"(__KERNEL_PERCPU) : "memory");
}

void check_null_seg_clears_base() {}

void enable_sep_cpu()
{
	if (!boot_cpu_has(X86_FEATURE_SEP))
		return;
	const unsigned int cpu = smp_processor_id();
	per_cpu(cpu_tss_rw, cpu).x86_tss.ss1 = __KERNEL_CS;
	wrmsrl(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
	wrmsrl(MSR_IA32_SYSENTER_ESP, cpu_entry_stack_top(cpu));
	wrmsrl(MSR_IA32_SYSENTER_EIP, reinterpret_cast<unsigned long>(entry_SYSENTER_32));
}

// --- The running task's words in this processor's descriptors ---

namespace {
constexpr unsigned int GDT_ENTRY_TLS_MIN = 6;
struct x86_hw_tss &this_hw_tss() { return per_cpu(cpu_tss_rw, smp_processor_id()).x86_tss; }
} // namespace

// The SYSENTER entry takes the running task's stack from the ring-1 stack
// pointer; the ring-1 segment caches what the SYSENTER-CS register holds.
void tss_set_sp1(unsigned long sp1) { this_hw_tss().sp1 = sp1; }
u32 tss_get_ss1() { return this_hw_tss().ss1; }
void tss_set_ss1(u32 ss1) { this_hw_tss().ss1 = static_cast<u16>(ss1); }
// A bitmap base beyond the segment's limit denies every port.
void tss_invalidate_io_bitmap() { this_hw_tss().io_bitmap_base = IO_BITMAP_OFFSET_INVALID; }

void load_tls_slots(const u64 tls[3])
{
	u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	for (unsigned int i = 0; i < 3; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = tls[i];
}

namespace {
// No task owns the I/O ports here: every port access from user mode faults.
void tss_setup_io_bitmap(struct tss_struct *tss)
{
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	memset(tss->io_bitmap.bitmap, 0xff, sizeof(tss->io_bitmap.bitmap));
	tss->io_bitmap.tss_bitmap_seq = 0;
	tss->io_bitmap.tss_bitmap_used = 0;
	tss->io_bitmap.mapall[IO_BITMAP_LONGS] = ~0UL;
}
} // namespace

void cpu_init_exception_handling()
{
	const unsigned int cpu = smp_processor_id();
	struct tss_struct *tss = per_cpu_ptr(&cpu_tss_rw, cpu);
	u64 *gdt = get_cpu_gdt_rw(cpu);

	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		wrmsrl_safe(MSR_TSC_AUX, cpu);
	// User space reads its processor number as this segment's limit.
	gdt[GDT_ENTRY_CPUNUMBER] = GDT_ENTRY(0x40f5, 0, cpu);

	tss_setup_io_bitmap(tss);
	// The processor reaches its segment through the entry area's view
	// (its own copy only while the areas are not mapped yet).
	const struct tss_struct *view = cpu_entry_area_tss(cpu);
	gdt[GDT_ENTRY_TSS] = GDT_ENTRY(0x0089, reinterpret_cast<u32>(view ? view : tss), __KERNEL_TSS_LIMIT);
	asm volatile("ltr %w0" : : "r"(__KERNEL_TSS) : "memory");

	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		cr4_set_bits(X86_CR4_FSGSBASE);
		elf_hwcap2 |= 1U << 1;
	}
	load_current_idt();
}

void cpu_init()
{
	const unsigned int cpu = smp_processor_id();
	struct tss_struct *tss = per_cpu_ptr(&cpu_tss_rw, cpu);

	if (boot_cpu_has(X86_FEATURE_VME) || boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_DE))
		cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	initialize_tlbstate_and_flush();

	tss->x86_tss.ss0 = __KERNEL_DS;
	tss->x86_tss.sp0 = cpu_entry_stack_top(cpu);
	asm volatile("lldt %w0" : : "r"(0));

	asm volatile("movl %0, %%db7" : : "r"(0x400UL));
	asm volatile("movl %0, %%db6" : : "r"(0xffff0ff0UL));
	asm volatile("movl %0, %%db0\n\tmovl %0, %%db1\n\tmovl %0, %%db2\n\tmovl %0, %%db3" : : "r"(0UL));

	doublefault_init_cpu_tss();
	load_fixmap_gdt(cpu);
}
