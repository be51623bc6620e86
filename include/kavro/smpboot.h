// Per-CPU kernel threads that follow their CPU through hot-plug, and the
// per-CPU idle tasks used to start CPUs.
#pragma once

#include <kavro/cpu.h>
#include <kavro/list.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store; // one slot per CPU
	struct list_head list;
	int (*run_test)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};
using smpboot_thread_descriptor = struct smp_hotplug_thread;

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
struct task_struct *fork_idle(int cpu);
