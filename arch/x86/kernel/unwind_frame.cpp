// The frame-pointer unwinder. Every function keeps {saved ebp, return
// address} on the stack; the entry code stores a register frame's address
// with bit 31 cleared in ebp, which marks the frame for the walk.
#include <kavro/bug.h>
#include <kavro/kallsyms.h>
#include <kavro/sched.h>
#include <x86/ptrace.h>
#include <x86/traps.h>
#include <x86/unwind.h>

namespace {
constexpr unsigned long FRAME_HEADER_SIZE = 2 * sizeof(long);
constexpr unsigned long REGS_SIZE = sizeof(struct pt_regs); // 0x44
constexpr unsigned long THREAD_SIZE = 8192;
constexpr unsigned long TOP_OF_KERNEL_STACK_PADDING = 8;
static_assert(REGS_SIZE == 0x44, "a register frame is 17 words");

struct pt_regs *decode_frame_pointer(unsigned long *bp)
{
	const unsigned long regs = reinterpret_cast<unsigned long>(bp);
	if (regs & 0x80000000UL)
		return nullptr;
	return reinterpret_cast<struct pt_regs *>(regs | 0x80000000UL);
}

// The user register frame at the top of the task's stack.
struct pt_regs *task_top_regs(struct task_struct *task)
{
	const unsigned long base = task_stack_page(task);
	if (!base)
		return nullptr;
	return reinterpret_cast<struct pt_regs *>(base + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING - REGS_SIZE);
}

bool is_last_task_frame(struct unwind_state *state)
{
	struct pt_regs *regs = task_top_regs(state->task);
	if (!regs || state->regs)
		return false;
	unsigned long *last_bp = reinterpret_cast<unsigned long *>(regs) - 2;
	unsigned long *aligned_bp = last_bp - 3;
	if (state->bp == last_bp)
		return true;
	// Start-up code that realigned its stack leaves the frame lower down.
	return state->bp == aligned_bp && aligned_bp[1] == last_bp[1];
}

bool update_stack_state(struct unwind_state *state, unsigned long *next_bp)
{
	struct stack_info *info = &state->stack_info;
	const enum stack_type prev_type = info->type;
	unsigned long *frame;
	unsigned long len;

	unsigned long *prev_frame_end =
		state->regs ? reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(state->regs) + REGS_SIZE)
			    : reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(state->bp) + FRAME_HEADER_SIZE);

	struct pt_regs *regs = decode_frame_pointer(next_bp);
	if (regs) {
		frame = reinterpret_cast<unsigned long *>(regs);
		len = REGS_SIZE;
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = FRAME_HEADER_SIZE;
	}

	while (!on_stack(info, frame, len))
		if (get_stack_info(info->next_sp, state->task, info, &state->stack_mask))
			return false;

	// The walk only goes up the stack.
	if (state->orig_sp && info->type == prev_type && frame < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}

	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		state->ip = *unwind_get_return_address_ptr(state);

	if (!state->orig_sp)
		state->orig_sp = frame;
	state->stack_lo = reinterpret_cast<unsigned long>(info->begin);
	state->stack_hi = reinterpret_cast<unsigned long>(info->end);
	return true;
}
} // namespace

unsigned long *unwind_get_return_address_ptr(struct unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	if (state->regs)
		return &state->regs->ip;
	if (state->bp)
		return state->bp + 1;
	return nullptr;
}

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

bool unwind_next_frame(struct unwind_state *state)
{
	unsigned long *next_bp;

	if (unwind_done(state))
		return false;
	if (state->regs && user_mode(state->regs))
		goto the_end;
	if (is_last_task_frame(state)) {
		struct pt_regs *regs = task_top_regs(state->task);
		// Kernel threads end here; user tasks show their user frame.
		if (!user_mode(regs))
			goto the_end;
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	if (state->next_bp) {
		next_bp = state->next_bp;
		state->next_bp = nullptr;
	} else if (state->regs) {
		next_bp = reinterpret_cast<unsigned long *>(state->regs->bp);
	} else {
		next_bp = reinterpret_cast<unsigned long *>(*state->bp);
	}

	if (!update_stack_state(state, next_bp)) {
		state->error = true;
		goto the_end;
	}
	return true;

the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	state->done = true;
	return false;
}

noinline void __unwind_start(struct unwind_state *state, struct task_struct *task,
					      struct pt_regs *regs, unsigned long *first_frame)
{
	*state = {};
	state->task = task ? task : get_current();

	if (regs && user_mode(regs)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		state->done = true;
		return;
	}

	if (!first_frame) {
		if (regs)
			first_frame = reinterpret_cast<unsigned long *>(regs->sp);
		else if (state->task == get_current())
			// The caller's frame: the walk starts at its return address.
			first_frame = *static_cast<unsigned long **>(__builtin_frame_address(0));
		else
			first_frame = reinterpret_cast<unsigned long *>(task_saved_sp(state->task));
	}

	unsigned long *bp;
	if (regs)
		bp = reinterpret_cast<unsigned long *>(regs->bp);
	else if (state->task == get_current())
		bp = static_cast<unsigned long *>(__builtin_frame_address(0));
	else
		// The switch frame's bp and return-address words form a frame
		// header: the walk starts where the task called the switch.
		bp = reinterpret_cast<unsigned long *>(task_saved_sp(state->task)) + 4;

	// A call through a null pointer: the caller's return address is at sp.
	if (regs && regs->ip == 0 && reinterpret_cast<unsigned long *>(regs->sp) >= first_frame) {
		state->next_bp = bp;
		bp = reinterpret_cast<unsigned long *>(regs->sp) - 1;
	}

	get_stack_info(bp, state->task, &state->stack_info, &state->stack_mask);
	if (!update_stack_state(state, bp)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		state->done = true;
		return;
	}

	// Skip the frames below the requested first frame.
	while (!unwind_done(state) &&
	       (!on_stack(&state->stack_info, first_frame, sizeof(long)) || (!state->next_bp && state->bp < first_frame)))
		unwind_next_frame(state);
}

u64 perf_reg_value(struct pt_regs *regs, int idx)
{
	if (idx >= 32 && idx < 64)
		return 0; // no extended register array on this processor layer
	const unsigned long values[16] = {regs->ax, regs->bx, regs->cx, regs->dx, regs->si, regs->di,
					  regs->bp, regs->sp, regs->ip, regs->flags, regs->cs & 0xffff,
					  regs->ss & 0xffff, regs->ds & 0xffff, regs->es & 0xffff,
					  regs->fs & 0xffff, regs->gs & 0xffff};
	if (idx < 0 || idx >= 16) {
		static bool warned;
		if (!warned) {
			warned = true;
			__warn_printk("perf: register index %d out of range\n", idx);
		}
		return 0;
	}
	return values[idx];
}

int perf_reg_validate(u64 mask)
{
	if (!mask || (mask >> 16))
		return -22;
	return 0;
}

u64 perf_reg_abi(struct task_struct *) { return 1; }
