// The kernel log's services on the host: a settable clock, boot-time
// memory from malloc, one processor per test thread, and waits for records
// that give up (as if interrupted) after a while.
#include <sched.h>
#include <stdlib.h>

#include <kavro/errno.h>
#include "../../../kernel/printk/internal.h"
#include "printk_services.h"

namespace {
u64 clock_ns;
bool syslog_capable = true;
int early_alloc_fail;
unsigned int possible_cpus = 1;
int patience = 1000;
int wakeups;
thread_local char task_token;
} // namespace

namespace host::printk {
void set_clock(u64 ns) { clock_ns = ns; }
void set_syslog_capable(bool capable) { syslog_capable = capable; }
void fail_early_alloc(int n) { early_alloc_fail = n; }
void set_possible_cpus(unsigned int n) { possible_cpus = n; }
void set_wait_patience(int tries) { patience = tries; }
int wake_ups() { return wakeups; }
} // namespace host::printk

u64 printk_clock() { return __atomic_load_n(&clock_ns, __ATOMIC_RELAXED); }
void *printk_early_alloc(size_t size)
{
	if (early_alloc_fail > 0 && --early_alloc_fail == 0)
		return nullptr;
	return calloc(1, size);
}
void printk_early_free(void *p, size_t) { free(p); }
unsigned int printk_possible_cpus() { return possible_cpus; }
bool printk_cpu_online() { return true; }
void *printk_current_task() { return &task_token; }
bool printk_syslog_capable() { return syslog_capable; }
void printk_synchronize_rcu() {}
void printk_sleep_ms(unsigned int) { sched_yield(); }
unsigned long printk_jiffies() { return 0; }
bool is_printk_cpu_sync_owner() { return false; }
bool printk_readers_waiting() { return true; }
void printk_wake_readers() { __atomic_fetch_add(&wakeups, 1, __ATOMIC_RELAXED); }

int printk_wait_readers(bool (*cond)(void *), void *arg)
{
	for (int i = 0; i < patience; i++) {
		if (cond(arg))
			return 0;
		sched_yield();
	}
	return cond(arg) ? 0 : -EINTR;
}
