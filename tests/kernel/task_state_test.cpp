// Per-task state with real kernel threads: the thread-flag word, the
// system-call work word and dispatch record, the trap record and the
// page-fault-disable count belong to each task, and a change one task
// makes is never seen by another.
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/kthread.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/i8259.h>
#include <x86/ptrace.h>
#include <x86/thread.h>
#include <x86/traps.h>

#include "test_threads.h"

namespace {

constexpr int SIGSEGV_NR = 11;

// What one thread sets, and what it sees of its own state at each step.
struct side {
	unsigned long dispatch_start, dispatch_len, selector;
	int trapnr;
	long error_code;
	int pf_disables;
	// Seen before it changed anything (another task may have by then).
	int pf_count_before;
	unsigned long work_before;
	u32 dispatch_start_before;
	unsigned long trap_before;
	// Seen after the other thread made its own changes.
	int pf_count_after;
	bool pf_disabled_after;
	unsigned long work_after;
	struct syscall_dispatch_record dispatch_after;
	unsigned long trapnr_after, error_after;
	int dispatch_result;
	// Seen after it undid its changes.
	int pf_count_end;
	unsigned long work_end;
	struct task_struct *task;
};

struct pair {
	struct completion first_set, second_set;
	struct side a, b;
	int done;
};

struct pair the_pair;

void record_before(struct side *s)
{
	struct task_struct *me = current;
	s->task = me;
	s->pf_count_before = me->pagefault_disabled;
	s->work_before = READ_ONCE(me->syscall_work);
	s->dispatch_start_before = me->syscall_dispatch.allowed_start;
	s->trap_before = task_thread(me)->trap_number;
}

void make_changes(struct side *s)
{
	for (int i = 0; i < s->pf_disables; i++)
		pagefault_disable();
	s->dispatch_result =
		set_syscall_user_dispatch(1, s->dispatch_start, s->dispatch_len, reinterpret_cast<char *>(s->selector));
	// A trap taken in user mode is recorded in the task's own record.
	struct pt_regs regs = {};
	regs.cs = 0x73;
	do_trap(s->trapnr, SIGSEGV_NR, "task-state", &regs, s->error_code, 0, nullptr);
}

void record_after(struct side *s)
{
	struct task_struct *me = current;
	s->pf_count_after = me->pagefault_disabled;
	s->pf_disabled_after = pagefault_disabled();
	s->work_after = READ_ONCE(me->syscall_work);
	s->dispatch_after = me->syscall_dispatch;
	s->trapnr_after = task_thread(me)->trap_number;
	s->error_after = task_thread(me)->trap_error_code;
}

void undo_changes(struct side *s)
{
	for (int i = 0; i < s->pf_disables; i++)
		pagefault_enable();
	set_syscall_user_dispatch(0, 0, 0, nullptr);
	s->pf_count_end = current->pagefault_disabled;
	s->work_end = READ_ONCE(current->syscall_work);
}

// The first thread changes its state, lets the second change its own, and
// then looks at its state again.
int first_thread(void *arg)
{
	auto *p = static_cast<struct pair *>(arg);
	record_before(&p->a);
	make_changes(&p->a);
	complete(&p->first_set);
	wait_for_completion(&p->second_set);
	record_after(&p->a);
	undo_changes(&p->a);
	__atomic_fetch_add(&p->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}

int second_thread(void *arg)
{
	auto *p = static_cast<struct pair *>(arg);
	wait_for_completion(&p->first_set);
	record_before(&p->b);
	make_changes(&p->b);
	record_after(&p->b);
	complete(&p->second_set);
	undo_changes(&p->b);
	__atomic_fetch_add(&p->done, 1, __ATOMIC_SEQ_CST);
	return 0;
}


void expect_own_state(struct ktest *__kt, const struct side *s)
{
	KEXPECT_EQ(s->pf_count_before, 0);
	KEXPECT_EQ(s->work_before & SYSCALL_WORK_USER_DISPATCH, 0ul);
	KEXPECT_EQ(s->dispatch_start_before, 0u);
	KEXPECT_EQ(s->trap_before, 0ul);
	KEXPECT_EQ(s->dispatch_result, 0);
	KEXPECT_EQ(s->pf_count_after, s->pf_disables);
	KEXPECT_TRUE(s->pf_disabled_after);
	KEXPECT_EQ(s->work_after & SYSCALL_WORK_USER_DISPATCH, SYSCALL_WORK_USER_DISPATCH);
	KEXPECT_EQ(s->dispatch_after.allowed_start, static_cast<u32>(s->dispatch_start));
	KEXPECT_EQ(s->dispatch_after.allowed_length, static_cast<u32>(s->dispatch_len));
	KEXPECT_EQ(s->dispatch_after.selector_address, static_cast<u32>(s->selector));
	KEXPECT_EQ(s->trapnr_after, static_cast<unsigned long>(s->trapnr));
	KEXPECT_EQ(s->error_after, static_cast<unsigned long>(s->error_code));
	KEXPECT_EQ(s->pf_count_end, 0);
	KEXPECT_EQ(s->work_end & SYSCALL_WORK_USER_DISPATCH, 0ul);
}

} // namespace

KTEST(task_state, two_threads_each_see_their_own_words)
{
	struct pair *p = &the_pair;
	init_completion(&p->first_set);
	init_completion(&p->second_set);
	p->done = 0;
	p->a = {};
	p->b = {};
	p->a.dispatch_start = 0x1000;
	p->a.dispatch_len = 0x100;
	p->a.selector = 0;
	p->a.trapnr = X86_TRAP_BR;
	p->a.error_code = 7;
	p->a.pf_disables = 2;
	p->b.dispatch_start = 0x2000;
	p->b.dispatch_len = 0x300;
	p->b.selector = 0x3000;
	p->b.trapnr = X86_TRAP_OF;
	p->b.error_code = 3;
	p->b.pf_disables = 1;

	const int my_pf = current->pagefault_disabled;
	const unsigned long my_work = current->syscall_work;
	const unsigned long my_trap = task_thread(current)->trap_number;

	KEXPECT_FALSE(IS_ERR(start_test_thread(first_thread, p, "state-a")));
	KEXPECT_FALSE(IS_ERR(start_test_thread(second_thread, p, "state-b")));
	while (__atomic_load_n(&p->done, __ATOMIC_SEQ_CST) < 2)
		schedule();

	KEXPECT_NE(p->a.task, p->b.task);
	expect_own_state(__kt, &p->a);
	expect_own_state(__kt, &p->b);
	// The task that watched is untouched too.
	KEXPECT_EQ(current->pagefault_disabled, my_pf);
	KEXPECT_FALSE(pagefault_disabled());
	KEXPECT_EQ(current->syscall_work, my_work);
	KEXPECT_EQ(task_thread(current)->trap_number, my_trap);
}

// The way back to user mode acts on the need-resched bit the scheduler sets
// in the task's own flag word: it calls the scheduler, which clears it.
KTEST(task_state, return_to_user_mode_sees_need_resched)
{
	legacy_pic->restore_mask();
	struct pt_regs regs = {};
	regs.cs = 0x73;
	const unsigned long flags = irqflags::save();
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
	irqentry_exit_to_user_mode(&regs);
	KEXPECT_FALSE(test_tsk_need_resched(current));
	KEXPECT_TRUE(irqflags::disabled());
	irqflags::restore(flags);
}

// Atomic context is what the preemption count says: bottom halves off or
// inside an interrupt; page faults from there are never resolved.
KTEST(task_state, atomic_context_follows_the_preemption_count)
{
	KEXPECT_FALSE(in_atomic());
	local_bh_disable();
	KEXPECT_TRUE(in_atomic());
	local_bh_enable();
	KEXPECT_FALSE(in_atomic());
	const unsigned long flags = irqflags::save();
	__preempt_count_add(HARDIRQ_OFFSET);
	KEXPECT_TRUE(in_atomic());
	__preempt_count_sub(HARDIRQ_OFFSET);
	irqflags::restore(flags);
	KEXPECT_FALSE(in_atomic());
}

// The first task heads the process list; kernel threads have no address
// space of their own, and the field is what task_mm reports.
KTEST(task_state, initial_task_and_address_space)
{
	struct task_struct *init = init_task_ptr();
	KEXPECT_TRUE(task_flags(init) & PF_KTHREAD);
	KEXPECT_EQ(strncmp(init->comm, "swapper", 7), 0);
	KEXPECT_EQ(init->pid, 0);
	KEXPECT_NE(init, current);
	KEXPECT_EQ(task_mm(current), static_cast<struct mm_struct *>(nullptr));
	// With interrupts off nothing switches while the field is borrowed.
	static char fake_mm;
	struct mm_struct *mine = reinterpret_cast<struct mm_struct *>(&fake_mm);
	const unsigned long flags = irqflags::save();
	current->mm = mine;
	struct mm_struct *seen = task_mm(current), *seen_init = task_mm(init);
	current->mm = nullptr;
	irqflags::restore(flags);
	KEXPECT_EQ(seen, mine);
	KEXPECT_EQ(seen_init, static_cast<struct mm_struct *>(nullptr));
	// The walk over all processes starts and ends at the first task and
	// passes the current one on its way.
	struct task_struct *p = init;
	bool saw_current = false;
	int steps = 0;
	do {
		p = next_task(p);
		saw_current |= p == current->group_head;
	} while (p != init && ++steps < 100000);
	KEXPECT_EQ(p, init);
	KEXPECT_TRUE(saw_current);
	KEXPECT_TRUE(current_is_single_threaded());
}

namespace {
int oops_reached;
int oops_in_thread(void *)
{
	__atomic_store_n(&oops_reached, 1, __ATOMIC_SEQ_CST);
	BUG();
	__atomic_store_n(&oops_reached, 2, __ATOMIC_SEQ_CST);
	return 0;
}
} // namespace

// An oops in a kernel thread other than process 1 ends that thread only: it
// exits and never runs again, and the rest of the system goes on.
KTEST_MANUAL(task_dead, oops_in_a_kernel_thread_stops_only_that_thread)
{
	struct task_struct *p = start_test_thread(oops_in_thread, nullptr, "oopser");
	KEXPECT_FALSE(IS_ERR(p));
	while (__atomic_load_n(&oops_reached, __ATOMIC_SEQ_CST) == 0 || task_state(p) == TASK_RUNNING)
		schedule();
	for (int i = 0; i < 100; i++)
		schedule();
	KEXPECT_EQ(__atomic_load_n(&oops_reached, __ATOMIC_SEQ_CST), 1);
	KEXPECT_EQ(task_state(p), TASK_DEAD);
	KEXPECT_NE(p->exit_state, 0U);
	KEXPECT_EQ(p->exit_status, SIGSEGV);
	KEXPECT_NE(current->pid, 0);
}
