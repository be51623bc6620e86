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
