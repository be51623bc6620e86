// Kernel-thread creation before the kernel-thread machinery exists.
#include <kavro/errno.h>
#include <kavro/page_alloc.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/thread.h>
#include "sched.h"

namespace {
constexpr size_t THREAD_SIZE = 8192;
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

// What a new thread runs: its function, then it dies.
struct kthread_start_standin {
	int (*threadfn)(void *data);
	void *data;
};
int kthread_trampoline_standin(void *arg)
{
	auto *start = static_cast<struct kthread_start_standin *>(arg);
	const int ret = start->threadfn(start->data);
	kfree(start);
	do_task_dead();
	return ret;
}
} // namespace

// Stand-in until kernel threads exist: the thread gets its own stack and task, is born asleep, runs threadfn from its first wake-up and dies when threadfn returns.
__weak struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						  const char namefmt[], ...)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	// Stacks are aligned to their size, as the stack walkers expect.
	void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, 1));
	auto *start = static_cast<struct kthread_start_standin *>(kmalloc(sizeof(struct kthread_start_standin), GFP_KERNEL));
	if (!p || !stack || !start || arch_alloc_thread_record(p)) {
		if (p)
			arch_free_thread_record(p);
		kfree(start);
		free_pages(reinterpret_cast<unsigned long>(stack), 1);
		kfree(p);
		return ERR_PTR<struct task_struct>(-ENOMEM);
	}
	*static_cast<unsigned long *>(stack) = STACK_END_MAGIC;
	p->stack = stack;
	p->flags = PF_KTHREAD;
	sched_init_task(p);
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = cpumask_weight(cpu_possible_mask);
	if (sched_fork(0, p)) {
		arch_free_thread_record(p);
		kfree(start);
		free_pages(reinterpret_cast<unsigned long>(stack), 1);
		kfree(p);
		return ERR_PTR<struct task_struct>(-EAGAIN);
	}
	sched_cgroup_fork(p, nullptr);

	va_list args;
	va_start(args, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, args);
	va_end(args);

	start->threadfn = threadfn;
	start->data = data;
	const struct kernel_clone_args clone = {0, 0, 0, kthread_trampoline_standin, start};
	copy_thread(p, &clone);
	p->__state = TASK_UNINTERRUPTIBLE;
	return p;
}
