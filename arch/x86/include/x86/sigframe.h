// The 32-bit signal frames on the user stack: the signal context, the
// classic frame and the real-time frame with its siginfo and user context.
#pragma once

#include <kavro/types.h>
#include <kavro/uaccess.h>

struct pt_regs;
struct signal_delivery;

struct sigcontext_32 {
	u32 gs, fs, es, ds;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err;
	u32 ip, cs, flags, sp_at_signal, ss;
	u32 fpstate;
	u32 oldmask;
	u32 cr2;
};
static_assert(sizeof(struct sigcontext_32) == 88);

struct sigframe_ia32 {
	u32 pretcode;
	s32 sig;
	struct sigcontext_32 sc;
	u8 fpstate_unused[624];
	u32 extramask;
	u8 retcode[8];
};
static_assert(sizeof(struct sigframe_ia32) == 732);

struct stack_ia32 {
	u32 ss_sp;
	s32 ss_flags;
	u32 ss_size;
};

struct ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	struct stack_ia32 uc_stack;
	struct sigcontext_32 uc_mcontext;
	u32 uc_sigmask[2];
};

struct rt_sigframe_ia32 {
	u32 pretcode;
	s32 sig;
	u32 pinfo;
	u32 puc;
	u8 info[128];
	struct ucontext_ia32 uc;
	u8 retcode[8];
};
static_assert(sizeof(struct rt_sigframe_ia32) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc.uc_sigmask) == 252);

// Where the vDSO's two signal-return routines lie, from its text start.
constexpr unsigned long VDSO_SIGRETURN = 0x574;
constexpr unsigned long VDSO_RT_SIGRETURN = 0x580;

// The frame's address for a handler of ksig (below the FPU area, whose
// address goes to fpstate), or all ones when it cannot be placed.
unsigned long get_sigframe(struct signal_delivery *ksig, struct pt_regs *regs, size_t frame_size,
			   unsigned long *fpstate);
int ia32_setup_frame(struct signal_delivery *ksig, struct pt_regs *regs);
int ia32_setup_rt_frame(struct signal_delivery *ksig, struct pt_regs *regs);
bool ia32_restore_sigcontext(struct pt_regs *regs, const struct sigcontext_32 __user *usc);
void signal_fault(struct pt_regs *regs, void __user *frame, const char *where);
unsigned long get_sigframe_size(void);
bool sigaltstack_size_valid(size_t ss_size);
