// Simple wait queues: only tasks, always woken by the same rule.
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

struct task_struct;

struct swait_queue_head {
	spinlock_word lock;
	struct list_head waiters;
};

struct swait_entry {
	struct task_struct *task;
	struct list_head link;
};

inline void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->waiters);
}
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)
inline bool swait_active(const struct swait_queue_head *q) { return READ_ONCE(q->waiters.next) != &q->waiters; }

void __prepare_to_swait(struct swait_queue_head *q, struct swait_entry *wait);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_entry *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_entry *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_entry *wait);
void finish_swait(struct swait_queue_head *q, struct swait_entry *wait);
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all_locked(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
