// Host versions of the processor state the locks and the scheduler read:
// the interrupt flag and the preemption count, each per test thread (a test
// thread plays one processor).
#include <kavro/irqflags.h>
#include <kavro/preempt.h>

namespace {
thread_local unsigned long irq_flags = X86_EFLAGS_IF;
thread_local unsigned int count_word = PREEMPT_NEED_RESCHED;
} // namespace

namespace host {
unsigned long &irq_flag_word() { return irq_flags; }
} // namespace host

__weak unsigned int preempt_count_word(void) { return count_word; }
__weak void preempt_count_set_word(unsigned int val) { count_word = val; }
__weak void __preempt_count_add(int val) { count_word += val; }
__weak void __preempt_count_sub(int val) { count_word -= val; }
__weak void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) { count_word -= cnt; }

// The scheduler's clock and the boot task, driven by the tests.
#include <kavro/task_struct.h>
#include <kavro/bug.h>

namespace {
unsigned long long fake_clock_ns;
struct task_struct host_boot_task;
} // namespace

namespace host {
void set_sched_clock(unsigned long long ns) { fake_clock_ns = ns; }
void advance_sched_clock(unsigned long long ns) { fake_clock_ns += ns; }
} // namespace host

__weak u64 sched_clock(void) { return fake_clock_ns; }
__weak u64 ktime_get_ns(void) { return fake_clock_ns; }
__weak struct task_struct *sched_boot_task(void) { return &host_boot_task; }
// The host programs' tasks hold no capability.
__weak bool capable(int) { return false; }
// The host programs' tasks are never freed.
// The host programs' tasks have the default soft limits: no raised
// priority, an 8 MiB stack and 8 MiB of locked memory, the rest unlimited.
__weak unsigned long task_rlimit(const struct task_struct *, unsigned int limit)
{
	switch (limit) {
	case RLIMIT_STACK:
	case RLIMIT_MEMLOCK:
		return 8UL << 20;
	case RLIMIT_NICE:
	case RLIMIT_RTPRIO:
		return 0;
	default:
		return RLIM_INFINITY;
	}
}
__weak void __put_task_struct(struct task_struct *) {}
__weak void arch_cpu_idle(void) {}
// The host programs never switch stacks.
extern "C" __weak struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next)
{
	BUG();
}

// The host programs have no stop tasks: nothing is queued.
#include <kavro/stop_machine.h>
__weak bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	return false;
}

// The RCU-sync switch without grace periods (tests that need them model
// their own).
#include <kavro/rcu_sync.h>
#include <kavro/string.h>
__weak void rcu_sync_init(struct rcu_sync *rsp) { memset(rsp, 0, sizeof(*rsp)); }
__weak void rcu_sync_enter(struct rcu_sync *rsp)
{
	if (rsp->gp_count++ == 0)
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_PASSED);
}
__weak void rcu_sync_exit(struct rcu_sync *rsp)
{
	if (--rsp->gp_count == 0)
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_IDLE);
}
__weak void rcu_sync_dtor(struct rcu_sync *rsp) {}
