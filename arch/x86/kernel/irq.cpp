// Device interrupts and system vectors: from a vector to its descriptor on
// the per-processor interrupt stack, the system-vector bodies, and the x86
// rows of /proc/interrupts.
#include <kavro/irq_work.h>
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/irqdesc.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <x86/apic.h>
#include <x86/i8259.h>
#include <x86/irq.h>
#include <x86/processor.h>
#include <x86/traps.h>
#include <x86/vector.h>
#include <x86/x86_init.h>

namespace {
constexpr unsigned long IRQ_STACK_SIZE = 8192;
struct pt_regs *irq_regs[NR_CPUS];
void dummy_posted_intr_wakeup() {}
void (*posted_intr_wakeup_handler)() = dummy_posted_intr_wakeup;

// Runs fn(arg) with the stack pointer at top; the old one is saved in the
// stack's first word (the stack walk's link to the interrupted stack).
void call_on_stack(unsigned long base, void (*fn)(void *), void *arg)
{
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	*reinterpret_cast<unsigned long *>(base) = sp;
	unsigned long top = base + IRQ_STACK_SIZE;
	// The callee may change eax, ecx and edx; ebx keeps the old stack.
	asm volatile("movl %%esp, %%ebx\n\t"
		     "movl %2, %%esp\n\t"
		     "pushl %1\n\t"
		     "call *%0\n\t"
		     "movl %%ebx, %%esp"
		     : "+a"(fn), "+d"(arg), "+c"(top)
		     :
		     : "ebx", "memory", "cc");
}

void handle_desc(void *desc) { generic_handle_irq_desc(static_cast<struct irq_desc *>(desc)); }
void run_softirqs(void *) { __do_softirq(); }

unsigned long alloc_irq_stack()
{
	// Two pages, 8 KiB aligned: the walk finds a stack by rounding down.
	unsigned long s = get_free_pages_noprof(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT, 1);
	if (!s || !(s & (IRQ_STACK_SIZE - 1)))
		return s;
	free_pages(s, 1);
	s = get_free_pages_noprof(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT, 2);
	return s ? (s + IRQ_STACK_SIZE - 1) & ~(IRQ_STACK_SIZE - 1) : 0;
}

DEFINE_RATELIMIT_STATE(no_irq_rs, 5 * 100, 10);
DEFINE_RATELIMIT_STATE(bad_irq_rs, 5 * 100, 10);
} // namespace

struct irq_desc *vector_irq[NR_CPUS][NR_VECTORS];
struct irq_cpustat irq_stat[NR_CPUS];
struct irq_stack_pair irq_stacks[NR_CPUS];
unsigned int irq_error_count;
unsigned int irq_mismatch_count;
void (*x86_platform_ipi_callback)();

struct pt_regs *get_irq_regs() { return irq_regs[smp_processor_id()]; }
struct pt_regs *set_irq_regs(struct pt_regs *regs)
{
	struct pt_regs *old = irq_regs[smp_processor_id()];
	irq_regs[smp_processor_id()] = regs;
	return old;
}

int irq_init_percpu_irqstack(unsigned int cpu)
{
	if (irq_stacks[cpu].hardirq)
		return 0;
	const unsigned long hard = alloc_irq_stack();
	if (!hard)
		return -12;
	const unsigned long soft = alloc_irq_stack();
	if (!soft) {
		free_pages(hard, 1);
		return -12;
	}
	irq_stacks[cpu].hardirq = hard;
	irq_stacks[cpu].softirq = soft;
	return 0;
}

void run_on_irqstack_cond(void (*fn)(void *), void *arg, struct pt_regs *regs)
{
	const unsigned long base = irq_stacks[smp_processor_id()].hardirq;
	unsigned long sp;
	asm volatile("movl %%esp, %0" : "=r"(sp));
	if (!base || (regs && user_mode(regs)) || (sp & ~(IRQ_STACK_SIZE - 1)) == base)
		fn(arg);
	else
		call_on_stack(base, fn, arg);
}

void __handle_irq(struct irq_desc *desc, struct pt_regs *regs) { run_on_irqstack_cond(handle_desc, desc, regs); }

void do_softirq_own_stack()
{
	const unsigned long base = irq_stacks[smp_processor_id()].softirq;
	if (!base)
		__do_softirq();
	else
		call_on_stack(base, run_softirqs, nullptr);
}

