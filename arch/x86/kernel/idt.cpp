// The interrupt descriptor table: 256 gates, built at start-up from
// tables, first for the exceptions and the system-call gate, then for the
// APIC system vectors and the device and spurious stubs.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <x86/desc.h>
#include <x86/irq_vectors.h>
#include <x86/segment.h>
#include <x86/setup.h>
#include <x86/traps.h>
#include <x86/idtentry.h>

namespace {
struct gate_desc {
	u16 offset_low;
	u16 segment;
	u16 bits;
	u16 offset_high;
};
static_assert(sizeof(gate_desc) == 8, "a gate is 8 bytes");

constexpr unsigned IDT_ENTRIES = 256;
constexpr u16 GATE_INTERRUPT = 0xe, GATE_TASK = 0x5;
constexpr u16 gate_bits(u16 type, unsigned dpl) { return static_cast<u16>(0x8000 | (dpl << 13) | (type << 8)); }

__aligned(4096) gate_desc idt_table[IDT_ENTRIES];
DECLARE_BITMAP(system_vectors, IDT_ENTRIES);
bool idt_setup_done;

struct idt_data {
	unsigned vector;
	u16 segment;
	u16 bits;
	const void *handler;
};

#define INTG(v, h) {v, __KERNEL_CS, gate_bits(GATE_INTERRUPT, 0), reinterpret_cast<const void *>(h)}
#define SYSG(v, h) {v, __KERNEL_CS, gate_bits(GATE_INTERRUPT, 3), reinterpret_cast<const void *>(h)}
#define TSKG(v, sel) {v, sel, gate_bits(GATE_TASK, 0), nullptr}
} // namespace

namespace {
const idt_data early_idts[] = {
	INTG(X86_TRAP_DB, asm_exc_debug),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	INTG(X86_TRAP_PF, asm_exc_page_fault),
};

const idt_data def_idts[] = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	INTG(X86_TRAP_NMI, asm_exc_nmi),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	TSKG(X86_TRAP_DF, __DOUBLEFAULT_TSS),
	INTG(X86_TRAP_DB, asm_exc_debug),
	INTG(X86_TRAP_MC, asm_exc_machine_check),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	SYSG(IA32_SYSCALL_VECTOR, entry_INT80_32),
};

const idt_data apic_idts[] = {
	INTG(RESCHEDULE_VECTOR, asm_sysvec_reschedule_ipi),
	INTG(CALL_FUNCTION_VECTOR, asm_sysvec_call_function),
	INTG(CALL_FUNCTION_SINGLE_VECTOR, asm_sysvec_call_function_single),
	INTG(REBOOT_VECTOR, asm_sysvec_reboot),
	INTG(THERMAL_APIC_VECTOR, asm_sysvec_thermal),
	INTG(THRESHOLD_APIC_VECTOR, asm_sysvec_threshold),
	INTG(DEFERRED_ERROR_VECTOR, asm_sysvec_deferred_error),
	INTG(LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt),
	INTG(X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi),
	INTG(POSTED_INTR_VECTOR, asm_sysvec_kvm_posted_intr_ipi),
	INTG(POSTED_INTR_WAKEUP_VECTOR, asm_sysvec_kvm_posted_intr_wakeup_ipi),
	INTG(POSTED_INTR_NESTED_VECTOR, asm_sysvec_kvm_posted_intr_nested_ipi),
	INTG(IRQ_WORK_VECTOR, asm_sysvec_irq_work),
	INTG(SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt),
	INTG(ERROR_APIC_VECTOR, asm_sysvec_error_interrupt),
};

desc_ptr idt_descr = {IDT_ENTRIES * sizeof(gate_desc) - 1, 0};

void write_idt_entry(unsigned vector, const idt_data *d)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(d->handler);
	gate_desc g = {static_cast<u16>(addr), d->segment, d->bits, static_cast<u16>(addr >> 16)};
	volatile u32 *dst = reinterpret_cast<volatile u32 *>(&idt_table[vector]);
	const u32 *src = reinterpret_cast<const u32 *>(&g);
	dst[0] = src[0];
	dst[1] = src[1];
}

