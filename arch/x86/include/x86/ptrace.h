// The register frame the entry code saves on every trap, interrupt and
// system call, in the order the entry stubs push it.
#pragma once

#include <kavro/types.h>

struct pt_regs {
	unsigned long bx;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long bp;
	unsigned long ax;
	unsigned long ds;
	unsigned long es;
	unsigned long fs;
	unsigned long gs;
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp; // saved only on a change of privilege level
	unsigned long ss;
};

constexpr unsigned long X86_EFLAGS_VM = 0x00020000;

inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ip; }

// True for a frame saved while the processor ran user code (ring 3 or
// virtual-8086 mode).
inline bool user_mode(const struct pt_regs *regs)
{
	return ((regs->cs & 3) | (regs->flags & X86_EFLAGS_VM)) >= 3;
}
