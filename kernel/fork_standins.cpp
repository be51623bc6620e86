// Task creation as start-up and kthreadd need it, before processes exist:
// a task object, an 8 KiB stack, the processor's thread record, the
// scheduler's birth steps and a first switch into fn(arg).
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/kthread.h>
#include <kavro/page_alloc.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/thread.h>

#include "scheduler/sched.h"

namespace {
constexpr unsigned int THREAD_SIZE_ORDER = 1; // 8 KiB, aligned to its size
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
constexpr size_t TASK_STRUCT_ALIGN = 64;

struct kmem_cache *task_struct_cachep;
int last_pid;

// Every task made here, for lookups by process id; tasks are never freed.
struct pid_link {
	struct pid_link *next;
	int nr;
	struct task_struct *task;
};
struct pid_link *pid_links;
DEFINE_SPINLOCK(pid_links_lock);

struct kmem_cache *task_cache()
{
	struct kmem_cache *c = __atomic_load_n(&task_struct_cachep, __ATOMIC_ACQUIRE);
	if (c)
		return c;
	c = kmem_cache_create("task_struct", sizeof(struct task_struct), TASK_STRUCT_ALIGN, SLAB_HWCACHE_ALIGN,
			      nullptr);
	struct kmem_cache *expected = nullptr;
	if (c && !__atomic_compare_exchange_n(&task_struct_cachep, &expected, c, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE)) {
		kmem_cache_destroy(c);
		c = expected;
	}
	return c;
}

int create_task(int (*fn)(void *), void *arg, const char *name, unsigned long flags, bool kthread)
{
	struct kmem_cache *cache = task_cache();
	if (!cache)
		return -ENOMEM;
	auto *p = static_cast<struct task_struct *>(kmem_cache_zalloc(cache, GFP_KERNEL));
	auto *link = static_cast<struct pid_link *>(kmalloc(sizeof(struct pid_link), GFP_KERNEL));
	void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, THREAD_SIZE_ORDER));
	int err = -ENOMEM;
	if (!p || !link || !stack || arch_alloc_thread_record(p))
		goto fail;
	*static_cast<unsigned long *>(stack) = STACK_END_MAGIC;
	p->stack = stack;
	p->flags = kthread ? PF_KTHREAD : 0;
	if (kthread && !set_kthread_struct(p))
		goto fail;

	sched_init_task(p);
	// The child starts with its creator's processor set.
	cpumask_copy(&p->cpus_mask, current->cpus_ptr);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = cpumask_weight(&p->cpus_mask);
	err = sched_fork(flags, p);
	if (err)
		goto fail;
	sched_cgroup_fork(p, nullptr);
	sized_strscpy(p->comm, name ? name : current->comm, sizeof(p->comm));

	{
		const struct kernel_clone_args args = {flags, 0, 0, fn, arg};
		err = copy_thread(p, &args);
		if (err)
			goto fail;
	}

	p->pid = __atomic_add_fetch(&last_pid, 1, __ATOMIC_SEQ_CST);
	link->nr = p->pid;
	link->task = p;
	{
		const unsigned long irqflags = _raw_spin_lock_irqsave(&pid_links_lock);
		link->next = pid_links;
		pid_links = link;
		_raw_spin_unlock_irqrestore(&pid_links_lock, irqflags);
	}
	wake_up_new_task(p);
	return p->pid;

fail:
	if (p) {
		if (kthread)
			free_kthread_struct(p);
		arch_free_thread_record(p);
		kmem_cache_free(cache, p);
	}
	if (stack)
		free_pages(reinterpret_cast<unsigned long>(stack), THREAD_SIZE_ORDER);
	kfree(link);
	return err;
}
} // namespace

// Stand-in until process creation exists: the thread shares everything with the kernel, gets the next process id and runs fn(arg) on its own stack.
__weak int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	return create_task(fn, arg, name, flags | CLONE_VM | CLONE_UNTRACED, true);
}

// Stand-in until process creation exists: as kernel_thread, without the kernel-thread mark, so that it may become a user process.
__weak int user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return create_task(fn, arg, nullptr, flags | CLONE_VM | CLONE_UNTRACED, false);
}

// Stand-in until process ids exist: a search of the tasks made so far.
__weak struct task_struct *find_task_by_vpid(int nr)
{
	struct task_struct *found = nullptr;
	const unsigned long irqflags = _raw_spin_lock_irqsave(&pid_links_lock);
	for (struct pid_link *l = pid_links; l; l = l->next)
		if (l->nr == nr) {
			found = l->task;
			break;
		}
	_raw_spin_unlock_irqrestore(&pid_links_lock, irqflags);
	return found;
}
