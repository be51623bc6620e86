// Interrupt entry on x86: per-processor vector tables, interrupt stacks and
// the counters of /proc/interrupts.
#pragma once

#include <kavro/cpu.h>
#include <kavro/types.h>
#include <x86/irq_vectors.h>
#include <x86/reboot.h>
#include <kavro/smp.h>

struct irq_desc;
struct pt_regs;
struct seq_file;

// Special values of a vector-table slot (anything in the error-pointer
// range counts as special).
#define VECTOR_UNUSED nullptr
#define VECTOR_SHUTDOWN reinterpret_cast<struct irq_desc *>(-1L)
#define VECTOR_RETRIGGERED reinterpret_cast<struct irq_desc *>(-2L)
inline bool vector_slot_is_desc(const struct irq_desc *d)
{
	return d && reinterpret_cast<unsigned long>(d) < static_cast<unsigned long>(-4095L);
}

// Per processor: the descriptor delivered on each vector.
extern struct irq_desc *vector_irq[NR_CPUS][NR_VECTORS];

// Per-processor interrupt counters.
struct irq_cpustat {
	unsigned int softirq_pending;
	unsigned int nmi_count;
	unsigned int local_timer_count;
	unsigned int spurious_count;
	unsigned int icr_retry_count;
	unsigned int posted_intr_count;
	unsigned int posted_intr_wakeup_count;
	unsigned int posted_intr_nested_count;
	unsigned int platform_ipi_count;
	unsigned int perf_irq_count;
	unsigned int irq_work_count;
	unsigned int resched_count;
	unsigned int call_count;
	unsigned int tlb_count;
	unsigned int thermal_count;
	unsigned int threshold_count;
	unsigned int deferred_error_count;
	unsigned int hv_callback_count;
	unsigned int hv_reenlightenment_count;
	unsigned int hv_stimer0_count;
	// Asks the virtualisation host to flush the L1 data cache before
	// its next guest entry.
	u8 kvm_cpu_l1tf_flush_l1d;
};
extern struct irq_cpustat irq_stat[NR_CPUS];
extern unsigned int irq_error_count;   // ERR, atomic
extern unsigned int irq_mismatch_count;
#define inc_irq_stat(member) (irq_stat[smp_processor_id()].member++)

// Per processor: the hard-interrupt and softirq stacks (8 KiB each).
struct irq_stack_pair {
	unsigned long hardirq;
	unsigned long softirq;
};
extern struct irq_stack_pair irq_stacks[NR_CPUS];
int irq_init_percpu_irqstack(unsigned int cpu);

// The interrupt register frame of this processor.
struct pt_regs *get_irq_regs();
struct pt_regs *set_irq_regs(struct pt_regs *regs);

void __common_interrupt(struct pt_regs *regs, u32 vector);
void __handle_irq(struct irq_desc *desc, struct pt_regs *regs);
// Runs fn(arg) on this processor's hard-interrupt stack unless the frame
// came from user mode or the caller already runs on that stack.
void run_on_irqstack_cond(void (*fn)(void *), void *arg, struct pt_regs *regs);
void do_softirq_own_stack();
void ack_bad_irq(unsigned int irq);
void fixup_irqs();
void arch_show_interrupts(struct seq_file *p, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat();
void arch_irq_work_raise();
bool arch_irq_work_has_interrupt();
void kvm_set_posted_intr_wakeup_handler(void (*handler)());
extern void (*x86_platform_ipi_callback)();
void init_IRQ();
void handle_spurious_interrupt(u8 vector);

// Services of the interrupt core the entry calls.
bool irq_desc_can_retrigger(struct irq_desc *desc);
bool irq_desc_retrigger(struct irq_desc *desc);
void irq_migrate_all_off_this_cpu();

// The vector lock of the vector domain.
void lock_vector_lock();
void unlock_vector_lock();

// Services of other subsystems the system vectors call.
bool x86_thermal_enabled();
void intel_thermal_interrupt();
[[noreturn]] void stop_this_cpu();
void scheduler_ipi();
void mce_threshold_vector();
void deferred_error_int_vector();
unsigned int mce_exception_count(unsigned int cpu);
unsigned int mce_poll_count(unsigned int cpu);
void hardirq_count_add(int delta);

// Start-up of the interrupt controllers and their timers, once the
// clock sources are known.
void x86_late_time_init();
