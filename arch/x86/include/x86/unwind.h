// The frame-pointer stack unwinder: walks a task's kernel stacks one
// return address at a time, across interrupt stacks and register frames.
#pragma once

#include <kavro/types.h>
#include <x86/traps.h>

struct pt_regs;
struct task_struct;

struct unwind_state {
	unsigned long stack_lo, stack_hi; // the stack being walked
	unsigned long *bp;                // the current frame (null at a register frame)
	unsigned long ip;                 // its return address
	struct pt_regs *regs;             // register frame found here, if any
	bool done;
	bool error;
	// The walk itself.
	struct stack_info stack_info;
	unsigned long stack_mask;
	struct task_struct *task;
	bool got_irq;
	unsigned long *orig_sp;           // the first frame reached
	unsigned long *next_bp;
};

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);
unsigned long *unwind_get_return_address_ptr(struct unwind_state *state);

inline bool unwind_done(const struct unwind_state *state) { return state->stack_info.type == STACK_TYPE_UNKNOWN; }
inline bool unwind_error(const struct unwind_state *state) { return state->error; }

inline bool on_stack(const struct stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin, *end = info->end;
	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end &&
	       static_cast<const char *>(addr) + len > addr && static_cast<const char *>(addr) + len <= end;
}

// The register frame at the current position, or null.
inline struct pt_regs *unwind_get_entry_regs(struct unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = false;
	return state->regs;
}

// Perf access to sampled registers.
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);
