// Kernel threads: created on request by kthreadd, stopped and parked through
// their control record; kthread workers run queued items in one thread.
#pragma once

#include <kavro/completion.h>
#include <kavro/fork.h>
#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// What the scheduler offers kernel threads.
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void set_user_nice(struct task_struct *p, long nice);

// The special state of a parked kernel thread.

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...) __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
void kthread_parkme(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
int kthread_stop(struct task_struct *k);
void *kthread_data(struct task_struct *k);
int (*kthread_func(struct task_struct *k))(void *);
void *kthread_probe_data(struct task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk);
void __get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);
[[noreturn]] void kthread_exit(long result);
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;

// The control record's home in the task (its worker-private pointer).
void *task_worker_private(struct task_struct *p);
void task_set_worker_private(struct task_struct *p, void *priv);

// kthread workers.
struct kthread_worker;
struct kthread_work;
using kthread_work_func_t = void (*)(struct kthread_work *work);

struct kthread_worker {
	unsigned int flags;
	spinlock_t lock;
	struct list_head pending_items;
	struct list_head delayed_items;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
	int canceling;
};

inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) __kthread_init_worker((worker), #worker, nullptr)
int kthread_worker_fn(void *worker_ptr);
struct kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...) __printf(2, 3);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
void kthread_destroy_worker(struct kthread_worker *worker);

// What kernel threads need of process creation and exit.
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
// Shared file-system data and files, and SIGCHLD at exit.
constexpr unsigned long KTHREADD_CLONE_FLAGS = 0x611;

#include <kavro/timer.h>
#include <kavro/maccess.h>

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

void kthread_delayed_work_timer_fn(struct timer_list *t);
inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork, kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork, unsigned long delay);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
