// Host stand-ins for what notifier chains and the reboot code call: a
// spinning read-write semaphore, SRCU whose grace period really waits for
// its readers, and machine operations that only record that they ran (the
// power-off one runs the power-off handlers as the PC's does). All weak.
#include <kavro/atomic.h>
#include <kavro/pid_namespace.h>
#include <kavro/sched_signal.h>
#include <kavro/reboot.h>
#include <kavro/rwsem.h>
#include <kavro/srcu.h>
#include <x86/io.h>
#include "shutdown_services.h"

namespace {
int reads, writes, syncs;
int restarts, halts, power_offs, emergency_restarts;
int srcu_readers;
} // namespace

namespace host::shutdown {
void reset()
{
	reads = writes = syncs = 0;
	restarts = halts = power_offs = emergency_restarts = 0;
}
int rwsem_reads() { return reads; }
int rwsem_writes() { return writes; }
int srcu_syncs() { return syncs; }
int machine_restarts() { return restarts; }
int machine_halts() { return halts; }
int machine_power_offs() { return power_offs; }
int machine_emergency_restarts() { return emergency_restarts; }
} // namespace host::shutdown

// count: -1 held for writing, n > 0 held by n readers.
__weak void __init_rwsem(struct rw_semaphore *sem, const char *, void *) { atomic_long_set(&sem->count, 0); }
__weak void down_read(struct rw_semaphore *sem)
{
	__atomic_add_fetch(&reads, 1, __ATOMIC_SEQ_CST);
	for (;;) {
		long c = atomic_long_read(&sem->count);
		if (c >= 0 && atomic_long_try_cmpxchg(&sem->count, &c, c + 1))
			return;
		cpu_relax();
	}
}
__weak void up_read(struct rw_semaphore *sem) { atomic_long_dec(&sem->count); }
__weak void down_write(struct rw_semaphore *sem)
{
	__atomic_add_fetch(&writes, 1, __ATOMIC_SEQ_CST);
	for (;;) {
		long c = 0;
		if (atomic_long_try_cmpxchg(&sem->count, &c, -1))
			return;
		cpu_relax();
	}
}
__weak void up_write(struct rw_semaphore *sem) { atomic_long_set(&sem->count, 0); }

__weak int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->srcu_idx = 0;
	return 0;
}
__weak int __srcu_read_lock(struct srcu_struct *)
{
	__atomic_add_fetch(&srcu_readers, 1, __ATOMIC_SEQ_CST);
	return 0;
}
__weak void __srcu_read_unlock(struct srcu_struct *, int) { __atomic_sub_fetch(&srcu_readers, 1, __ATOMIC_SEQ_CST); }
__weak void synchronize_srcu(struct srcu_struct *)
{
	__atomic_add_fetch(&syncs, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&srcu_readers, __ATOMIC_SEQ_CST))
		cpu_relax();
}

__weak void machine_restart(char *) { restarts++; }
__weak void machine_halt() { halts++; }
__weak void machine_power_off()
{
	power_offs++;
	if (kernel_can_power_off())
		do_kernel_power_off();
}
__weak void machine_emergency_restart() { emergency_restarts++; }

// The host programs run in the initial pid name space only.
struct pid_namespace init_pid_ns = {0, nullptr, IDR_INIT(init_pid_ns.idr), NS_ADMITS_NEW, nullptr, nullptr};
struct pid_namespace *task_active_pid_ns(struct task_struct *) { return &init_pid_ns; }
// No host test lets a task exit.
void do_exit(long) { __builtin_trap(); }

// Ctrl-Alt-Del's signal goes nowhere on the host.
__weak int kill_cad_pid(int, int) { return 0; }
