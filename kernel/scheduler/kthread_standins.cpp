// Kernel-thread creation before the kernel-thread machinery exists.
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "sched.h"

namespace {
constexpr size_t THREAD_SIZE = 8192;
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
} // namespace

// A new thread starts here when the switch first returns into it: eax holds
// the previous task, ebx the thread function and esi its argument.
extern "C" void kthread_entry_standin(void);
extern "C" [[noreturn]] void kthread_exit_standin(int result)
{
	do_task_dead();
}
asm(".pushsection .text\n"
    ".globl kthread_entry_standin\n"
    "kthread_entry_standin:\n"
    "	pushl %eax\n"
    "	call schedule_tail\n"
    "	addl $4, %esp\n"
    "	pushl %esi\n"
    "	call *%ebx\n"
    "	movl %eax, (%esp)\n"
    "	call kthread_exit_standin\n"
    ".popsection\n");

// Stand-in until kernel threads exist: the thread gets its own stack and task, is born asleep, runs threadfn from its first wake-up and dies when threadfn returns.
__weak struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						  const char namefmt[], ...)
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	void *stack = kmalloc(THREAD_SIZE, GFP_KERNEL);
	if (!p || !stack) {
		kfree(stack);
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
		kfree(stack);
		kfree(p);
		return ERR_PTR<struct task_struct>(-EAGAIN);
	}
	sched_cgroup_fork(p, nullptr);

	va_list args;
	va_start(args, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, args);
	va_end(args);

	// The frame the switch pops: esi, edi, ebx, ebp, return address.
	unsigned long *sp = reinterpret_cast<unsigned long *>(static_cast<char *>(stack) + THREAD_SIZE) - 5;
	sp[0] = reinterpret_cast<unsigned long>(data);
	sp[1] = 0;
	sp[2] = reinterpret_cast<unsigned long>(threadfn);
	sp[3] = 0;
	sp[4] = reinterpret_cast<unsigned long>(kthread_entry_standin);
	p->thread.sp = reinterpret_cast<unsigned long>(sp);
	p->__state = TASK_UNINTERRUPTIBLE;
	return p;
}
