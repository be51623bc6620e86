// Work items: functions deferred to process context, run by the workers of
// a work queue.
#pragma once

#include <kavro/bitops.h>
#include <kavro/cpu.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct work_item;
using work_func_t = void (*)(struct work_item *work);

// Callers embed the item in their own objects. data: bit 0 pending, the
// rest owned by the work-queue code; entry is self-linked while the item is
// on no list.
struct work_item {
	unsigned long data;
	struct list_head entry;
	work_func_t func;
};

constexpr unsigned long WORK_PENDING = 0x01;
// A freshly initialised item: no pool, no flags.
constexpr unsigned long WORK_DATA_INIT = 0xffe00000UL;
// The processor value that lets the work queue pick the processor.
constexpr int WORK_CPU_UNBOUND = NR_CPUS;

struct workqueue_struct;
// The shared per-processor work queue.
extern struct workqueue_struct *system_percpu_wq;

inline void INIT_WORK(struct work_item *work, work_func_t func)
{
	work->data = WORK_DATA_INIT;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

inline bool work_pending(const struct work_item *work)
{
	return test_bit(0, const_cast<const volatile unsigned long *>(&work->data));
}

// Queues the item unless it is already pending; true when it was queued.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_item *work);
// Cancels a pending item and waits for a running one; true if it was pending.
bool cancel_work_sync(struct work_item *work);
// Waits until the item has run; false if it was idle.
bool flush_work(struct work_item *work);

inline bool queue_work(struct workqueue_struct *wq, struct work_item *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
inline bool schedule_work(struct work_item *work) { return queue_work(system_percpu_wq, work); }

// The processor value meaning "no preference" (the maximum CPU count).
constexpr int WORK_CPU_ANY = NR_CPUS;

// Bits of the data word.
constexpr unsigned long WORK_INACTIVE = 0x02;
constexpr unsigned long WORK_HAS_PWQ = 0x04;
constexpr unsigned long WORK_LINKED = 0x08;
constexpr unsigned int WORK_POOL_NONE = 2047;

#include <kavro/timer.h>
#include <kavro/rcupdate.h>

struct delayed_work_item {
	struct work_item work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

struct rcu_work_item {
	struct work_item work;
	struct rcu_callback rcu;
	struct workqueue_struct *wq;
};

void delayed_work_timer_fn(struct timer_list *t);
inline void INIT_DELAYED_WORK(struct delayed_work_item *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = WORK_CPU_ANY;
}
inline struct delayed_work_item *to_delayed_work(struct work_item *work)
{
	return reinterpret_cast<struct delayed_work_item *>(work);
}

// Workqueue flags.
constexpr unsigned int WQ_BH_CONTEXT = 0x1;
constexpr unsigned int WQ_ANY_CPU = 0x2;
constexpr unsigned int WQ_FREEZER = 0x4;
constexpr unsigned int WQ_MEM_RECLAIM = 0x8;
constexpr unsigned int WQ_HIGH_PRIORITY = 0x10;
constexpr unsigned int WQ_CPU_HEAVY = 0x20;
constexpr unsigned int WQ_IN_SYSFS = 0x40;
constexpr unsigned int WQ_POWER_SAVING = 0x80;
constexpr unsigned int WQ_STATE_DESTROYING = 0x8000;
constexpr unsigned int WQ_STATE_DRAINING = 0x10000;
constexpr unsigned int WQ_STATE_ORDERED = 0x20000;
constexpr unsigned int WQ_STATE_LEGACY = 0x40000;
constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = 256;
constexpr int WQ_NAME_LEN = 32;

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_dfl_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;
extern struct workqueue_struct *system_bh_highpri_wq;

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) __printf(1, 4);
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_ANY_CPU | WQ_STATE_ORDERED | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_item *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			   unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work_item *dwork,
			 unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work_item *rwork);
// Waits for the item's grace period, if it is queued, and then for the item.
bool flush_rcu_work(struct rcu_work_item *rwork);
void __flush_workqueue(struct workqueue_struct *wq);
inline void flush_workqueue(struct workqueue_struct *wq) { __flush_workqueue(wq); }
void drain_workqueue(struct workqueue_struct *wq);
bool flush_delayed_work(struct delayed_work_item *dwork);
bool cancel_work(struct work_item *work);
bool disable_work(struct work_item *work);
bool disable_work_sync(struct work_item *work);
bool enable_work(struct work_item *work);
bool disable_delayed_work(struct delayed_work_item *dwork);
bool disable_delayed_work_sync(struct delayed_work_item *dwork);
bool enable_delayed_work(struct delayed_work_item *dwork);
bool cancel_delayed_work(struct delayed_work_item *dwork);
bool cancel_delayed_work_sync(struct delayed_work_item *dwork);
bool work_busy_running(struct work_item *work);
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key);
inline long work_on_cpu(int cpu, long (*fn)(void *), void *arg) { return work_on_cpu_key(cpu, fn, arg, nullptr); }
// The same with CPU hot-plug held off; -ENODEV when cpu is not online.
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key);
inline long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_safe_key(cpu, fn, arg, nullptr);
}

// Runs a function in process context: at once when the caller is in it,
// else from the system queue.
struct execute_work {
	struct work_item work;
};
// 0 when fn ran at once, 1 when it was queued.
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
int schedule_on_each_cpu(work_func_t func);
bool current_is_workqueue_rescuer(void);
struct work_item *current_work(void);
void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);

inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work_item *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}
inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work_item *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}
inline bool schedule_delayed_work(struct delayed_work_item *dwork, unsigned long delay)
{
	return queue_delayed_work(system_percpu_wq, dwork, delay);
}
inline bool schedule_work_on(int cpu, struct work_item *work) { return queue_work_on(cpu, system_percpu_wq, work); }

// Scheduler hooks for tasks that are workers.
struct task_struct;
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);

// Prints every work queue with its pending and running items (SysRq).
void show_all_workqueues();
