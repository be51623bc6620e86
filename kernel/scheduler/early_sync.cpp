// RCU while the kernel runs on one processor without a scheduler.
// Stand-in until tree RCU is built: RCU callbacks wait for the next
// synchronize_rcu or rcu_barrier, which on one processor that never preempts
// a reader is a quiescent point whenever it is called outside a read-side
// section.
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <x86/io.h>
#include <x86/processor.h>

namespace {
struct rcu_callback *rcu_pending_head;
struct rcu_callback **rcu_pending_tail = &rcu_pending_head;

// kfree_rcu's record inside the object; the object's start is kept beside it.
struct kfree_rcu_record {
	struct rcu_callback head;
	void *ptr;
};

void kfree_rcu_cb(struct rcu_callback *head)
{
	auto *rec = reinterpret_cast<struct kfree_rcu_record *>(head);
	kfree(rec->ptr);
	kfree(rec);
}

void rcu_run_pending()
{
	while (rcu_pending_head) {
		unsigned long flags = native_save_fl();
		local_irq_disable();
		struct rcu_callback *list = rcu_pending_head;
		rcu_pending_head = nullptr;
		rcu_pending_tail = &rcu_pending_head;
		if (flags & 0x200)
			local_irq_enable();
		while (list) {
			struct rcu_callback *next = list->next;
			list->func(list);
			list = next;
		}
	}
}
} // namespace

void call_rcu(struct rcu_callback *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags = native_save_fl();
	local_irq_disable();
	*rcu_pending_tail = head;
	rcu_pending_tail = &head->next;
	if (flags & 0x200)
		local_irq_enable();
}

void kvfree_call_rcu(struct rcu_callback *, void *ptr)
{
	auto *rec = static_cast<struct kfree_rcu_record *>(kmalloc(sizeof(struct kfree_rcu_record), GFP_ATOMIC));
	if (!rec)
		return; // the object is kept: better a leak than a use after free
	rec->ptr = ptr;
	call_rcu(&rec->head, kfree_rcu_cb);
}

void synchronize_rcu() { rcu_run_pending(); }
void rcu_barrier() { rcu_run_pending(); }
