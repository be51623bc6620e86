// prctl: the small per-thread and per-process controls. The capability
// module sees each request first; what it does not claim is decoded here.
// Every option acts on the caller.
#include <kavro/capability.h>
#include <kavro/cn_proc.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/fs.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/perf_event.h>
#include <kavro/pid.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/speculation-ctrl.h>
#include <x86/syscall.h>
#include <x86/thread.h>

namespace {
enum : int {
	PR_SET_PDEATHSIG = 1, PR_GET_PDEATHSIG = 2, PR_GET_DUMPABLE = 3, PR_SET_DUMPABLE = 4, PR_GET_TIMING = 13,
	PR_SET_TIMING = 14, PR_SET_NAME = 15, PR_GET_NAME = 16, PR_GET_TSC = 25, PR_SET_TSC = 26,
	PR_SET_TIMERSLACK = 29, PR_GET_TIMERSLACK = 30, PR_TASK_PERF_EVENTS_DISABLE = 31,
	PR_TASK_PERF_EVENTS_ENABLE = 32, PR_MCE_KILL = 33, PR_MCE_KILL_GET = 34, PR_SET_MM = 35,
	PR_SET_CHILD_SUBREAPER = 36, PR_GET_CHILD_SUBREAPER = 37, PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39, PR_SET_THP_DISABLE = 41, PR_GET_THP_DISABLE = 42, PR_GET_SPECULATION_CTRL = 52,
	PR_SET_SPECULATION_CTRL = 53, PR_SET_IO_FLUSHER = 57, PR_GET_IO_FLUSHER = 58,
	PR_SET_SYSCALL_USER_DISPATCH = 59, PR_SET_MDWE = 65, PR_GET_MDWE = 66, PR_GET_AUXV = 0x41555856,
};

// Task flags of the machine-check kill policy and the I/O flusher mark.
constexpr unsigned int PF_MCE_PROCESS = 0x80;
constexpr unsigned int PF_MCE_EARLY = 0x08000000;
constexpr unsigned int PF_LOCAL_THROTTLE = 0x00100000;
constexpr unsigned int PR_IO_FLUSHER = PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;

// Address-space flag bits.
constexpr unsigned int MMF_DISABLE_THP = 24;
constexpr unsigned int MMF_HAS_MDWE_NO_INHERIT = 29;
constexpr unsigned long MDWE_REFUSE_EXEC_GAIN = 1, MDWE_NO_INHERIT = 2;

constexpr unsigned long TASK_SIZE_LIMIT = 0xC0000000ul;

bool mm_flag(struct mm_struct *mm, unsigned int bit) { return __atomic_load_n(&mm->mm_flags, __ATOMIC_RELAXED) & (1ul << bit); }
void mm_flag_set(struct mm_struct *mm, unsigned int bit) { __atomic_fetch_or(&mm->mm_flags, 1ul << bit, __ATOMIC_SEQ_CST); }
void mm_flag_clear(struct mm_struct *mm, unsigned int bit)
{
	__atomic_fetch_and(&mm->mm_flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

bool is_rt_or_dl_policy(unsigned int policy) { return policy == 1 || policy == 2 || policy == 6; }

// Marks every descendant process (down to one that is marked already or
// starts a pid namespace) as having a subreaper above it.
int propagate_has_subreaper(struct task_struct *p, void *)
{
	struct pid *pid = task_pid(p);
	if (p->group->has_subreaper || (pid && pid->level_numbers[pid->level].number == 1))
		return 0;
	p->group->has_subreaper = 1;
	return 1;
}

// The layout words, in the order of the sub-options 1 to 11.
struct layout_words {
	unsigned long w[11];
};
enum : int { START_CODE, END_CODE, START_DATA, END_DATA, START_STACK, START_BRK, BRK, ARG_START, ARG_END, ENV_START, ENV_END };
void read_layout(struct mm_struct *mm, struct layout_words *l)
{
	l->w[START_CODE] = mm->code_start;
	l->w[END_CODE] = mm->code_end;
	l->w[START_DATA] = mm->data_start;
	l->w[END_DATA] = mm->data_end;
	l->w[START_STACK] = mm->stack_start;
	l->w[START_BRK] = mm->brk_start;
	l->w[BRK] = mm->brk_end;
	l->w[ARG_START] = mm->arg_start;
	l->w[ARG_END] = mm->arg_end;
	l->w[ENV_START] = mm->env_start;
	l->w[ENV_END] = mm->env_end;
}
void write_layout(struct mm_struct *mm, const struct layout_words *l)
{
	mm->code_start = l->w[START_CODE];
	mm->code_end = l->w[END_CODE];
	mm->data_start = l->w[START_DATA];
	mm->data_end = l->w[END_DATA];
	mm->stack_start = l->w[START_STACK];
	mm->brk_start = l->w[START_BRK];
	mm->brk_end = l->w[BRK];
	mm->arg_start = l->w[ARG_START];
	mm->arg_end = l->w[ARG_END];
	mm->env_start = l->w[ENV_START];
	mm->env_end = l->w[ENV_END];
}

bool layout_valid(const struct layout_words *l)
{
	for (unsigned long v : l->w)
		if (v < mmap_min_addr || v >= TASK_SIZE_LIMIT)
			return false;
	if (l->w[END_CODE] <= l->w[START_CODE] || l->w[END_DATA] < l->w[START_DATA] || l->w[BRK] < l->w[START_BRK] ||
	    l->w[ARG_END] < l->w[ARG_START] || l->w[ENV_END] < l->w[ENV_START])
		return false;
	const unsigned long data = (l->w[BRK] - l->w[START_BRK]) + (l->w[END_DATA] - l->w[START_DATA]);
	return data <= task_rlimit(current, RLIMIT_DATA);
}

int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long user_auxv[MM_SAVED_AUXV_WORDS] = {};
	if (len > sizeof(user_auxv))
		return -EINVAL;
	if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), len))
		return -EFAULT;
	// The vector always ends with an empty entry.
	user_auxv[MM_SAVED_AUXV_WORDS - 2] = user_auxv[MM_SAVED_AUXV_WORDS - 1] = 0;
	const unsigned long flags = _raw_spin_lock_irqsave(&current->attach_lock);
	memcpy(mm->saved_auxv, user_auxv, sizeof(user_auxv));
	_raw_spin_unlock_irqrestore(&current->attach_lock, flags);
	return 0;
}

