// What kernel threads, handler threads and worker pools need of the
// scheduler and the process code before those exist.
#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/kthread.h>
#include <kavro/wait_bit.h>

// Stand-in until the scheduler exists: no other task can run, so there is nobody to wake.
__weak int wake_up_process(struct task_struct *p) { return 0; }
// Stand-in until the scheduler exists: there is one scheduling class.
__weak void sched_set_normal(struct task_struct *p, int nice) {}
// Stand-in until the scheduler exists: there is one scheduling class.
__weak void set_user_nice(struct task_struct *p, long nice) {}
// Stand-in until the scheduler exists: every task may run on the only running processor.
__weak int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }
// Stand-in until process creation exists: the control record hangs from the task's worker-private pointer.
__weak void *task_worker_private(struct task_struct *p) { return p->worker_private; }
// Stand-in until process creation exists: the control record hangs from the task's worker-private pointer.
__weak void task_set_worker_private(struct task_struct *p, void *priv) { p->worker_private = priv; }

// Stand-in until the process code keeps command names: the name goes into the task.
__weak void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
	sized_strscpy(tsk->comm, from, sizeof(tsk->comm));
}

// Stand-in until the process code keeps command names: the task's name.
__weak void __get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	if (buf_size)
		sized_strscpy(buf, tsk->comm, buf_size);
}

// Stand-in until the memory code can catch faults on kernel reads: a plain copy of memory the caller vouches for.
__weak long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	memcpy(dst, src, size);
	return 0;
}