void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	struct pt_regs *old = set_irq_regs(regs);
	const unsigned cpu = smp_processor_id();
	struct irq_desc *desc = vector_irq[cpu][vector];

	if (vector_slot_is_desc(desc)) {
		__handle_irq(desc, regs);
	} else {
		lock_vector_lock();
		desc = vector_irq[cpu][vector];
		if (vector_slot_is_desc(desc)) {
			unlock_vector_lock();
			__handle_irq(desc, regs);
		} else {
			if (desc == VECTOR_UNUSED) {
				if (__ratelimit(&no_irq_rs))
					pr_emerg("No irq handler for %d.%u\n", cpu, vector);
			} else {
				vector_irq[cpu][vector] = VECTOR_UNUSED;
			}
			apic_eoi();
			unlock_vector_lock();
		}
	}
	set_irq_regs(old);
}

void ack_bad_irq(unsigned int irq)
{
	if (__ratelimit(&bad_irq_rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	apic_eoi();
}

void handle_spurious_interrupt(u8 vector)
{
	inc_irq_stat(spurious_count);
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n",
			static_cast<int>(smp_processor_id()));
		return;
	}
	const u32 v = apic_read(APIC_ISR + ((vector & ~0x1fu) >> 1));
	if (v & (1u << (vector & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector,
			static_cast<int>(smp_processor_id()));
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector,
			static_cast<int>(smp_processor_id()));
	}
}

void kvm_set_posted_intr_wakeup_handler(void (*handler)())
{
	if (handler) {
		__atomic_store_n(&posted_intr_wakeup_handler, handler, __ATOMIC_RELEASE);
	} else {
		__atomic_store_n(&posted_intr_wakeup_handler, &dummy_posted_intr_wakeup, __ATOMIC_RELEASE);
		synchronize_rcu();
	}
}

// The local APIC can interrupt its own processor for irq_work.
bool arch_irq_work_has_interrupt() { return boot_cpu_has_apic(); }

