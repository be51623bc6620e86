// Controls and records of the host stand-ins for the services that bug
// reports, stack dumps and NMI backtraces call. Include after the standard
// headers.
#pragma once

#include <kavro/types.h>

struct pt_regs;

namespace host::report {

// Puts everything below back to its start state (no taint, processor 0,
// interrupts on, lock free, counters zero).
void reset();

// The processor the code under test runs on, and whether it handles a panic.
void set_cpu(int cpu);
void set_panic_cpu(bool panicking);
// Whether a crash kernel is loaded.
void set_kexec_loaded(bool loaded);
// Instruction pointers in [start, end) count as the idle routine.
void set_idle_range(unsigned long start, unsigned long end);

// Interrupt masking as the code under test asked for it.
bool irqs_disabled();
int irq_saves();
// The printk processor lock: holder (-1 when free) and how often it was taken.
int printk_lock_owner();
int printk_lock_takes();
// Counters of the console and delay services.
int udelay_calls();
int flush_calls();
int verbose_calls();
int unblank_calls();
int klogd_wakeups();

// What the last __warn call was given, and whether RCU watched at that time.
struct warn_record {
	const char *file;
	int line;
	void *caller;
	unsigned taint;
	struct pt_regs *regs;
	bool rcu_watching;
};
const warn_record &last_warn();

// Called by nmi_trigger_cpumask_backtrace's raise operation in tests: run
// the NMI handler on the given processor.
void run_nmi_on(int cpu, struct pt_regs *regs);

} // namespace host::report
