// The memory-barrier call: barriers on every processor that runs threads of
// the caller's address space (or of registered processes), so that user
// programs can keep barriers off their fast paths.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/mm_types.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "sched.h"

namespace {
// Registration state bits of an address space.
constexpr int MB_PRIVATE_EXPEDITED_READY = 0x01;
constexpr int MB_PRIVATE_EXPEDITED = 0x02;
constexpr int MB_GLOBAL_EXPEDITED_READY = 0x04;
constexpr int MB_GLOBAL_EXPEDITED = 0x08;
constexpr int MB_SYNC_CORE_READY = 0x10;
constexpr int MB_SYNC_CORE = 0x20;
constexpr int MB_RSEQ_READY = 0x40;
constexpr int MB_RSEQ = 0x80;

// Commands.
constexpr int MEMBARRIER_CMD_QUERY = 0;
constexpr int MEMBARRIER_CMD_GLOBAL = 1;
constexpr int MEMBARRIER_CMD_GLOBAL_EXPEDITED = 2;
constexpr int MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED = 4;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED = 8;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED = 16;
constexpr int MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE = 32;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 64;
constexpr int MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ = 256;
constexpr int MEMBARRIER_CMD_GET_REGISTRATIONS = 512;
constexpr int MEMBARRIER_CMD_BITMASK = 0x27f;

DEFINE_MUTEX(membarrier_ipi_mutex);

void ipi_mb(void *) { smp_mb(); }

// A full barrier, then the instruction stream is serialised by a return
// from interrupt to the next instruction.
void ipi_sync_core(void *)
{
	smp_mb();
	asm volatile("pushfl\n\tpushl %%cs\n\tpushl $1f\n\tiret\n1:" ::: "memory");
}

void ipi_sync_rq_state(void *info)
{
	auto *mm = static_cast<struct mm_struct *>(info);
	if (current->mm != mm)
		return;
	WRITE_ONCE(this_rq()->membarrier_state, atomic_read(&mm->membarrier_state));
	smp_mb();
}

// Marks the online processors whose running task uses mm (or, for a null
// mm, any registered address space) in a mask on the caller's stack.
void mark_cpus(struct cpumask *mask, struct mm_struct *mm, bool skip_self)
{
	cpumask_clear(mask);
	const unsigned int self = smp_processor_id();
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		if (skip_self && cpu == self)
			continue;
		struct task_struct *p = READ_ONCE(cpu_rq(cpu)->curr);
		if (mm ? (p && p->mm == mm)
		       : ((READ_ONCE(cpu_rq(cpu)->membarrier_state) & MB_GLOBAL_EXPEDITED) && p && p->mm))
			cpumask_set_cpu(cpu, mask);
	}
	rcu_read_unlock();
}

// Runs func on the marked processors, the caller's included when marked.
void run_on(const struct cpumask *mask, smp_call_func_t func, void *info)
{
	preempt_disable();
	smp_call_function_many(mask, func, info, true);
	if (cpumask_test_cpu(smp_processor_id(), mask))
		func(info);
	preempt_enable();
}

int membarrier_global_expedited(void)
{
	if (num_online_cpus() == 1)
		return 0;
	smp_mb();
	struct cpumask tmpmask;
	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	mark_cpus(&tmpmask, nullptr, true);
	run_on(&tmpmask, ipi_mb, nullptr);
	cpus_read_unlock();
	mutex_unlock(&membarrier_ipi_mutex);
	smp_mb();
	return 0;
}

int membarrier_private_expedited(bool sync_core)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EPERM;
	const int ready = sync_core ? MB_SYNC_CORE_READY : MB_PRIVATE_EXPEDITED_READY;
	if (!(atomic_read(&mm->membarrier_state) & ready))
		return -EPERM;
	if (!sync_core && (atomic_read(&mm->user_count) == 1 || num_online_cpus() == 1))
		return 0;
	smp_mb();
	struct cpumask tmpmask;
	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	mark_cpus(&tmpmask, mm, !sync_core);
	run_on(&tmpmask, sync_core ? ipi_sync_core : ipi_mb, nullptr);
	cpus_read_unlock();
	mutex_unlock(&membarrier_ipi_mutex);
	smp_mb();
	return 0;
}

