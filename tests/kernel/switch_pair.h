// Two hand-built threads, A and B, with their own stacks and FPU areas, for
// tests that switch between them and the boot task directly. Each test file
// gets its own pair.
#pragma once

#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/processor.h>
#include <x86/thread.h>

namespace {
struct thread_record {
	struct arch_thread thread;
	alignas(64) u8 fpu_area[4096];
};
struct test_thread {
	struct task_struct task;
	thread_record arch;
};
alignas(8192) u8 stack_a[8192];
alignas(8192) u8 stack_b[8192];
test_thread ta, tb;
struct task_struct *A = &ta.task;
struct task_struct *B = &tb.task;
struct task_struct *boot;

// Sets the thread up as a new kernel thread that starts in fn.
void build_thread(test_thread *t, u8 *stack, int (*fn)(void *))
{
	memset(t, 0, sizeof(*t));
	t->task.flags = PF_KTHREAD;
	t->task.stack = stack;
	t->task.arch = &t->arch.thread;
	struct kernel_clone_args args = {0, 0, 0, fn, nullptr};
	copy_thread(&t->task, &args);
}
} // namespace
