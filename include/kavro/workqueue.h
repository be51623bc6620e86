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

// Work that runs no earlier than a delay (in ticks) after it was queued.
struct delayed_work {
	struct work_item work;
	unsigned long delay;
};

inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	dwork->delay = 0;
}
inline struct delayed_work *to_delayed_work(struct work_item *work)
{
	return reinterpret_cast<struct delayed_work *>(reinterpret_cast<char *>(work) -
							  __builtin_offsetof(struct delayed_work, work));
}
// Queues the item to run after delay ticks unless it is already pending.
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, dwork, delay);
}
