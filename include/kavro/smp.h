// Cross-processor calls: running a function on another processor, or on a
// set of them, in its interrupt context.
#pragma once

#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/llist.h>
#include <kavro/types.h>

using smp_call_func_t = void (*)(void *info);
using smp_cond_func_t = bool (*)(int cpu, void *info);

// The record of an asynchronous call; the caller owns it until the function
// has started on the target.
struct __call_single_data {
	struct llist_node node;
	unsigned int flags;
	smp_call_func_t func;
	void *info;
};
using call_single_data_t = struct __call_single_data;

// Runs func(info) on the processor (locally with interrupts disabled when it
// is the caller's), waiting for it when wait is set; 0, or a negative error
// for a processor that cannot be reached (not online, out of range).
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Queues csd->func(csd->info) to run in the target's interrupt context; 0 or error.
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
// Runs func on every online processor of the mask except the caller's.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// Runs func on every processor of the mask for which cond (when given)
// holds, the caller's included, with interrupts off.
void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);

inline void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}

using call_request = struct __call_single_data;

// Record flags: bit 0 lock; bits 4-7 the record type.
constexpr unsigned int CSD_FLAG_LOCK = 0x01;
constexpr unsigned int CSD_TYPE_ASYNC = 0x00;
constexpr unsigned int CSD_TYPE_SYNC = 0x10;
constexpr unsigned int CSD_TYPE_IRQWORK = 0x20;
constexpr unsigned int CSD_TYPE_TTWU = 0x30;
constexpr unsigned int CSD_FLAG_TYPE_MASK = 0xf0;

// Flags of a multi-CPU call.
constexpr unsigned int SCF_WAIT = 1;
constexpr unsigned int SCF_RUN_LOCAL = 2;

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info, unsigned int scf_flags,
				 smp_cond_func_t cond_func);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
void __smp_call_single_queue(int cpu, struct llist_node *node);
void call_function_init(void);

// What the cross-calls need of the platform and the scheduler.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
bool call_function_single_prep_ipi(int cpu);
void sched_ttwu_pending(void *arg);
void wake_up_if_idle(int cpu);
void hypervisor_pin_vcpu(int cpu);
bool oops_in_progress_now(void);

// The "maxcpus=" limit on the processors brought up at start-up.
extern unsigned int setup_max_cpus;
