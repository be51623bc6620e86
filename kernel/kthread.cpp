// Kernel threads: creation through kthreadd, the per-thread control record,
// stopping, parking and binding; kthread workers.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/sched_signal.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

struct task_struct *kthreadd_task;

namespace {
constexpr unsigned int KTHREAD_IS_PER_CPU = 0;
constexpr unsigned int KTHREAD_SHOULD_STOP = 1;
constexpr unsigned int KTHREAD_SHOULD_PARK = 2;

struct kthread_struct {
	unsigned long flags;
	unsigned int cpu;
	int result;
	int (*threadfn)(void *);
	void *data;
	struct completion parked;
	struct completion exited;
	char *full_name;
};

struct kthread_create_request {
	char *full_name;
	int (*threadfn)(void *);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

struct kthread_struct *to_kthread(struct task_struct *k)
{
	WARN_ON(!(task_flags(k) & PF_KTHREAD));
	return static_cast<struct kthread_struct *>(task_worker_private(k));
}

struct kthread_struct *__to_kthread(struct task_struct *p)
{
	if (!p || !(task_flags(p) & PF_KTHREAD))
		return nullptr;
	return static_cast<struct kthread_struct *>(task_worker_private(p));
}

void free_request(struct kthread_create_request *create)
{
	kfree(create->full_name);
	kfree(create);
}

void __kthread_parkme(struct kthread_struct *self)
{
	for (;;) {
		set_current_state(TASK_PARKED);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		complete(&self->parked);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// The first function of every new kernel thread.
int kthread(void *_create)
{
	auto *create = static_cast<struct kthread_create_request *>(_create);
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;
	struct kthread_struct *self = to_kthread(get_current());

	struct completion *done = xchg(&create->done, nullptr);
	if (!done) {
		free_request(create);
		kthread_exit(-EINTR);
	}
	if (self) {
		self->full_name = create->full_name;
		create->full_name = nullptr;
		self->threadfn = threadfn;
		self->data = data;
	}
	sched_set_normal(get_current(), 0);
	set_cpus_allowed_ptr(get_current(), cpu_possible_mask);

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = get_current();
	complete(done);
	schedule();

	int ret = -EINTR;
	if (self && !test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	kthread_exit(ret);
}

void create_kthread(struct kthread_create_request *create)
{
	int pid = kernel_thread(kthread, create, create->full_name, KTHREADD_CLONE_FLAGS);
	if (pid < 0) {
		struct completion *done = xchg(&create->done, nullptr);
		kfree(create->full_name);
		create->full_name = nullptr;
		if (!done) {
			kfree(create);
			return;
		}
		create->result = ERR_PTR<struct task_struct>(pid);
		complete(done);
	}
}

struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args)
{
	struct completion done;

	// Without kthreadd there is nobody to fork the thread; waiting would
	// never end.
	if (!kthreadd_task)
		return ERR_PTR<struct task_struct>(-EAGAIN);
	auto *create = static_cast<struct kthread_create_request *>(kzalloc(sizeof(struct kthread_create_request), GFP_KERNEL));
	if (!create)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	init_completion(&done);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		kfree(create);
		return ERR_PTR<struct task_struct>(-ENOMEM);
	}
	unsigned long flags;
	spin_lock_irqsave(&kthread_create_lock, flags);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock_irqrestore(&kthread_create_lock, flags);
	wake_up_process(kthreadd_task);
	wait_for_completion(&done);
	struct task_struct *task = create->result;
	free_request(create);
	return task;
}
} // namespace

bool set_kthread_struct(struct task_struct *p)
{
	if (WARN_ON_ONCE(task_worker_private(p)))
		return false;
	auto *kthread = static_cast<struct kthread_struct *>(kzalloc(sizeof(struct kthread_struct), GFP_KERNEL));
	if (!kthread)
		return false;
	init_completion(&kthread->exited);
	init_completion(&kthread->parked);
	task_set_worker_private(p, kthread);
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread_struct *kthread = __to_kthread(k);

	if (!kthread)
		return;
	task_set_worker_private(k, nullptr);
	kfree(kthread->full_name);
	kfree(kthread);
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
					   ...)
{
	va_list args;

	va_start(args, namefmt);
	struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	struct kthread_struct *kthread = to_kthread(p);
	if (kthread)
		kthread->cpu = cpu;
	return p;
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	if (!wait_task_inactive(p, TASK_UNINTERRUPTIBLE)) {
		WARN_ON(1);
		return;
	}
	set_cpus_allowed_ptr(p, mask);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	struct cpumask mask;

	cpumask_clear(&mask);
	cpumask_set_cpu(cpu, &mask);
	kthread_bind_mask(p, &mask);
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread_struct *kthread = to_kthread(k);

	if (!kthread)
		return;
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
	struct kthread_struct *kthread = __to_kthread(p);

	return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_should_stop(void)
{
	struct kthread_struct *kthread = __to_kthread(get_current());

	return kthread && test_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
}

bool kthread_should_park(void)
{
	struct kthread_struct *kthread = __to_kthread(get_current());

	return kthread && test_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
}

bool kthread_should_stop_or_park(void)
{
	struct kthread_struct *kthread = __to_kthread(get_current());

	return kthread && (kthread->flags & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK)));
}

void kthread_parkme(void)
{
	struct kthread_struct *kthread = to_kthread(get_current());

	if (kthread)
		__kthread_parkme(kthread);
}

void *kthread_data(struct task_struct *task)
{
	struct kthread_struct *kthread = to_kthread(task);

	return kthread ? kthread->data : nullptr;
}

void kthread_exit(long result)
{
	struct kthread_struct *kthread = to_kthread(get_current());

	if (kthread) {
		kthread->result = static_cast<int>(result);
		complete(&kthread->exited);
	}
	do_exit(0);
}

int kthread_park(struct task_struct *k)
{
	struct kthread_struct *kthread = to_kthread(k);

	if (!kthread)
		return -ENOSYS;
	if (WARN_ON(task_flags(k) & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
		return -EBUSY;
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != get_current()) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread_struct *kthread = to_kthread(k);

	if (!kthread || !test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
		return;
	if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags)) {
		struct cpumask mask;
		cpumask_clear(&mask);
		cpumask_set_cpu(kthread->cpu, &mask);
		if (wait_task_inactive(k, TASK_PARKED))
			set_cpus_allowed_ptr(k, &mask);
	}
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (task_state(k) == TASK_PARKED)
		wake_up_state(k, TASK_PARKED);
}

int kthread_stop(struct task_struct *k)
{
	struct kthread_struct *kthread = to_kthread(k);

	if (!kthread)
		return -EINVAL;
	get_task_struct(k);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	int ret = kthread->result;
	put_task_struct(k);
	return ret;
}

int kthreadd(void *)
{
	struct task_struct *tsk = get_current();

	__set_task_comm(tsk, "kthreadd", false);
	// Its children reap themselves: nobody waits for a kernel thread.
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, cpu_possible_mask);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		unsigned long flags;
		spin_lock_irqsave(&kthread_create_lock, flags);
		while (!list_empty(&kthread_create_list)) {
			auto *create = list_first_entry(&kthread_create_list, struct kthread_create_request, list);
			list_del_init(&create->list);
			spin_unlock_irqrestore(&kthread_create_lock, flags);
			create_kthread(create);
			spin_lock_irqsave(&kthread_create_lock, flags);
		}
		spin_unlock_irqrestore(&kthread_create_lock, flags);
	}
	return 0;
}

