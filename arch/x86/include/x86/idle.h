// The idle routines, their choice at start-up and the scheduler clock.
#pragma once

#include <kavro/static_call.h>
#include <kavro/types.h>

struct static_key;
struct task_struct;
struct x86_cpu_info;

// boot_option_idle_override: what "idle=" asked for.
enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };
extern int boot_option_idle_override;

void default_idle();
void mwait_idle();
void arch_cpu_idle();
void select_idle_routine();
bool xen_set_default_idle();
int idle_setup(char *str);
// Whether MWAIT is the better C1 idle for a processor with these features
// and CPUID leaf 5 registers.
bool prefer_mwait_c1_over_halt(const struct x86_cpu_info *c, u32 leaf5_ecx, u32 leaf5_edx);

DECLARE_STATIC_CALL(x86_idle, void());

// The scheduler clock: TSC based once the TSC runs the scheduler clock,
// else derived from the tick count.
constexpr u64 INITIAL_JIFFIES_64 = 0xFFFF8AD0ULL;
u64 jiffies_sched_clock_ns(u64 jiffies64);
u64 sched_clock_noinstr();
DECLARE_STATIC_CALL(pv_sched_clock, u64());

// From the process and mitigation code.
extern struct static_key cpu_buf_idle_clear;
void cpu_idle_poll_ctrl(bool enable);
