#pragma once
// Work a task runs in its own context on its way back to user mode.
struct task_struct;

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};

enum task_work_notify_mode {
	TWA_NONE = 0,
	TWA_RESUME = 1,
	TWA_SIGNAL = 2,
	TWA_SIGNAL_NO_IPI = 3,
	TWA_NMI_CURRENT = 4,
};

// Queues work for the task; 0, or -ESRCH once the task accepts no more.
int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode mode);
// Removes the first queued record match accepts (the record, or null),
// the first whose function is func, or the record itself (whether it was
// still queued).
struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
					     void *data);
struct callback_head *task_work_cancel_func(struct task_struct *task, void (*func)(struct callback_head *));
bool task_work_cancel(struct task_struct *task, struct callback_head *cb);