// kthread workers.
void __kthread_init_worker(struct kthread_worker *worker, const char *, void *)
{
	memset(worker, 0, sizeof(*worker));
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->pending_items);
	INIT_LIST_HEAD(&worker->delayed_items);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
	unsigned long flags;

	WARN_ON(worker->task && worker->task != get_current());
	worker->task = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irqsave(&worker->lock, flags);
			worker->task = nullptr;
			spin_unlock_irqrestore(&worker->lock, flags);
			return 0;
		}
		struct kthread_work *work = nullptr;
		spin_lock_irqsave(&worker->lock, flags);
		if (!list_empty(&worker->pending_items)) {
			work = list_first_entry(&worker->pending_items, struct kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		spin_unlock_irqrestore(&worker->lock, flags);
		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
		__cond_resched();
	}
}

namespace {
bool queuing_blocked(struct kthread_work *work) { return !list_empty(&work->node) || work->canceling; }

void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	WARN_ON_ONCE(work->worker && work->worker != worker);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && worker->task)
		wake_up_process(worker->task);
}

struct kthread_flush_marker {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	auto *fwork = container_of(work, struct kthread_flush_marker, work);
	complete(&fwork->done);
}
} // namespace

struct kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...)
{
	auto *worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(struct kthread_worker), GFP_KERNEL));
	if (!worker)
		return ERR_PTR<struct kthread_worker>(-ENOMEM);
	kthread_init_worker(worker);
	va_list args;
	va_start(args, namefmt);
	struct task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, -1, namefmt, args);
	va_end(args);
	if (IS_ERR(task)) {
		kfree(worker);
		return ERR_PTR<struct kthread_worker>(PTR_ERR(task));
	}
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(work)) {
		kthread_insert_work(worker, work, &worker->pending_items);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_marker fwork;
	struct kthread_worker *worker = work->worker;
	bool noop = false;
	unsigned long flags;

	if (!worker)
		return;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	if (!list_empty(&work->node))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->pending_items.next);
	else
		noop = true;
	spin_unlock_irqrestore(&worker->lock, flags);
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_marker fwork;

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	auto *dwork = container_of(t, struct kthread_delayed_work, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;
	unsigned long flags;

	if (WARN_ON_ONCE(!worker))
		return;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->pending_items);
	spin_unlock_irqrestore(&worker->lock, flags);
}

