// Per-CPU kernel threads that follow their CPU through hot-plug, and the
// idle tasks used to start CPUs.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/smpboot.h>

namespace {
enum : int { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
	unsigned int cpu;
	int status;
	struct smp_hotplug_thread *ht;
};

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);
struct task_struct *idle_threads[NR_CPUS];

int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->run_test(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (ht->store[cpu])
		return 0;
	auto *td = static_cast<struct smpboot_thread_data *>(kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return static_cast<int>(PTR_ERR(tsk));
	}
	kthread_set_per_cpu(tsk, cpu);
	kthread_park(tsk);
	get_task_struct(tsk);
	ht->store[cpu] = tsk;
	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = ht->store[cpu];

	if (!ht->selfparking && tsk)
		kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = ht->store[cpu];

	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = ht->store[cpu];
		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			ht->store[cpu] = nullptr;
		}
	}
}
} // namespace

int smpboot_create_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	int ret = 0;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	for (struct list_head *pos = hotplug_threads.prev; pos != &hotplug_threads; pos = pos->prev) {
		cur = list_entry(pos, struct smp_hotplug_thread, list);
		smpboot_park_thread(cur, cpu);
	}
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	unsigned int cpu;
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
}

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = cpu < NR_CPUS ? idle_threads[cpu] : nullptr;

	if (!tsk)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	return tsk;
}

void idle_thread_set_boot_cpu(void) { idle_threads[smp_processor_id()] = get_current(); }

void idle_threads_init(void)
{
	const unsigned int boot_cpu = smp_processor_id();
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || idle_threads[cpu])
			continue;
		struct task_struct *tsk = fork_idle(cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			idle_threads[cpu] = tsk;
	}
}

