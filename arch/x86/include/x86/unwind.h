// The frame-pointer stack unwinder: walks a task's kernel stack one
// return address at a time.
#pragma once

#include <kavro/types.h>

struct pt_regs;
struct task_struct;

struct unwind_state {
	unsigned long stack_lo, stack_hi; // the stack being walked
	unsigned long *bp;                // the current frame
	unsigned long ip;                 // its return address
	struct pt_regs *regs;             // interrupted frame found here, if any
	bool done;
	bool error;
};

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);

inline bool unwind_done(const struct unwind_state *state) { return state->done; }
inline bool unwind_error(const struct unwind_state *state) { return state->error; }
