// Task work: callbacks a task runs in its own context on its way back to
// user mode, or at exit. Adding is lock-free; cancels and the start of a run
// serialise on the target's priority-inheritance lock.
#include <kavro/bug.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/irq_work.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/task_struct.h>
#include <kavro/task_work.h>

namespace {
// Stored once an exiting task has run its last work: no more is accepted.
struct callback_head exited_marker;

void task_work_set_notify_irq(struct irq_work *) {}
DEFINE_PER_CPU(struct irq_work, nmi_resume_work) = {{nullptr}, IRQ_WORK_HARD_IRQ, task_work_set_notify_irq, nullptr};

// Sets a thread flag; true when it was already set.
bool test_and_set_flag(struct task_struct *t, unsigned int bit)
{
	return __atomic_fetch_or(&t->thread_flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}
constexpr unsigned int TIF_NOTIFY_RESUME = 1;
} // namespace

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode mode)
{
	const unsigned int notify = static_cast<unsigned int>(mode) & 0xff;
	if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
		return -EINVAL;
	struct callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
	do {
		if (unlikely(head == &exited_marker))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!test_and_set_flag(task, TIF_NOTIFY_RESUME))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		if (!test_and_set_flag(task, TIF_NOTIFY_SIGNAL) && !wake_up_state(task, TASK_INTERRUPTIBLE))
			kick_process(task);
		break;
	case TWA_SIGNAL_NO_IPI:
		if (!test_and_set_flag(task, TIF_NOTIFY_SIGNAL))
			wake_up_state(task, TASK_INTERRUPTIBLE);
		break;
	case TWA_NMI_CURRENT:
		test_and_set_flag(current, TIF_NOTIFY_RESUME);
		irq_work_queue(this_cpu_ptr(&nmi_resume_work));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
					     void *data)
{
	if (!__atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE))
		return nullptr;
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	const unsigned long flags = _raw_spin_lock_irqsave(&task->pi_lock);
	work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
	while (work) {
		if (!match(work, data)) {
			pprev = &work->next;
			work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
		} else if (__atomic_compare_exchange_n(pprev, &work, work->next, false, __ATOMIC_SEQ_CST,
						       __ATOMIC_ACQUIRE)) {
			break;
		}
		// A failed exchange left the record now at *pprev in work: go on
		// from there.
	}
	_raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

namespace {
bool match_func(struct callback_head *cb, void *data)
{
	return reinterpret_cast<void *>(cb->func) == data;
}
bool match_record(struct callback_head *cb, void *data) { return cb == data; }
} // namespace

struct callback_head *task_work_cancel_func(struct task_struct *task, void (*func)(struct callback_head *))
{
	return task_work_cancel_match(task, match_func, reinterpret_cast<void *>(func));
}

bool task_work_cancel(struct task_struct *task, struct callback_head *cb)
{
	return task_work_cancel_match(task, match_record, cb) == cb;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		struct callback_head *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
		struct callback_head *head;
		do {
			head = nullptr;
			if (!work) {
				if (task->flags & PF_EXITING)
					head = &exited_marker;
				else
					break;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_ACQUIRE));
		if (!work || work == &exited_marker)
			break;
		// A cancel that began before the take has finished once we hold
		// the lock.
		_raw_spin_lock_irq(&task->pi_lock);
		_raw_spin_unlock_irq(&task->pi_lock);
		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
