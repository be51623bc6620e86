// The CPU stopper and stop_machine.
#include "scheduler/sched.h"
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/cpu.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>
#include <kavro/stop_machine.h>
#include <x86/io.h>

struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

namespace {
struct cpu_stopper {
	struct task_struct *thread;
	spinlock_t lock;
	bool enabled;
	struct list_head works;
	struct cpu_stop_work stop_work;
	unsigned long caller;
	cpu_stop_fn_t fn;
};

enum multi_stop_state { MULTI_STOP_NONE, MULTI_STOP_PREPARE, MULTI_STOP_DISABLE_IRQ, MULTI_STOP_RUN, MULTI_STOP_EXIT };

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;
	int state;
	atomic_t thread_ack;
};

struct cpu_stopper stoppers[NR_CPUS];
struct task_struct *stopper_tasks[NR_CPUS];
DEFINE_MUTEX(stop_cpus_mutex);
bool stop_cpus_in_progress;
bool stop_machine_initialized;

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, nr_todo);
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &stoppers[cpu];
	unsigned long flags;

	spin_lock_irqsave(&stopper->lock, flags);
	const bool enabled = stopper->enabled;
	if (enabled)
		list_add_tail(&work->list, &stopper->works);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	spin_unlock_irqrestore(&stopper->lock, flags);
	if (enabled)
		wake_up_process(stopper->thread);
	return enabled;
}

void set_state(struct multi_stop_data *msdata, int newstate)
{
	atomic_set(&msdata->thread_ack, msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, msdata->state + 1);
}

int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<struct multi_stop_data *>(data);
	int curstate = MULTI_STOP_NONE, err = 0;
	unsigned long flags = irqflags::save();
	irqflags::restore(flags);
	const unsigned int cpu = smp_processor_id();
	const bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
						   : cpu == cpumask_first(cpu_online_mask);
	int newstate;

	do {
		stop_machine_yield(cpu_online_mask);
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				irqflags::disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		}
	} while (curstate != MULTI_STOP_EXIT);
	irqflags::restore(flags);
	return err;
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	unsigned int cpu;
	bool queued = false;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	stop_cpus_in_progress = true;
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &stoppers[cpu].stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = &done;
		work->caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	stop_cpus_in_progress = false;
	if (!queued)
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &stoppers[cpu];
	unsigned long flags;

	spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &stoppers[cpu];

	for (;;) {
		struct cpu_stop_work *work = nullptr;
		spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		spin_unlock_irq(&stopper->lock);
		if (!work)
			return;
		struct cpu_stop_done *done = work->done;
		stopper->caller = work->caller;
		stopper->fn = work->fn;
		const unsigned int count = preempt_count();
		int ret = work->fn(work->arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count() != count, "cpu_stop: %ps(%p) leaked preempt count\n",
			  reinterpret_cast<void *>(work->fn), work->arg);
	}
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, stopper_tasks[cpu]); }

void cpu_stop_park(unsigned int cpu) { WARN_ON(!list_empty(&stoppers[cpu].works)); }

struct smp_hotplug_thread cpu_stop_threads = {
	.store = stopper_tasks,
	.run_test = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.park = cpu_stop_park,
	.selfparking = true,
	.thread_comm = "migration/%u",
};
} // namespace

void stop_machine_yield(const struct cpumask *) { cpu_relax(); }

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = {};

	INIT_LIST_HEAD(&work.list);
	work.fn = fn;
	work.arg = arg;
	work.done = &done;
	work.caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	cpu_stop_init_done(&done, 1);
	if (cpu >= NR_CPUS || !cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	__cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	INIT_LIST_HEAD(&work_buf->list);
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	work_buf->caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	return cpu < NR_CPUS && cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpumask active;
	cpumask_clear(&active);
	cpumask_set_cpu(cpu1, &active);
	struct multi_stop_data msdata = {fn, arg, 2, &active, MULTI_STOP_PREPARE, ATOMIC_INIT(2)};
	struct cpu_stop_work work1 = {}, work2 = {};

	work1.fn = work2.fn = multi_cpu_stop;
	work1.arg = work2.arg = &msdata;
	work1.done = work2.done = &done;
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);
	const unsigned int lo = cpu1 < cpu2 ? cpu1 : cpu2, hi = cpu1 < cpu2 ? cpu2 : cpu1;
	for (;;) {
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		spin_lock_irq(&stoppers[lo].lock);
		spin_lock(&stoppers[hi].lock);
		if (!stoppers[lo].enabled || !stoppers[hi].enabled) {
			spin_unlock(&stoppers[hi].lock);
			spin_unlock_irq(&stoppers[lo].lock);
			return -ENOENT;
		}
		if (READ_ONCE(stop_cpus_in_progress)) {
			spin_unlock(&stoppers[hi].lock);
			spin_unlock_irq(&stoppers[lo].lock);
			continue;
		}
		list_add_tail(&work1.list, &stoppers[cpu1].works);
		list_add_tail(&work2.list, &stoppers[cpu2].works);
		spin_unlock(&stoppers[hi].lock);
		spin_unlock_irq(&stoppers[lo].lock);
		break;
	}
	wake_up_process(stoppers[cpu1].thread);
	wake_up_process(stoppers[cpu2].thread);
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};

	if (!stop_machine_initialized) {
		// Before the stoppers exist only this CPU runs: interrupts off
		// are all the stopping there is to do.
		WARN_ON_ONCE(msdata.num_threads != 1);
		unsigned long flags = irqflags::save();
		int ret = fn(data);
		irqflags::restore(flags);
		return ret;
	}
	mutex_lock(&stop_cpus_mutex);
	set_state(&msdata, MULTI_STOP_PREPARE);
	int ret = __stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
	struct cpumask smt;
	cpumask_clear(&smt);
	cpumask_set_cpu(cpu, &smt);
	struct multi_stop_data msdata = {fn, data, cpumask_weight(&smt), &smt, MULTI_STOP_NONE, ATOMIC_INIT(0)};

	mutex_lock(&stop_cpus_mutex);
	set_state(&msdata, MULTI_STOP_PREPARE);
	int ret = __stop_cpus(&smt, multi_cpu_stop, &msdata);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &stoppers[cpu];
	stopper->enabled = false;
	if (stopper->thread)
		kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &stoppers[cpu];
	stopper->enabled = true;
	if (stopper->thread)
		kthread_unpark(stopper->thread);
}

int cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		spin_lock_init(&stoppers[cpu].lock);
		INIT_LIST_HEAD(&stoppers[cpu].works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	for_each_possible_cpu(cpu)
		stoppers[cpu].thread = stopper_tasks[cpu];
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

// Names the stop function a stopper thread is running, for stack dumps.
void print_stop_info(const char *log_lvl, struct task_struct *task)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct cpu_stopper *stopper = &stoppers[cpu];
		if (task != stopper->thread || !stopper->fn)
			continue;
		printk("%sStopper: %pS <- %pS\n", log_lvl, reinterpret_cast<void *>(stopper->fn),
		       reinterpret_cast<void *>(stopper->caller));
		return;
	}
}
