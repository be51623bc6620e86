// What the page allocator hands the out-of-memory killer.
#pragma once

#include <kavro/gfp.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>

struct mm_struct;
struct notifier_entry;
struct zonelist;
struct task_struct;

// The constraint an out-of-memory decision runs under: only the
// system-wide one exists.
enum oom_constraint { CONSTRAINT_NONE, CONSTRAINT_CPUSET, CONSTRAINT_MEMORY_POLICY, CONSTRAINT_MEMCG };

// One out-of-memory decision: the request that could not be met (order -1:
// asked for from the keyboard), and the victim chosen for it.
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	gfp_t gfp_mask;
	int order;
	unsigned long totalpages;
	struct task_struct *chosen; // OOM_ABORT_CHOSEN: a victim is still dying
	int chosen_points;
	enum oom_constraint constraint;
};
#define OOM_ABORT_CHOSEN (reinterpret_cast<struct task_struct *>(-1UL))

// Chooses and kills a task, or frees memory otherwise; false when it
// declined. The caller holds oom_lock.
bool out_of_memory(struct oom_control *oc);
// Serialises out-of-memory decisions.
extern struct mutex oom_lock;
// Whether the task's process was chosen by the out-of-memory killer.
bool tsk_is_oom_victim(struct task_struct *tsk);
// The badness of a process, or INT_MIN when it may not be killed.
int oom_badness(struct task_struct *p, unsigned long totalpages);
// The first thread of p's group that still has an address space, with its
// task lock held (interrupts off), or null; task_unlock_irq releases it.
struct task_struct *find_lock_task_mm(struct task_struct *p);
void task_unlock_irq(struct task_struct *p);
bool process_shares_mm(struct task_struct *p, struct mm_struct *mm);
// The exiting victim is done: it is no longer counted.
void exit_oom_victim(void);
int register_oom_notifier(struct notifier_entry *nb);
int unregister_oom_notifier(struct notifier_entry *nb);
bool oom_killer_disable(long timeout);
void oom_killer_enable(void);
// The victims still being counted.
int oom_victims(void);
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