// Makes every run queue that runs mm see its new state before any later
// switch could miss it.
void sync_runqueues_membarrier_state(struct mm_struct *mm)
{
	const int state = atomic_read(&mm->membarrier_state);
	if (atomic_read(&mm->user_count) == 1 || num_online_cpus() == 1) {
		WRITE_ONCE(this_rq()->membarrier_state, state);
		smp_mb();
		return;
	}
	synchronize_rcu();
	struct cpumask tmpmask;
	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	mark_cpus(&tmpmask, mm, false);
	run_on(&tmpmask, ipi_sync_rq_state, mm);
	cpus_read_unlock();
	mutex_unlock(&membarrier_ipi_mutex);
}

int membarrier_register(int ready, int set)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EPERM;
	if (atomic_read(&mm->membarrier_state) & ready)
		return 0;
	atomic_or(set, &mm->membarrier_state);
	sync_runqueues_membarrier_state(mm);
	atomic_or(ready, &mm->membarrier_state);
	return 0;
}

int membarrier_get_registrations(void)
{
	struct mm_struct *mm = current->mm;
	int state = mm ? atomic_read(&mm->membarrier_state) : 0;
	int ret = 0;
	const struct {
		int bits, cmd;
	} map[] = {
		{MB_GLOBAL_EXPEDITED_READY | MB_GLOBAL_EXPEDITED, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED},
		{MB_PRIVATE_EXPEDITED_READY | MB_PRIVATE_EXPEDITED, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED},
		{MB_SYNC_CORE_READY | MB_SYNC_CORE, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE},
		{MB_RSEQ_READY | MB_RSEQ, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ},
	};
	for (const auto &m : map) {
		if (state & m.bits) {
			ret |= m.cmd;
			state &= ~m.bits;
		}
	}
	WARN_ON_ONCE(state);
	return ret;
}
} // namespace

void membarrier_update_current_mm(struct mm_struct *next_mm)
{
	struct rq *rq = this_rq();
	const int state = next_mm ? atomic_read(&next_mm->membarrier_state) : 0;
	if (READ_ONCE(rq->membarrier_state) != state)
		WRITE_ONCE(rq->membarrier_state, state);
}

void membarrier_exec_mmap(struct mm_struct *mm)
{
	smp_mb();
	atomic_set(&mm->membarrier_state, 0);
	WRITE_ONCE(this_rq()->membarrier_state, 0);
}

long __ia32_sys_membarrier(const struct pt_regs *regs)
{
	const int cmd = static_cast<int>(regs->bx);
	if (regs->cx)
		return -EINVAL;
	switch (cmd) {
	case MEMBARRIER_CMD_QUERY:
		return MEMBARRIER_CMD_BITMASK;
	case MEMBARRIER_CMD_GLOBAL:
		if (num_online_cpus() > 1)
			synchronize_rcu();
		return 0;
	case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
		return membarrier_global_expedited();
	case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
		return membarrier_register(MB_GLOBAL_EXPEDITED_READY, MB_GLOBAL_EXPEDITED);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
		return membarrier_private_expedited(false);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
		return membarrier_register(MB_PRIVATE_EXPEDITED_READY, MB_PRIVATE_EXPEDITED);
	case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_private_expedited(true);
	case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return membarrier_register(MB_SYNC_CORE_READY, MB_SYNC_CORE | MB_PRIVATE_EXPEDITED);
	case MEMBARRIER_CMD_GET_REGISTRATIONS:
		return membarrier_get_registrations();
	default:
		return -EINVAL;
	}
}