int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct inode *inode = file_inode(file);
	int err = -EACCES;
	if (S_ISREG(inode->i_mode) && !(file->f_path.mnt->mnt_flags & MNTF_NOEXEC)) {
		err = inode_permission(file->f_path.mnt->mnt_idmap, inode, ACC_EXEC);
		if (!err)
			err = replace_mm_exe_file(mm, file);
	}
	fput(file);
	return err;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	struct mm_struct *mm = current->mm;
	if (arg5 || (arg4 && opt != 12 && opt != 14 && opt != 15))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (!mm)
		return -EINVAL;
	if (opt == 13)
		return prctl_set_mm_exe_file(mm, static_cast<unsigned int>(addr));
	if (opt == 12)
		return prctl_set_auxv(mm, addr, arg4);
	if (opt < 1 || opt > 11 || addr < mmap_min_addr || addr >= TASK_SIZE_LIMIT)
		return -EINVAL;
	const int index = opt - 1;

	int error = -EINVAL;
	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, addr);
	spin_lock(&mm->arg_lock);
	struct layout_words l;
	read_layout(mm, &l);
	l.w[index] = addr;
	if (layout_valid(&l)) {
		// The stack, argument and environment words must lie in or below a
		// mapping.
		const bool needs_mapping = index == START_STACK || index == ARG_START || index == ARG_END ||
					   index == ENV_START || index == ENV_END;
		if (needs_mapping && !vma) {
			error = -EFAULT;
		} else {
			write_layout(mm, &l);
			error = 0;
		}
	}
	spin_unlock(&mm->arg_lock);
	mmap_read_unlock(mm);
	return error;
}

long prctl_set_mdwe(unsigned long bits, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	if (arg3 || arg4 || arg5)
		return -EINVAL;
	if (bits & ~(MDWE_REFUSE_EXEC_GAIN | MDWE_NO_INHERIT))
		return -EINVAL;
	if ((bits & MDWE_NO_INHERIT) && !(bits & MDWE_REFUSE_EXEC_GAIN))
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	const unsigned long current_bits = (mm_flag(mm, MMF_DENY_WRITE_EXEC) ? MDWE_REFUSE_EXEC_GAIN : 0) |
					   (mm_flag(mm, MMF_HAS_MDWE_NO_INHERIT) ? MDWE_NO_INHERIT : 0);
	// Settings once made cannot be removed or changed.
	if (current_bits && current_bits != bits)
		return -EPERM;
	if (bits & MDWE_NO_INHERIT)
		mm_flag_set(mm, MMF_HAS_MDWE_NO_INHERIT);
	if (bits & MDWE_REFUSE_EXEC_GAIN)
		mm_flag_set(mm, MMF_DENY_WRITE_EXEC);
	return 0;
}

long prctl_get_auxv(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	constexpr unsigned long size = MM_SAVED_AUXV_WORDS * sizeof(unsigned long);
	if (len && mm) {
		unsigned long copy[MM_SAVED_AUXV_WORDS];
		const unsigned long flags = _raw_spin_lock_irqsave(&current->attach_lock);
		memcpy(copy, mm->saved_auxv, sizeof(copy));
		_raw_spin_unlock_irqrestore(&current->attach_lock, flags);
		if (copy_to_user(reinterpret_cast<void __user *>(addr), copy, len < size ? len : size))
			return -EFAULT;
	}
	return static_cast<long>(size);
}
} // namespace

