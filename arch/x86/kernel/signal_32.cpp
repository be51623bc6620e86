// Signal frames of 32-bit tasks: the choice of stack, the classic and the
// real-time frame, the restart rules for interrupted system calls, and
// sigreturn/rt_sigreturn.
#include <kavro/bug.h>
#include <kavro/entry-common.h>
#include <kavro/extable.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/restart_block.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/fault.h>
#include <x86/fpu.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/sigframe.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/traps.h>

namespace {
constexpr unsigned long USER_TOP = 0xc0000000UL;
constexpr unsigned long FLAGS_TF = 0x100, FLAGS_DF = 0x400, FLAGS_RF = 0x10000;
// The flags a signal context may change: AC, RF, OF, DF, TF, SF, ZF, AF, PF, CF.
constexpr unsigned long FIX_EFLAGS = 0x00050dd5;

unsigned long sigframe_max_size;
bool strict_sas_size;

// pop %eax; movl $119, %eax; int $0x80
constexpr u8 classic_retcode[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
// movl $173, %eax; int $0x80
constexpr u8 rt_retcode[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};

bool frame_fits(unsigned long frame, size_t size) { return frame < USER_TOP && size <= USER_TOP - frame; }

// On the alternate stack, without the auto-disarm rule.
bool __on_sig_stack(unsigned long sp)
{
	const struct task_struct *t = current;
	return sp > t->altstack_sp && sp - t->altstack_sp <= t->altstack_size;
}

// Whether the selector loads into a data segment register from user
// mode; tried in gs, which holds the user's value and is put back.
bool user_selector_loads(u32 sel)
{
	u32 saved, ok = 0;
	asm volatile("movl %%gs, %0" : "=r"(saved));
	asm volatile("1:\tmovl %k1, %%gs\n\tmovl $1, %0\n2:\n" _ASM_EXTABLE(1b, 2b)
		     : "+r"(ok)
		     : "r"(sel)
		     : "memory");
	asm volatile("movl %k0, %%gs" : : "r"(saved));
	return ok;
}

// A data selector from a context: above 3 it gets privilege 3; one that
// could not be loaded on the way back becomes null, as the processor
// would refuse it.
u32 data_selector(u32 sel)
{
	sel &= 0xffff;
	if (sel <= 3)
		return sel;
	sel |= 3;
	return user_selector_loads(sel) ? sel : 0;
}

void fill_sigcontext(struct sigcontext_32 *sc, unsigned long fpstate, struct pt_regs *regs, u32 mask)
{
	const struct arch_thread *th = task_thread(current);
	u32 gs;
	asm volatile("movl %%gs, %0" : "=r"(gs));
	sc->gs = gs & 0xffff;
	sc->fs = regs->fs & 0xffff;
	sc->es = regs->es & 0xffff;
	sc->ds = regs->ds & 0xffff;
	sc->di = regs->di;
	sc->si = regs->si;
	sc->bp = regs->bp;
	sc->sp = regs->sp;
	sc->bx = regs->bx;
	sc->dx = regs->dx;
	sc->cx = regs->cx;
	sc->ax = regs->ax;
	sc->trapno = th->trap_number;
	sc->err = th->trap_error_code;
	sc->ip = regs->ip;
	sc->cs = regs->cs & 0xffff;
	sc->flags = regs->flags;
	sc->sp_at_signal = regs->sp;
	sc->ss = regs->ss & 0xffff;
	sc->fpstate = fpstate;
	sc->oldmask = mask;
	sc->cr2 = th->fault_address;
}

// The mask the handler's return restores.
u64 sigmask_to_save(void)
{
	return current->restore_mask_pending ? current->restore_mask : current->blocked_mask;
}

void redirect_to_handler(struct pt_regs *regs, struct signal_delivery *ksig, unsigned long frame)
{
	regs->sp = frame;
	regs->ip = ksig->action.handler;
	regs->ax = static_cast<unsigned long>(ksig->signo);
	regs->ds = __USER_DS;
	regs->es = __USER_DS;
	regs->ss = __USER_DS;
	regs->cs = __USER_CS;
}

int __init strict_sas_size_setup(char *str)
{
	return str && !kstrtobool(str, &strict_sas_size) ? 1 : 0;
}

int __init init_sigframe_size(void)
{
	sigframe_max_size = (fpu__get_fpstate_size() + 810 + 15) & ~15UL;
	pr_info("signal: max sigframe size: %lu\n", sigframe_max_size);
	return 0;
}
} // namespace

__setup("strict_sas_size=", strict_sas_size_setup);
early_initcall(init_sigframe_size);

unsigned long get_sigframe_size(void) { return sigframe_max_size; }

bool sigaltstack_size_valid(size_t ss_size)
{
	if (!strict_sas_size)
		return true;
	const unsigned long fpu_default = fpu__get_fpstate_size();
	const unsigned long fpu_user = x86_task_fpu(current->group_head)->permission.user_size;
	return ss_size > sigframe_max_size - fpu_default + fpu_user;
}

unsigned long get_sigframe(struct signal_delivery *ksig, struct pt_regs *regs, size_t frame_size,
			   unsigned long *fpstate)
{
	struct task_struct *t = current;
	unsigned long sp = regs->sp;
	const bool nested_altstack = on_sig_stack(sp);
	bool entering_altstack = false;

	if (ksig->action.flags & SA_ONSTACK) {
		if (t->altstack_size && !nested_altstack) {
			sp = t->altstack_sp + t->altstack_size;
			entering_altstack = true;
		}
	} else if (!nested_altstack && (regs->ss & 0xffff) != __USER_DS && !(ksig->action.flags & SA_HAS_RESTORER) &&
		   ksig->action.restorer) {
		// The legacy stack switch: the restorer field names the stack.
		sp = ksig->action.restorer;
		entering_altstack = true;
	}

	unsigned long buf_fx, math_size;
	sp = fpu__alloc_mathframe(sp, true, &buf_fx, &math_size);
	*fpstate = sp;
	sp = ((sp - frame_size + 4) & ~15UL) - 4;

	if ((nested_altstack || entering_altstack) && !__on_sig_stack(sp)) {
		static DEFINE_RATELIMIT_STATE(altstack_rs, 5 * 100, 10);
		if (exception_trace_enabled() && __ratelimit(&altstack_rs))
			pr_info("signal: %s[%d] overflowed sigaltstack\n", t->comm, t->pid);
		return ~0UL;
	}
	if (!copy_fpstate_to_sigframe(reinterpret_cast<void __user *>(*fpstate),
				      reinterpret_cast<void __user *>(buf_fx), math_size))
		return ~0UL;
	return sp;
}

int ia32_setup_frame(struct signal_delivery *ksig, struct pt_regs *regs)
{
	unsigned long fpstate;
	const unsigned long frame = get_sigframe(ksig, regs, sizeof(struct sigframe_ia32), &fpstate);
	if (!frame_fits(frame, sizeof(struct sigframe_ia32)))
		return -EFAULT;
	const u64 set = sigmask_to_save();
	unsigned long restorer;
	if (ksig->action.flags & SA_HAS_RESTORER)
		restorer = ksig->action.restorer;
	else if (current_vdso_base())
		restorer = current_vdso_base() + VDSO_SIGRETURN;
	else
		restorer = frame + __builtin_offsetof(struct sigframe_ia32, retcode);

	// The 624 bytes between the context and the second mask word are
	// not written.
	struct {
		u32 pretcode;
		s32 sig;
		struct sigcontext_32 sc;
	} head;
	head.pretcode = static_cast<u32>(restorer);
	head.sig = ksig->signo;
	fill_sigcontext(&head.sc, fpstate, regs, static_cast<u32>(set));
	const u32 extramask = static_cast<u32>(set >> 32);
	auto *uframe = reinterpret_cast<u8 __user *>(frame);
	if (copy_to_user(uframe, &head, sizeof(head)) ||
	    copy_to_user(uframe + __builtin_offsetof(struct sigframe_ia32, extramask), &extramask, 4) ||
	    copy_to_user(uframe + __builtin_offsetof(struct sigframe_ia32, retcode), classic_retcode, 8))
		return -EFAULT;

	redirect_to_handler(regs, ksig, frame);
	regs->dx = 0;
	regs->cx = 0;
	return 0;
}

int ia32_setup_rt_frame(struct signal_delivery *ksig, struct pt_regs *regs)
{
	unsigned long fpstate;
	const unsigned long frame = get_sigframe(ksig, regs, sizeof(struct rt_sigframe_ia32), &fpstate);
	if (!frame_fits(frame, sizeof(struct rt_sigframe_ia32)))
		return -EFAULT;
	const u64 set = sigmask_to_save();
	unsigned long restorer;
	if (ksig->action.flags & SA_HAS_RESTORER)
		restorer = ksig->action.restorer;
	else if (current_vdso_base())
		restorer = current_vdso_base() + VDSO_RT_SIGRETURN;
	else
		restorer = frame + __builtin_offsetof(struct rt_sigframe_ia32, retcode);

	struct rt_sigframe_ia32 f;
	f.pretcode = static_cast<u32>(restorer);
	f.sig = ksig->signo;
	f.pinfo = static_cast<u32>(frame + __builtin_offsetof(struct rt_sigframe_ia32, info));
	f.puc = static_cast<u32>(frame + __builtin_offsetof(struct rt_sigframe_ia32, uc));
	f.uc.uc_flags = boot_cpu_has(X86_FEATURE_XSAVE) ? 1 : 0;
	f.uc.uc_link = 0;
	fill_sigcontext(&f.uc.uc_mcontext, fpstate, regs, static_cast<u32>(set));
	f.uc.uc_sigmask[0] = static_cast<u32>(set);
	f.uc.uc_sigmask[1] = static_cast<u32>(set >> 32);
	memcpy(f.retcode, rt_retcode, sizeof(f.retcode));
	auto *uframe = reinterpret_cast<u8 __user *>(frame);
	// Everything but the siginfo, which its own copy writes.
	constexpr size_t info_off = __builtin_offsetof(struct rt_sigframe_ia32, info);
	constexpr size_t uc_off = __builtin_offsetof(struct rt_sigframe_ia32, uc);
	if (copy_to_user(uframe, &f, info_off) ||
	    copy_to_user(uframe + uc_off, reinterpret_cast<const u8 *>(&f) + uc_off, sizeof(f) - uc_off) ||
	    __save_altstack(uframe + uc_off + __builtin_offsetof(struct ucontext_ia32, uc_stack), regs->sp) ||
	    copy_siginfo_to_user(uframe + info_off, &ksig->info))
		return -EFAULT;

	redirect_to_handler(regs, ksig, frame);
	regs->dx = f.pinfo;
	regs->cx = f.puc;
	return 0;
}

bool ia32_restore_sigcontext(struct pt_regs *regs, const struct sigcontext_32 __user *usc)
{
	current->restart.fn = do_no_restart_syscall;
	struct sigcontext_32 sc;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return false;
	regs->orig_ax = ~0UL;
	regs->bx = sc.bx;
	regs->cx = sc.cx;
	regs->dx = sc.dx;
	regs->si = sc.si;
	regs->di = sc.di;
	regs->bp = sc.bp;
	regs->ax = sc.ax;
	regs->sp = sc.sp;
	regs->ip = sc.ip;
	regs->cs = (sc.cs & 0xffff) | 3;
	regs->ss = (sc.ss & 0xffff) | 3;
	const u32 gs = data_selector(sc.gs);
	asm volatile("movl %k0, %%gs" : : "r"(gs));
	regs->fs = data_selector(sc.fs);
	regs->es = data_selector(sc.es);
	regs->ds = data_selector(sc.ds);
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	return fpu__restore_sig(reinterpret_cast<void __user *>(static_cast<unsigned long>(sc.fpstate)), true);
}

void signal_fault(struct pt_regs *regs, void __user *frame, const char *where)
{
	struct task_struct *me = current;
	static DEFINE_RATELIMIT_STATE(frame_rs, 5 * 100, 10);
	if (exception_trace_enabled() && __ratelimit(&frame_rs)) {
		// Process 1 dying of it is an emergency.
		if (me->tgid > 1)
			pr_info("%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx\n", me->comm, me->pid, where,
				frame, regs->ip, regs->sp, regs->orig_ax);
		else
			pr_emerg("%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx\n", me->comm, me->pid, where,
				 frame, regs->ip, regs->sp, regs->orig_ax);
	}
	force_sig(SIGSEGV);
}

long __ia32_sys_sigreturn(const struct pt_regs *cregs)
{
	struct pt_regs *regs = const_cast<struct pt_regs *>(cregs);
	const unsigned long frame = regs->sp - 8;
	auto *uframe = reinterpret_cast<const struct sigframe_ia32 __user *>(frame);
	u32 mask0, mask1;
	if (!frame_fits(frame, sizeof(struct sigframe_ia32)) || regs->sp < 8 ||
	    copy_from_user(&mask0, &uframe->sc.oldmask, 4) || copy_from_user(&mask1, &uframe->extramask, 4))
		goto badframe;
	set_current_blocked(mask0 | static_cast<u64>(mask1) << 32);
	if (!ia32_restore_sigcontext(regs, &uframe->sc))
		goto badframe;
	return static_cast<long>(regs->ax);
badframe:
	signal_fault(regs, reinterpret_cast<void __user *>(frame), "32bit sigreturn");
	return 0;
}

long __ia32_sys_rt_sigreturn(const struct pt_regs *cregs)
{
	struct pt_regs *regs = const_cast<struct pt_regs *>(cregs);
	const unsigned long frame = regs->sp - 4;
	auto *uframe = reinterpret_cast<const struct rt_sigframe_ia32 __user *>(frame);
	u32 set[2];
	if (!frame_fits(frame, sizeof(struct rt_sigframe_ia32)) || regs->sp < 4 ||
	    copy_from_user(set, uframe->uc.uc_sigmask, sizeof(set)))
		goto badframe;
	set_current_blocked(set[0] | static_cast<u64>(set[1]) << 32);
	if (!ia32_restore_sigcontext(regs, &uframe->uc.uc_mcontext) || restore_altstack(&uframe->uc.uc_stack))
		goto badframe;
	return static_cast<long>(regs->ax);
badframe:
	signal_fault(regs, reinterpret_cast<void __user *>(frame), "32bit rt sigreturn");
	return 0;
}

void arch_do_signal_or_restart(struct pt_regs *regs)
{
	struct signal_delivery ksig;
	const bool in_syscall = static_cast<long>(regs->orig_ax) != -1;
	const long result = static_cast<long>(regs->ax);

	if (get_signal(&ksig)) {
		if (in_syscall && static_cast<unsigned long>(result) >= static_cast<unsigned long>(-MAX_ERRNO)) {
			switch (-result) {
			case ERESTART_RESTARTBLOCK:
			case ERESTARTNOHAND:
				regs->ax = static_cast<unsigned long>(-EINTR);
				break;
			case ERESTARTSYS:
				if (!(ksig.action.flags & SA_RESTART)) {
					regs->ax = static_cast<unsigned long>(-EINTR);
					break;
				}
				[[fallthrough]];
			case ERESTARTNOINTR:
				regs->ax = regs->orig_ax;
				regs->ip -= 2;
				break;
			}
		}
		const bool stepping = test_thread_flag(TH_SINGLE_STEP);
		if (stepping)
			clear_thread_flag(TH_SINGLE_STEP);
		const int failed = (ksig.action.flags & SA_SIGINFO) ? ia32_setup_rt_frame(&ksig, regs)
								     : ia32_setup_frame(&ksig, regs);
		if (!failed) {
			regs->flags &= ~(FLAGS_DF | FLAGS_RF | FLAGS_TF);
			fpu__clear_user_states(x86_task_fpu(current));
		}
		signal_setup_done(failed, &ksig, stepping);
		return;
	}

	if (in_syscall) {
		switch (-result) {
		case ERESTARTNOHAND:
		case ERESTARTSYS:
		case ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		case ERESTART_RESTARTBLOCK:
			regs->ax = 0; // restart_syscall
			regs->ip -= 2;
			break;
		}
	}
	if (current->restore_mask_pending) {
		current->restore_mask_pending = false;
		set_current_blocked(current->restore_mask);
	}
}