void arch_irq_work_raise()
{
	if (!boot_cpu_has_apic())
		return;
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

void fixup_irqs()
{
	const unsigned cpu = smp_processor_id();
	irq_migrate_all_off_this_cpu();
	__udelay(1000);
	for (unsigned vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = vector_irq[cpu][vector];
		if (!vector_slot_is_desc(desc))
			continue;
		const u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if ((irr & (1u << (vector % 32))) && irq_desc_retrigger(desc))
			vector_irq[cpu][vector] = VECTOR_RETRIGGERED;
	}
	for (unsigned vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++)
		if (vector_irq[cpu][vector] != VECTOR_RETRIGGERED)
			vector_irq[cpu][vector] = VECTOR_UNUSED;
}

void arch_show_interrupts(struct seq_file *p, int prec)
{
	struct row {
		const char *label;
		unsigned int irq_cpustat::*counter;
		const char *desc;
		int shown; // 0 always, 1 platform callback, else the system vector
	};
	static const row rows1[] = {
		{"NMI", &irq_cpustat::nmi_count, "  Non-maskable interrupts\n", 0},
		{"LOC", &irq_cpustat::local_timer_count, "  Local timer interrupts\n", 0},
		{"SPU", &irq_cpustat::spurious_count, "  Spurious interrupts\n", 0},
		{"PMI", &irq_cpustat::perf_irq_count, "  Performance monitoring interrupts\n", 0},
		{"IWI", &irq_cpustat::irq_work_count, "  IRQ work interrupts\n", 0},
		{"RTR", &irq_cpustat::icr_retry_count, "  APIC ICR read retries\n", 0},
		{"PLT", &irq_cpustat::platform_ipi_count, "  Platform interrupts\n", 1},
		{"RES", &irq_cpustat::resched_count, "  Rescheduling interrupts\n", 0},
		{"CAL", &irq_cpustat::call_count, "  Function call interrupts\n", 0},
		{"TLB", &irq_cpustat::tlb_count, "  TLB shootdowns\n", 0},
		{"TRM", &irq_cpustat::thermal_count, "  Thermal event interrupts\n", 0},
		{"THR", &irq_cpustat::threshold_count, "  Threshold APIC interrupts\n", 0},
		{"DFR", &irq_cpustat::deferred_error_count, "  Deferred Error APIC interrupts\n", 0},
	};
	static const row rows2[] = {
		{"HYP", &irq_cpustat::hv_callback_count, "  Hypervisor callback interrupts\n", HYPERVISOR_CALLBACK_VECTOR},
		{"HRE", &irq_cpustat::hv_reenlightenment_count, "  Hyper-V reenlightenment interrupts\n",
		 HYPERV_REENLIGHTENMENT_VECTOR},
		{"HVS", &irq_cpustat::hv_stimer0_count, "  Hyper-V stimer0 interrupts\n", HYPERV_STIMER0_VECTOR},
	};
	static const row rows3[] = {
		{"PIN", &irq_cpustat::posted_intr_count, "  Posted-interrupt notification event\n", 0},
		{"NPI", &irq_cpustat::posted_intr_nested_count, "  Nested posted-interrupt event\n", 0},
		{"PIW", &irq_cpustat::posted_intr_wakeup_count, "  Posted-interrupt wakeup event\n", 0},
	};
	auto show_row = [&](const row &r) {
		if (r.shown == 1 && !x86_platform_ipi_callback)
			return;
		if (r.shown > 1 && !idt_is_system_vector(static_cast<unsigned>(r.shown)))
			return;
		seq_printf(p, "%*s: ", prec, r.label);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				seq_printf(p, "%10u ", irq_stat[cpu].*r.counter);
		seq_printf(p, "%s", r.desc);
	};
	auto show_mce_row = [&](const char *label, unsigned int (*count)(unsigned), const char *desc) {
		seq_printf(p, "%*s: ", prec, label);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				seq_printf(p, "%10u ", count(cpu));
		seq_printf(p, "%s", desc);
	};
	for (const row &r : rows1)
		show_row(r);
	show_mce_row("MCE", mce_exception_count, "  Machine check exceptions\n");
	show_mce_row("MCP", mce_poll_count, "  Machine check polls\n");
	for (const row &r : rows2)
		show_row(r);
	seq_printf(p, "%*s: %10u\n", prec, "ERR", __atomic_load_n(&irq_error_count, __ATOMIC_RELAXED));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", __atomic_load_n(&irq_mismatch_count, __ATOMIC_RELAXED));
	for (const row &r : rows3)
		show_row(r);
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const struct irq_cpustat &s = irq_stat[cpu];
	u64 sum = s.nmi_count;
	sum += s.local_timer_count;
	sum += s.spurious_count;
	sum += s.perf_irq_count;
	sum += s.irq_work_count;
	sum += s.icr_retry_count;
	if (x86_platform_ipi_callback)
		sum += s.platform_ipi_count;
	sum += s.call_count;
	sum += s.resched_count;
	sum += s.thermal_count;
	sum += s.threshold_count;
	sum += s.hv_callback_count;
	sum += s.hv_reenlightenment_count;
	sum += s.hv_stimer0_count;
	sum += mce_exception_count(cpu);
	sum += mce_poll_count(cpu);
	return sum;
}

u64 arch_irq_stat() { return __atomic_load_n(&irq_error_count, __ATOMIC_RELAXED); }

// System-vector framing: full handlers run soft interrupts on the way out,
// raw ones only count the hard-interrupt level.
namespace {
template <typename Body>
void sysvec_full(struct pt_regs *regs, Body body)
{
	irqentry_state_t s = irqentry_enter(regs);
	irq_stat[smp_processor_id()].kvm_cpu_l1tf_flush_l1d = 1;
	irq_enter_rcu();
	body();
	irq_exit_rcu();
	irqentry_exit(regs, s);
}
template <typename Body>
void sysvec_raw(struct pt_regs *regs, Body body)
{
	irqentry_state_t s = irqentry_enter(regs);
	irq_stat[smp_processor_id()].kvm_cpu_l1tf_flush_l1d = 1;
	hardirq_count_add(0x10000);
	body();
	hardirq_count_add(-0x10000);
	irqentry_exit(regs, s);
}

const char *const apic_error_names[8] = {
	"Send CS error",        "Receive CS error",        "Send accept error", "Receive accept error",
	"Redirectable IPI",     "Send illegal vector",     "Received illegal vector", "Illegal register address",
};
} // namespace

void __sysvec_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old = set_irq_regs(regs);
	apic_eoi();
	inc_irq_stat(platform_ipi_count);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	set_irq_regs(old);
}

void __sysvec_thermal(struct pt_regs *)
{
	inc_irq_stat(thermal_count);
	if (x86_thermal_enabled())
		intel_thermal_interrupt();
	else
		pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", static_cast<int>(smp_processor_id()));
	apic_eoi();
}

void __sysvec_kvm_posted_intr_wakeup_ipi()
{
	apic_eoi();
	inc_irq_stat(posted_intr_wakeup_count);
	__atomic_load_n(&posted_intr_wakeup_handler, __ATOMIC_ACQUIRE)();
}

void __sysvec_irq_work(struct pt_regs *)
{
	apic_eoi();
	inc_irq_stat(irq_work_count);
	irq_work_run();
}