long __ia32_sys_prctl(const struct pt_regs *regs)
{
	const int option = static_cast<int>(regs->bx);
	const unsigned long arg2 = regs->cx, arg3 = regs->dx, arg4 = regs->si, arg5 = regs->di;
	struct task_struct *me = current;

	long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;
	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > static_cast<unsigned long>(_NSIG))
			return -EINVAL;
		me->parent_death_signal = static_cast<int>(arg2);
		break;
	case PR_GET_PDEATHSIG:
		return put_user(me->parent_death_signal, reinterpret_cast<int __user *>(arg2));
	case PR_GET_DUMPABLE:
		return me->mm ? static_cast<long>(me->mm->mm_flags & 3) : 0;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, static_cast<int>(arg2));
		break;
	case PR_GET_TIMING:
		break;
	case PR_SET_TIMING:
		return arg2 ? -EINVAL : 0;
	case PR_SET_NAME: {
		char comm[sizeof(me->comm)] = {};
		if (strncpy_from_user(comm, reinterpret_cast<const char __user *>(arg2), sizeof(comm) - 1) < 0)
			return -EFAULT;
		__set_task_comm(me, comm, false);
		proc_comm_connector(me);
		break;
	}
	case PR_GET_NAME: {
		char comm[sizeof(me->comm)] = {};
		__get_task_comm(comm, sizeof(comm), me);
		if (copy_to_user(reinterpret_cast<void __user *>(arg2), comm, sizeof(comm)))
			return -EFAULT;
		break;
	}
	case PR_GET_TSC:
		return get_tsc_mode(arg2);
	case PR_SET_TSC:
		return set_tsc_mode(static_cast<unsigned int>(arg2));
	case PR_SET_TIMERSLACK:
		if (is_rt_or_dl_policy(me->policy))
			break;
		WRITE_ONCE(me->timer_slack_ns, arg2 ? static_cast<u64>(arg2) : me->default_timer_slack_ns);
		break;
	case PR_GET_TIMERSLACK:
		return me->timer_slack_ns > 0xffffffffull ? static_cast<long>(0xffffffffu)
							  : static_cast<long>(me->timer_slack_ns);
	case PR_TASK_PERF_EVENTS_DISABLE:
		return perf_event_task_disable();
	case PR_TASK_PERF_EVENTS_ENABLE:
		return perf_event_task_enable();
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		if (arg2 == 0) {
			if (arg3)
				return -EINVAL;
			me->flags &= ~PF_MCE_PROCESS;
		} else if (arg2 == 1) {
			me->flags |= PF_MCE_PROCESS;
			if (arg3 == 1)
				me->flags |= PF_MCE_EARLY;
			else if (arg3 == 0)
				me->flags &= ~PF_MCE_EARLY;
			else if (arg3 == 2)
				me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
			else
				return -EINVAL;
		} else {
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (!(me->flags & PF_MCE_PROCESS))
			return 2;
		return (me->flags & PF_MCE_EARLY) ? 1 : 0;
	case PR_SET_MM:
		return prctl_set_mm(static_cast<int>(arg2), arg3, arg4, arg5);
	case PR_SET_CHILD_SUBREAPER:
		me->group->is_subreaper = !!arg2;
		if (arg2)
			walk_process_tree(me, propagate_has_subreaper, nullptr);
		break;
	case PR_GET_CHILD_SUBREAPER:
		return put_user(static_cast<int>(me->group->is_subreaper), reinterpret_cast<int __user *>(arg2));
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		__atomic_fetch_or(&me->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return (__atomic_load_n(&me->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		if (mmap_write_lock_killable(me->mm))
			return -EINTR;
		if (arg2)
			mm_flag_set(me->mm, MMF_DISABLE_THP);
		else
			mm_flag_clear(me->mm, MMF_DISABLE_THP);
		mmap_write_unlock(me->mm);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return me->mm && mm_flag(me->mm, MMF_DISABLE_THP);
	case PR_GET_SPECULATION_CTRL:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		return arch_prctl_spec_ctrl_get(me, arg2);
	case PR_SET_SPECULATION_CTRL:
		if (arg4 || arg5)
			return -EINVAL;
		return arch_prctl_spec_ctrl_set(me, arg2, arg3);
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (arg2 == 1)
			me->flags |= PR_IO_FLUSHER;
		else if (arg2 == 0)
			me->flags &= ~PR_IO_FLUSHER;
		else
			return -EINVAL;
		break;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return (me->flags & PR_IO_FLUSHER) == PR_IO_FLUSHER;
	case PR_SET_SYSCALL_USER_DISPATCH:
		return set_syscall_user_dispatch(arg2, arg3, arg4, reinterpret_cast<char *>(arg5));
	case PR_SET_MDWE:
		return prctl_set_mdwe(arg2, arg3, arg4, arg5);
	case PR_GET_MDWE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return 0;
		return (mm_flag(me->mm, MMF_DENY_WRITE_EXEC) ? MDWE_REFUSE_EXEC_GAIN : 0) |
		       (mm_flag(me->mm, MMF_HAS_MDWE_NO_INHERIT) ? MDWE_NO_INHERIT : 0);
	case PR_GET_AUXV:
		if (arg4 || arg5)
			return -EINVAL;
		return prctl_get_auxv(arg2, arg3);
	default:
		return -EINVAL;
	}
	return error;
}
