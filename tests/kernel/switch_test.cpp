// Switching between two threads through the real switch code, and the FPU
// state each keeps across the switches.
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/thread.h>
#include <x86/unwind.h>
#include "../../kernel/scheduler/sched.h"
#include "switch_pair.h"

namespace {

// What the threads saw.
bool a_irqs_on_at_start, a_current_ok, b_current_ok;
u32 a_mxcsr_after, b_mxcsr_after;
u16 a_cw_after, b_cw_after;
int steps;

u32 read_mxcsr()
{
	u32 v;
	asm volatile("stmxcsr %0" : "=m"(v));
	return v;
}
void write_mxcsr(u32 v) { asm volatile("ldmxcsr %0" : : "m"(v)); }
u16 read_cw()
{
	u16 v;
	asm volatile("fnstcw %0" : "=m"(v));
	return v;
}
void write_cw(u16 v) { asm volatile("fldcw %0" : : "m"(v)); }

// The registers become this task's own, as on the way to user mode.
void own_fpu() { switch_fpu_return(); }

// A thread's first switch in goes as the scheduler makes it: run-queue
// lock held and interrupts off, both given back by the new thread's
// schedule_tail. The threads then keep interrupts off, since the scheduler
// does not know them.
void switch_to_new(struct task_struct *prev, struct task_struct *next)
{
	arch_local_irq_disable();
	raw_spin_rq_lock(this_rq());
	__switch_to_asm(prev, next);
}

int thread_a(void *)
{
	a_irqs_on_at_start = !irqs_disabled();
	arch_local_irq_disable();
	a_current_ok = get_current() == A;
	own_fpu();
	write_mxcsr(0x3f80); // round down
	write_cw(0x077f);    // round down
	steps++;
	switch_to_new(A, B);
	// Back from B: the registers were B's; the exit path loads A's again.
	own_fpu();
	a_mxcsr_after = read_mxcsr();
	a_cw_after = read_cw();
	steps++;
	__switch_to_asm(A, B);
	for (;;)
		asm volatile("hlt");
}

int thread_b(void *)
{
	arch_local_irq_disable();
	b_current_ok = get_current() == B;
	own_fpu();
	write_mxcsr(0x5f80); // round up
	write_cw(0x0b7f);    // round up
	steps++;
	__switch_to_asm(B, A);
	own_fpu();
	b_mxcsr_after = read_mxcsr();
	b_cw_after = read_cw();
	steps++;
	__switch_to_asm(B, boot);
	for (;;)
		asm volatile("hlt");
}

void make_thread(test_thread *t, u8 *stack, int (*fn)(void *))
{
	build_thread(t, stack, fn);
	// Exec turned the thread into a task with FPU state of its own.
	t->task.flags = 0;
}
} // namespace

KTEST(switch, new_threads_start_in_ret_from_fork)
{
	make_thread(&ta, stack_a, thread_a);
	const struct switch_frame *frame = reinterpret_cast<const struct switch_frame *>(ta.arch.thread.saved_sp);
	KEXPECT_EQ(frame->ret_addr, reinterpret_cast<unsigned long>(&ret_from_fork_asm));
	KEXPECT_EQ(frame->flags, 2UL);
	KEXPECT_EQ(frame->bx, reinterpret_cast<unsigned long>(&thread_a));
	// The frame pointer word marks the register frame above the switch frame.
	KEXPECT_EQ(frame->bp | 0x80000000UL, reinterpret_cast<unsigned long>(frame + 1));
	KEXPECT_EQ(ta.arch.thread.entry_stack_top, reinterpret_cast<unsigned long>(stack_a) + 8192 - 8);
	KEXPECT_TRUE(ta.task.thread_flags & (1u << TH_NEED_FPU_LOAD));
}

KTEST(switch, fpu_state_survives_switches)
{
	boot = get_current();
	make_thread(&ta, stack_a, thread_a);
	make_thread(&tb, stack_b, thread_b);
	const u32 boot_mxcsr = read_mxcsr();
	steps = 0;

	const unsigned long flags = arch_local_irq_save();
	switch_to_new(boot, A);
	// Back from the threads: the switch code's bookkeeping of the boot task
	// is the scheduler's again.
	boot->on_cpu = 1;
	arch_local_irq_restore(flags);

	KEXPECT_EQ(steps, 4);
	KEXPECT_TRUE(get_current() == boot);
	// schedule_tail finished the switch before the thread function ran.
	KEXPECT_TRUE(a_irqs_on_at_start);
	KEXPECT_TRUE(a_current_ok);
	KEXPECT_TRUE(b_current_ok);
	KEXPECT_EQ(a_mxcsr_after & 0x7f80, 0x3f80U & 0x7f80);
	KEXPECT_EQ(b_mxcsr_after & 0x7f80, 0x5f80U & 0x7f80);
	KEXPECT_EQ(a_cw_after & 0x0f3f, 0x077f & 0x0f3f);
	KEXPECT_EQ(b_cw_after & 0x0f3f, 0x0b7f & 0x0f3f);
	// The boot task is a kernel thread: nothing of its own was restored.
	(void)boot_mxcsr;

	// A's stack, walked from its switch frame: the first return address is
	// where it called the switch, inside thread_a.
	struct unwind_state state;
	__unwind_start(&state, A, nullptr, nullptr);
	const unsigned long first = unwind_get_return_address(&state);
	KEXPECT_GT(first, reinterpret_cast<unsigned long>(&thread_a));
	KEXPECT_LT(first, reinterpret_cast<unsigned long>(&thread_a) + 256);
	write_mxcsr(0x1f80);
	write_cw(0x037f);
}

KTEST(switch, kernel_fpu_sections_save_the_owner)
{
	KEXPECT_TRUE(irq_fpu_usable());
	kernel_fpu_begin();
	KEXPECT_FALSE(irq_fpu_usable());
	u32 mxcsr;
	asm volatile("stmxcsr %0" : "=m"(mxcsr));
	KEXPECT_EQ(mxcsr & 0xffff, 0x1f80U);
	kernel_fpu_end();
	KEXPECT_TRUE(irq_fpu_usable());
}

KTEST(switch, fpu_exception_codes)
{
	// x87: status & ~control; SIMD: MXCSR flags & ~masks.
	struct {
		int trap;
		u16 cw, sw;
		u32 mxcsr;
		int code;
	} cases[] = {
		{16, 0x037e, 0x0001, 0, 7}, // invalid, unmasked
		{16, 0x037f, 0x0001, 0, 0}, // masked: spurious
		{16, 0x037b, 0x0004, 0, 3}, // divide by zero
		{19, 0, 0, (0x1f80 & ~(0x0400 | 0x0100)) | 0x0008 | 0x0002, 4}, // overflow and denormal
		{19, 0, 0, 0x1f80 | 0x0020, 0},                                // precision, masked
	};
	static test_thread t;
	struct fpu *fpu = &t.arch.thread.fpu;
	fpu->active_state = &fpu->own_state;
	for (auto &c : cases) {
		memset(t.arch.fpu_area, 0, 64);
		*reinterpret_cast<u16 *>(fpu->own_state.regs) = c.cw;
		*reinterpret_cast<u16 *>(fpu->own_state.regs + 2) = c.sw;
		*reinterpret_cast<u32 *>(fpu->own_state.regs + 24) = c.mxcsr;
		KEXPECT_EQ(fpu__exception_code(fpu, c.trap), c.code);
	}
}
