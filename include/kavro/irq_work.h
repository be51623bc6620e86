// irq_work: callbacks run soon in hard-interrupt context, requested from
// any context (NMI included).
#pragma once

#include <kavro/llist.h>
#include <x86/irq.h>
#include <kavro/types.h>

struct task_struct;

struct irq_work {
	struct llist_node llnode; // also the cross-call record's link
	unsigned int flags;
	void (*func)(struct irq_work *work);
	struct task_struct *irqwait;
};

constexpr unsigned int IRQ_WORK_PENDING = 0x1;
constexpr unsigned int IRQ_WORK_BUSY = 0x2;
constexpr unsigned int IRQ_WORK_LAZY = 0x4;
constexpr unsigned int IRQ_WORK_HARD_IRQ = 0x8;
constexpr unsigned int IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;
constexpr unsigned int CSD_TYPE_IRQ_WORK = 0x20;

inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->llnode.next = nullptr;
	work->flags = 0;
	work->func = func;
	work->irqwait = nullptr;
}
#define IRQ_WORK_INIT(f) {{nullptr}, 0, (f), nullptr}
#define IRQ_WORK_INIT_LAZY(f) {{nullptr}, IRQ_WORK_LAZY, (f), nullptr}

inline bool irq_work_is_pending(const struct irq_work *work)
{
	return __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_PENDING;
}
inline bool irq_work_is_busy(const struct irq_work *work)
{
	return __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_BUSY;
}

bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_single(void *arg);
void irq_work_sync(struct irq_work *work);
void irq_work_init_threads(void);
