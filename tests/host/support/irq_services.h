// Host versions of what the interrupt core and CPU control need of the
// scheduler and the process code: kernel threads are recorded but never
// run, and the preempt count decides the interrupt context.
#pragma once

struct task_struct;

namespace host::irq {

struct fake_kthread_info {
	char name[64];
	int (*fn)(void *);
	void *data;
	int wakes;
	bool stopped;
	bool parked;
};

// The kernel threads created since the last reset, oldest first.
int kthread_count();
const fake_kthread_info *kthread_at(int i);
// The thread functions of recorded threads look like this task.
const fake_kthread_info *kthread_of(struct task_struct *t);
// Forgets recorded threads; creation fails with err (0: succeeds).
void reset_kthreads(int err = 0);

} // namespace host::irq