namespace {
void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				  unsigned long delay)
{
	struct kthread_work *work = &dwork->work;

	WARN_ON_ONCE(dwork->timer.function != kthread_delayed_work_timer_fn);
	if (!delay) {
		kthread_insert_work(worker, work, &worker->pending_items);
		return;
	}
	list_add(&work->node, &worker->delayed_items);
	work->worker = worker;
	mod_timer(&dwork->timer, jiffies + delay);
}

// Cancels the timer of a delayed item with the worker lock held; the lock
// is dropped around the synchronous deletion.
void kthread_cancel_delayed_work_timer(struct kthread_work *work, unsigned long *flags)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct kthread_worker *worker = work->worker;

	work->canceling++;
	spin_unlock_irqrestore(&worker->lock, *flags);
	timer_delete_sync(&dwork->timer);
	spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool ret = false;

	if (!worker)
		return false;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, &flags);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
	if (worker->current_work == work) {
		work->canceling++;
		spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}
} // namespace

bool kthread_cancel_work_sync(struct kthread_work *work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(&dwork->work)) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork, unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&worker->lock, flags);
	if (!work->worker) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		goto out;
	}
	WARN_ON_ONCE(work->worker != worker);
	kthread_cancel_delayed_work_timer(work, &flags);
	if (work->canceling) {
		ret = true;
		goto out;
	}
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
	__kthread_queue_delayed_work(worker, dwork, delay);
out:
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;

	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_items));
	WARN_ON(!list_empty(&worker->pending_items));
	kfree(worker);
}

int (*kthread_func(struct task_struct *task))(void *)
{
	struct kthread_struct *kthread = __to_kthread(task);
	return kthread ? kthread->threadfn : nullptr;
}

void *kthread_probe_data(struct task_struct *task)
{
	struct kthread_struct *kthread = __to_kthread(task);
	void *data = nullptr;

	if (kthread)
		copy_from_kernel_nofault(&data, &kthread->data, sizeof(data));
	return data;
}

void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	struct kthread_struct *kthread = __to_kthread(tsk);

	if (!kthread || !kthread->full_name) {
		__get_task_comm(buf, buf_size, tsk);
		return;
	}
	if (!buf_size)
		return;
	memset(buf, 0, buf_size);
	sized_strscpy(buf, kthread->full_name, buf_size);
}
