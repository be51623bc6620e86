// Kernel threads for the in-kernel tests.
#pragma once

#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <x86/i8259.h>

// Starts fn(data) in a new kernel thread named name.
inline struct task_struct *start_test_thread(int (*fn)(void *), void *data, const char *name)
{
	// Switching enables interrupts: the legacy lines without a handler stay
	// masked, the timer's (in PIC mode the tick) stays open.
	legacy_pic->restore_mask();
	struct task_struct *p = kthread_create_on_node(fn, data, -1, "%s", name);
	if (!IS_ERR(p))
		wake_up_process(p);
	return p;
}
