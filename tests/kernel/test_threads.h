// Kernel threads for the in-kernel tests.
#pragma once

#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <x86/i8259.h>

// Starts fn(data) in a new kernel thread named name.
inline struct task_struct *start_test_thread(int (*fn)(void *), void *data, const char *name)
{
	// Switching enables interrupts; no interrupt handler is installed yet,
	// so the legacy interrupt lines stay masked.
	mask_8259A();
	struct task_struct *p = kthread_create_on_node(fn, data, -1, "%s", name);
	if (!IS_ERR(p))
		wake_up_process(p);
	return p;
}
