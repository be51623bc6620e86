// The CPU stopper: per-CPU "migration/%u" threads that run stop functions
// above every other task, and stop_machine, which stops every CPU with
// interrupts disabled while a function runs.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>

using cpu_stop_fn_t = int (*)(void *arg);
struct cpu_stop_done;
struct task_struct;

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void *arg;
	struct cpu_stop_done *done;
};

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void stop_machine_yield(const struct cpumask *cpumask);
int cpu_stop_init(void);
