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