void idt_setup_from_table(const idt_data *t, unsigned size, bool sys)
{
	for (unsigned i = 0; i < size; i++) {
		write_idt_entry(t[i].vector, &t[i]);
		if (sys)
			set_bit(t[i].vector, system_vectors);
	}
}

void set_intr_gate(unsigned vector, const void *addr)
{
	const idt_data d = {vector, __KERNEL_CS, gate_bits(GATE_INTERRUPT, 0), addr};
	write_idt_entry(vector, &d);
}
} // namespace

void load_current_idt()
{
	idt_descr.address = reinterpret_cast<u32>(idt_descr.address ? idt_descr.address
								      : reinterpret_cast<u32>(idt_table));
	asm volatile("lidt %0" : : "m"(idt_descr));
}

void idt_invalidate()
{
	static const desc_ptr none = {0, 0};
	asm volatile("lidt %0" : : "m"(none));
}

// Start-up: every exception vector gets its handler at once (the handlers
// work as soon as the console does), and the table is loaded.
void idt_setup_early_handler()
{
	idt_setup_from_table(def_idts, ARRAY_SIZE(def_idts), true);
	idt_setup_doublefault_gate();
	idt_descr.address = reinterpret_cast<u32>(idt_table);
	idt_setup_early_traps();
}

void idt_setup_early_traps()
{
	idt_setup_from_table(early_idts, ARRAY_SIZE(early_idts), true);
	load_current_idt();
}

void idt_setup_traps()
{
	idt_setup_from_table(def_idts, ARRAY_SIZE(def_idts), true);
	idt_setup_doublefault_gate();
}

void idt_setup_apic_and_irq_gates()
{
	idt_setup_from_table(apic_idts, ARRAY_SIZE(apic_idts), true);
	for (unsigned i = FIRST_EXTERNAL_VECTOR; i < FIRST_SYSTEM_VECTOR; i++)
		if (!test_bit(i, system_vectors))
			set_intr_gate(i, irq_entries_start + 8 * (i - FIRST_EXTERNAL_VECTOR));
	for (unsigned i = FIRST_SYSTEM_VECTOR; i < IDT_ENTRIES; i++)
		if (!test_bit(i, system_vectors))
			set_intr_gate(i, spurious_entries_start + 8 * (i - FIRST_SYSTEM_VECTOR));
	// The read-only alias in the processor entry area comes with the entry
	// areas; until then the table itself stays loaded.
	load_current_idt();
	idt_setup_done = true;
}

void idt_install_sysvec(unsigned int n, const void *function)
{
	if (WARN_ON(n < FIRST_SYSTEM_VECTOR))
		return;
	if (WARN_ON(idt_setup_done))
		return;
	if (WARN_ON(test_and_set_bit(n, system_vectors)))
		return;
	set_intr_gate(n, function);
}

bool idt_is_system_vector(unsigned int vector)
{
	return vector < IDT_ENTRIES && test_bit(vector, system_vectors);
}

unsigned long idt_gate_handler(unsigned int vector, u16 *segment, u16 *bits)
{
	const gate_desc &g = idt_table[vector & 0xff];
	if (segment)
		*segment = g.segment;
	if (bits)
		*bits = g.bits;
	return g.offset_low | (static_cast<unsigned long>(g.offset_high) << 16);
}

void trap_init()
{
	setup_cpu_entry_areas();
	cpu_init_exception_handling();
	idt_setup_traps();
	cpu_init();
}

// Without a double-fault task-state segment the task gate would turn a
// double fault into a silent reset: an interrupt gate reports it instead
// (on the faulting stack, so not for a stack overflow).
void idt_setup_doublefault_gate()
{
	const idt_data task = TSKG(X86_TRAP_DF, __DOUBLEFAULT_TSS);
	const idt_data intr = INTG(X86_TRAP_DF, asm_exc_double_fault_intr);
	const idt_data *d = doublefault_tss_ready() ? &task : &intr;
	u16 seg, bits;
	if (idt_gate_handler(X86_TRAP_DF, &seg, &bits) == reinterpret_cast<unsigned long>(d->handler) &&
	    seg == d->segment && bits == d->bits)
		return;
	write_idt_entry(X86_TRAP_DF, d);
}
