// Host versions of the scheduler and process services behind kernel
// threads, for the interrupt core and CPU-control tests: creation records
// a fake task, waking one counts, and a handler thread reports itself ready
// at its first wake-up as the real thread would.
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqdesc.h>
#include <kavro/kthread.h>
#include <kavro/smpboot.h>
#include <kavro/sprintf.h>
#include <kavro/task_struct.h>
#include "bits_services.h"
#include "host_layer.h"
#include "irq_services.h"
#include "textsvc_services.h"

namespace {
struct fake_kthread {
	host::fake_task task; // first, so that the task accessors see it
	host::irq::fake_kthread_info info;
};

constexpr int MAX_THREADS = 128;
fake_kthread thread_pool[MAX_THREADS];
int nr_threads;
int create_error;

fake_kthread *find(struct task_struct *t)
{
	for (int i = 0; i < nr_threads; i++)
		if (reinterpret_cast<struct task_struct *>(&thread_pool[i].task) == t)
			return &thread_pool[i];
	return nullptr;
}

struct task_struct *make_thread(int (*fn)(void *), void *data, const char *name)
{
	if (create_error)
		return ERR_PTR<struct task_struct>(create_error);
	if (nr_threads == MAX_THREADS)
		return ERR_PTR<struct task_struct>(-EAGAIN);
	fake_kthread *k = &thread_pool[nr_threads++];
	k->task = host::fake_task();
	k->task.flags = PF_KTHREAD;
	k->info = {};
	strscpy(k->info.name, name, sizeof(k->info.name));
	k->info.fn = fn;
	k->info.data = data;
	return reinterpret_cast<struct task_struct *>(&k->task);
}

host::fake_task idle_tasks[NR_CPUS];
} // namespace

namespace host::irq {
int kthread_count() { return nr_threads; }
const fake_kthread_info *kthread_at(int i) { return i < nr_threads ? &thread_pool[i].info : nullptr; }
const fake_kthread_info *kthread_of(struct task_struct *t)
{
	fake_kthread *k = find(t);
	return k ? &k->info : nullptr;
}
void reset_kthreads(int err)
{
	nr_threads = 0;
	create_error = err;
}
} // namespace host::irq

struct task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int, const char *namefmt, ...)
{
	char name[64];
	va_list args;
	va_start(args, namefmt);
	vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);
	return make_thread(threadfn, data, name);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *), void *data, unsigned int cpu, const char *namefmt)
{
	return kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
}

void __put_task_struct(struct task_struct *p);

// Fake kernel threads are not scheduler tasks: they are counted and woken
// here, every other task goes to the scheduler.
void get_task_struct(struct task_struct *p)
{
	if (!find(p))
		atomic_inc(&p->usage);
}

void put_task_struct(struct task_struct *p)
{
	if (!find(p) && atomic_dec_and_test(&p->usage))
		__put_task_struct(p);
}

int wake_up_process(struct task_struct *p)
{
	fake_kthread *k = find(p);
	if (!k)
		return try_to_wake_up(p, TASK_NORMAL, 0);
	// A handler thread's first act is to report itself ready.
	if (k->info.fn == irq_thread && !k->info.wakes) {
		auto *action = static_cast<struct irq_handler_record *>(k->info.data);
		set_bit(IRQTF_READY, &action->thread_flags);
	}
	k->info.wakes++;
	return 1;
}

int kthread_stop(struct task_struct *k)
{
	fake_kthread *t = find(k);
	if (t)
		t->info.stopped = true;
	return t && t->info.wakes ? 0 : -EINTR;
}

int kthread_park(struct task_struct *k)
{
	fake_kthread *t = find(k);
	if (t)
		t->info.parked = true;
	return 0;
}

void kthread_unpark(struct task_struct *k)
{
	fake_kthread *t = find(k);
	if (t)
		t->info.parked = false;
}

void kthread_set_per_cpu(struct task_struct *, int) {}
bool kthread_should_stop(void) { return false; }
bool kthread_should_park(void) { return false; }
void kthread_parkme(void) {}
struct task_struct *fork_idle(int cpu) { return reinterpret_cast<struct task_struct *>(&idle_tasks[cpu]); }

// Work-queue pools and context tracking are not part of the host library.
int workqueue_prepare_cpu(unsigned int) { return 0; }
int workqueue_online_cpu(unsigned int) { return 0; }
int workqueue_offline_cpu(unsigned int) { return 0; }
void ct_irq_enter(void) {}
void ct_irq_exit(void) {}

// The cross-call records of a CPU are the cross-call code's business.
int smpcfd_prepare_cpu(unsigned int) { return 0; }
int smpcfd_dead_cpu(unsigned int) { return 0; }
int smpcfd_dying_cpu(unsigned int) { return 0; }
void async_synchronize_full(void) {}

// in_hardirq, in_nmi and in_serving_softirq come from printf_services.
bool in_softirq(void) { return preempt_count() & 0x0000ff00u; }

// host::cpu_dead runs the teardowns of the dead states through the real
// hot-plug engine: the CPU climbs the prepare section and comes down again.
// The prepare-section steps run on the controlling processor, never on the
// one coming and going (the timer wheel's teardown locks both wheels).
void host_cpu_dead_hook(unsigned int cpu)
{
	const int self = static_cast<int>(smp_processor_id());
	host::set_this_cpu(cpu == 0 ? 1 : 0);
	idle_threads_init();
	if (_cpu_up(cpu, 0, CPUHP_BP_PREPARE_DYN_END) == 0)
		_cpu_down(cpu, 0, CPUHP_OFFLINE);
	host::set_this_cpu(self);
}

// Every host program starts as the kernel leaves start-up: the legacy
// interrupt descriptors exist, the softirq queues are ready, the boot CPU
// stands online and the other CPUs have idle tasks to be started with.
__attribute__((constructor)) static void irq_host_boot()
{
	early_irq_init();
	softirq_init();
	boot_cpu_hotplug_init();
	idle_threads_init();
	host::printk_clear();
}

// The host programs have no legacy lines to set up.
void init_ISA_irqs() {}
