// Processor time accounting: the per-processor usage counters, the time
// charged to tasks and processes at each tick, and their rescaled split.
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <x86/atomic64.h>

struct task_struct;

enum cpu_usage_stat : int {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

// Nanoseconds per processor and kind of use.
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};
struct kernel_cpustat *kcpustat_cpu(unsigned int cpu);
// A consistent copy of one processor's times.
void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu);

// Times of a task or a process, in nanoseconds.
struct task_cputime {
	u64 stime;
	u64 utime;
	u64 sum_exec_runtime;
};

// The split last reported, which rescaled reports never go below.
struct prev_cputime {
	u64 utime;
	u64 stime;
	spinlock_word lock;
};

// A process's running totals, kept while process CPU timers need them
// (timers_active); expiry_active while one thread checks them.
struct thread_group_cputimer {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
	int timers_active;
	int expiry_active;
};

// One tick charged to p; user_tick when it interrupted user mode.
void account_process_tick(struct task_struct *p, int user_tick);
void account_user_time(struct task_struct *p, u64 cputime);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_guest_time(struct task_struct *p, u64 cputime);
// Run time added to the process's running totals (scheduler accounting).
void account_group_exec_runtime(struct task_struct *p, u64 ns);
// Rescales the sampled split of curr to its run time, never below the split
// last reported in prev (which it updates); the reported times.
void cputime_adjust(const struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
// The raw totals of the task's whole process.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