extern "C" {
void common_interrupt(struct pt_regs *regs, long vector)
{
	irqentry_state_t s = irqentry_enter(regs);
	irq_enter_rcu();
	__common_interrupt(regs, static_cast<u32>(vector) & 0xff);
	irq_exit_rcu();
	irqentry_exit(regs, s);
}

void spurious_interrupt(struct pt_regs *regs, long vector)
{
	sysvec_full(regs, [&] { handle_spurious_interrupt(static_cast<u8>(vector)); });
}

void sysvec_spurious_apic_interrupt(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] { handle_spurious_interrupt(SPURIOUS_APIC_VECTOR); });
}

void sysvec_error_interrupt(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] {
		if (lapic_is_integrated() && lapic_get_maxlvt() > 3)
			apic_write(APIC_ESR, 0);
		const u32 v = apic_read(APIC_ESR);
		apic_eoi();
		__atomic_fetch_add(&irq_error_count, 1, __ATOMIC_RELAXED);
		if (apic_verbosity > 1) {
			printk(KERN_DEBUG "APIC error on CPU%d: %02x", static_cast<int>(smp_processor_id()), v);
			for (unsigned i = 0; i < 8; i++)
				if (v & (1u << i))
					printk(KERN_CONT " : %s", apic_error_names[i]);
			printk(KERN_CONT "\n");
		}
	});
}

void sysvec_reschedule_ipi(struct pt_regs *regs, long)
{
	sysvec_raw(regs, [] {
		apic_eoi();
		inc_irq_stat(resched_count);
		scheduler_ipi();
	});
}

void sysvec_call_function(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] {
		apic_eoi();
		inc_irq_stat(call_count);
		generic_smp_call_function_single_interrupt();
	});
}

void sysvec_call_function_single(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] {
		apic_eoi();
		inc_irq_stat(call_count);
		generic_smp_call_function_single_interrupt();
	});
}

void sysvec_thermal(struct pt_regs *regs, long)
{
	sysvec_full(regs, [&] { __sysvec_thermal(regs); });
}

void sysvec_reboot(struct pt_regs *regs, long)
{
	irqentry_enter(regs);
	apic_eoi();
	cpu_emergency_disable_virtualization();
	stop_this_cpu();
}

void sysvec_x86_platform_ipi(struct pt_regs *regs, long)
{
	sysvec_full(regs, [&] { __sysvec_x86_platform_ipi(regs); });
}

void sysvec_irq_work(struct pt_regs *regs, long)
{
	sysvec_full(regs, [&] { __sysvec_irq_work(regs); });
}

void sysvec_kvm_posted_intr_ipi(struct pt_regs *regs, long)
{
	sysvec_raw(regs, [] {
		apic_eoi();
		inc_irq_stat(posted_intr_count);
	});
}

void sysvec_kvm_posted_intr_nested_ipi(struct pt_regs *regs, long)
{
	sysvec_raw(regs, [] {
		apic_eoi();
		inc_irq_stat(posted_intr_nested_count);
	});
}

void sysvec_kvm_posted_intr_wakeup_ipi(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] { __sysvec_kvm_posted_intr_wakeup_ipi(); });
}

void sysvec_apic_timer_interrupt(struct pt_regs *regs, long)
{
	sysvec_full(regs, [&] { __sysvec_apic_timer_interrupt(regs); });
}

void sysvec_threshold(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] {
		inc_irq_stat(threshold_count);
		mce_threshold_vector();
		apic_eoi();
	});
}

void sysvec_deferred_error(struct pt_regs *regs, long)
{
	sysvec_full(regs, [] {
		inc_irq_stat(deferred_error_count);
		deferred_error_int_vector();
		apic_eoi();
	});
}
} // extern "C"

// The legacy lines start on the legacy controller, so that a driver (the
// timer first) can request them before the interrupt mode is chosen; the
// boot processor takes line n on its fixed vector 0x30 + n.
void init_ISA_irqs()
{
	struct irq_chip *chip = legacy_pic->chip;

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		irq_set_chip_and_handler(i, chip, handle_level_irq);
		vector_irq[0][ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
	}
}

void native_init_IRQ()
{
	x86_boot_hooks.pre_vector_init();
	idt_setup_apic_and_irq_gates();
}

void init_IRQ()
{
	WARN_ON(irq_init_percpu_irqstack(smp_processor_id()));
	x86_vector_matrix_init();
	// The legacy controller leaves the exception vectors for its fixed
	// ones, every line masked, before any interrupt is enabled.
	legacy_pic->init(0);
	x86_boot_hooks.intr_init();
}
