// Host versions of the sleeping, static-key and allocation-dump services
// that the reference counts and run-once blocks call. Weak, so that the real
// routines take over once they are part of the library.
#include <kavro/bug.h>
#include <kavro/jump_label.h>
#include <kavro/module.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include "host_layer.h"
#include "refs_services.h"

namespace {
void grace_period_hook() { host::rcu_grace_period(); }

void (*schedule_hook)() = grace_period_hook;
long schedules;
long mem_dumps;
const void *mem_dump_last;
} // namespace

__weak bool static_key_initialized = true;

__weak void schedule(void)
{
	schedules++;
	schedule_hook();
}

__weak long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_entry *wq_entry, int state)
{
	unsigned long flags;

	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			list_add_tail(&wq_entry->entry, &wq_head->head);
		else
			list_add(&wq_entry->entry, &wq_head->head);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return 0;
}

// Host modules are never going away while a reference is taken this way.
__weak void __module_get(struct module *mod) { try_module_get(mod); }

__weak void mem_dump_obj(void *object)
{
	mem_dumps++;
	mem_dump_last = object;
}

__weak void static_key_enable(struct static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_enable", key);
	if (atomic_read(&key->enabled) > 0) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}
	atomic_set(&key->enabled, 1);
}

__weak void static_key_disable(struct static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_disable", key);
	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(1);
		return;
	}
	atomic_set(&key->enabled, 0);
}

namespace host {
void set_schedule_hook(void (*hook)()) { schedule_hook = hook ? hook : grace_period_hook; }
long schedule_calls() { return schedules; }
long mem_dump_calls() { return mem_dumps; }
const void *last_mem_dump() { return mem_dump_last; }
void set_static_key_initialized(bool on) { static_key_initialized = on; }
} // namespace host
