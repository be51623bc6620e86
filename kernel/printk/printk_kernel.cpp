// The log's entry points and what it takes from the rest of the kernel:
// the clock, boot-time memory, the readers' wait queue, capabilities.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/jiffies.h>
#include <kavro/memblock.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/wait.h>
#include <kavro/dump_stack.h>
#include <x86/io.h>
#include <x86/processor.h>
#include "internal.h"

namespace {
DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);

// The processor that serialises multi-line dumps (-1: none) and its
// nesting.
int printk_cpu_sync_owner = -1;
int printk_cpu_sync_nested;
} // namespace

extern "C" int vprintk(const char *fmt, va_list args)
{
	if (is_printk_legacy_deferred())
		return vprintk_deferred(fmt, args);
	return vprintk_default(fmt, args);
}

extern "C" int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

extern "C" int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

bool __printk_cpu_sync_try_get()
{
	const int cpu = raw_smp_processor_id();
	int old = -1;

	if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		return true;
	if (old == cpu) {
		printk_cpu_sync_nested++;
		return true;
	}
	return false;
}

void __printk_cpu_sync_wait()
{
	while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		cpu_relax();
}

void __printk_cpu_sync_put()
{
	if (printk_cpu_sync_nested) {
		printk_cpu_sync_nested--;
		return;
	}
	__atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
	// What the owner logged waited for it: its console output follows now.
	printk_irq_work_queue();
}

bool is_printk_cpu_sync_owner()
{
	return __atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) == raw_smp_processor_id();
}

void wake_up_klogd() { printk_queue_pending(PRINTK_PENDING_WAKEUP, true); }
void printk_trigger_flush() { defer_console_output(); }
void console_verbose() { console_verbose_raise(); }
void console_unblank() { console_unblank_all(); }

u64 printk_clock() { return local_clock(); }
void *printk_early_alloc(size_t size) { return memblock_alloc(size, 4); }
void printk_early_free(void *p, size_t size) { memblock_free(p, size); }
unsigned int printk_possible_cpus()
{
	unsigned int n = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		n += cpu_possible(cpu);
	return n;
}
bool printk_cpu_online() { return cpu_online(raw_smp_processor_id()); }
void *printk_current_task() { return get_current(); }
bool printk_syslog_capable() { return capable(CAP_SYSLOG); }
void printk_synchronize_rcu() { synchronize_rcu(); }
void printk_sleep_ms(unsigned int ms) { msleep(ms); }
unsigned long printk_jiffies() { return jiffies; }

bool printk_readers_waiting() { return waitqueue_active(&log_readers_wait); }
void printk_wake_readers() { wake_up_interruptible(&log_readers_wait); }

int printk_wait_readers(bool (*cond)(void *), void *arg)
{
	struct wait_entry wait;
	int ret = 0;

	if (cond(arg))
		return 0;
	init_wait_entry(&wait, 0);
	for (;;) {
		const long r = prepare_to_wait_event(&log_readers_wait, &wait, TASK_INTERRUPTIBLE);
		if (cond(arg))
			break;
		if (r) {
			ret = static_cast<int>(r);
			break;
		}
		schedule();
	}
	finish_wait(&log_readers_wait, &wait);
	return ret;
}
