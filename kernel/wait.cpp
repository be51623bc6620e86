// Waiting for children: wait4, waitpid, waitid and the kernel's own wait.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/pid.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr unsigned long USER_LIMIT = 0xC0000000ul;

struct wait_info {
	int pid;
	unsigned int uid;
	int status;
	int cause;
};

struct wait_request {
	enum pid_type target_type;
	int options;
	struct pid *target_pid;
	struct wait_info *info_out;
	int status_out;
	struct wait_entry waiter_entry;
	int no_task_error;
	// The reported child's usage, with its own reaped children's.
	struct rusage *rusage_out;
};

bool task_matches(const struct wait_request *wo, struct task_struct *p)
{
	if (wo->target_type == PID_TYPES)
		return true;
	return task_pid_type(p, wo->target_type) == wo->target_pid;
}

bool eligible_child(struct wait_request *wo, struct task_struct *p)
{
	if (!task_matches(wo, p))
		return false;
	if (wo->options & WAIT_ALL)
		return true;
	return ((p->death_signal != SIGCHLD) ^ !!(wo->options & WAIT_CLONE)) == 0;
}

void fill_info(struct wait_request *wo, int nr, int status)
{
	struct wait_info *info = wo->info_out;
	if (!info)
		return;
	info->pid = nr;
	info->uid = 0;
	if ((status & 0x7f) == 0) {
		info->cause = CLD_EXITED;
		info->status = status >> 8;
	} else {
		info->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		info->status = status & 0x7f;
	}
}

// A zombie: claim it (or only look with WNOWAIT) and report it. Called with
// the task-list lock read-held; it is released on a report.
int wait_task_zombie(struct wait_request *wo, struct task_struct *p)
{
	const int nr = task_pid_vnr(p);
	if (!(wo->options & WEXITED))
		return 0;
	const int status = (p->group->group_flags & GF_GROUP_EXIT) ? p->group->group_exit_status : p->exit_status;
	if (wo->options & WNOWAIT) {
		if (wo->rusage_out)
			getrusage(p, RUSAGE_BOTH, wo->rusage_out);
		_raw_read_unlock(&tasklist_lock);
		fill_info(wo, nr, status);
		return nr;
	}
	unsigned int expected = EXIT_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_state, &expected, EXIT_DEAD, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return 0;
	_raw_read_unlock(&tasklist_lock);
	if (thread_group_leader(p)) {
		struct thread_group_struct *psig = current->group;
		u64 tgutime, tgstime;
		thread_group_cputime_adjusted(p, &tgutime, &tgstime);
		const unsigned long flags = _raw_spin_lock_irqsave(&current->handlers->lock);
		psig->reaped_user_time += tgutime + p->group->reaped_user_time;
		psig->reaped_system_time += tgstime + p->group->reaped_system_time;
		psig->reaped_voluntary_switches += p->nvcsw + p->group->dead_voluntary_switches;
		psig->reaped_involuntary_switches += p->nivcsw + p->group->dead_involuntary_switches;
		if (p->group->max_rss > psig->reaped_max_rss)
			psig->reaped_max_rss = p->group->max_rss;
		_raw_spin_unlock_irqrestore(&current->handlers->lock, flags);
	}
	wo->status_out = status;
	if (wo->rusage_out)
		getrusage(p, RUSAGE_BOTH, wo->rusage_out);
	release_task(p);
	fill_info(wo, nr, status);
	return nr;
}

int wait_task_stopped(struct wait_request *wo, struct task_struct *p)
{
	if (!(wo->options & WSTOPPED))
		return 0;
	const unsigned long flags = _raw_spin_lock_irqsave(&p->handlers->lock);
	if (!(p->group->group_flags & GF_STOP_STOPPED) || !(p->group->group_exit_status & 0xff)) {
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
		return 0;
	}
	const int code = p->group->group_exit_status & 0xff;
	if (!(wo->options & WNOWAIT))
		p->group->group_exit_status = 0;
	_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	const int nr = task_pid_vnr(p);
	_raw_read_unlock(&tasklist_lock);
	if (!(wo->options & WNOWAIT))
		wo->status_out = (code << 8) | 0x7f;
	if (wo->info_out) {
		wo->info_out->pid = nr;
		wo->info_out->cause = CLD_STOPPED;
		wo->info_out->status = code;
	}
	return nr;
}

// A tracee in a trace stop its tracer has not seen yet: reported whatever
// WUNTRACED says, with the stop's code (an event in bits 16-23).
int wait_task_traced(struct wait_request *wo, struct task_struct *p)
{
	if (!(READ_ONCE(p->job_control_bits) & JC_TRACED))
		return 0;
	const unsigned long flags = _raw_spin_lock_irqsave(&p->handlers->lock);
	const int code = p->exit_status;
	// A listening tracee has nothing new until its next trap.
	if (!(p->job_control_bits & JC_TRACED) || (p->job_control_bits & JC_LISTENING) || !code) {
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
		return 0;
	}
	if (!(wo->options & WNOWAIT))
		p->exit_status = 0;
	_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	const int nr = task_pid_vnr(p);
	_raw_read_unlock(&tasklist_lock);
	wo->status_out = (code << 8) | 0x7f;
	if (wo->info_out) {
		wo->info_out->pid = nr;
		wo->info_out->cause = CLD_TRAPPED;
		wo->info_out->status = code & 0xff;
	}
	return nr;
}

bool traced_by_caller(const struct task_struct *p)
{
	return p->trace_flags && p->report_parent->group == current->group;
}

int wait_task_continued(struct wait_request *wo, struct task_struct *p)
{
	if (!(wo->options & WCONTINUED) || !(p->group->group_flags & GF_STOP_CONTINUED))
		return 0;
	const unsigned long flags = _raw_spin_lock_irqsave(&p->handlers->lock);
	if (!(p->group->group_flags & GF_STOP_CONTINUED)) {
		_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
		return 0;
	}
	if (!(wo->options & WNOWAIT))
		p->group->group_flags &= ~GF_STOP_CONTINUED;
	_raw_spin_unlock_irqrestore(&p->handlers->lock, flags);
	const int nr = task_pid_vnr(p);
	_raw_read_unlock(&tasklist_lock);
	if (!wo->info_out) {
		wo->status_out = 0xffff;
	} else {
		wo->info_out->pid = nr;
		wo->info_out->cause = CLD_CONTINUED;
		wo->info_out->status = SIGCONT;
	}
	return nr;
}

int wait_consider_task(struct wait_request *wo, struct task_struct *p)
{
	const unsigned int state = READ_ONCE(p->exit_state);
	if (state == EXIT_DEAD)
		return 0;
	const bool traced = traced_by_caller(p);
	if (!(traced ? task_matches(wo, p) : eligible_child(wo, p)))
		return 0;
	if (state == EXIT_TRACE) {
		wo->no_task_error = 0;
		return 0;
	}
	if (state == EXIT_ZOMBIE) {
		if (!(thread_group_leader(p) && !thread_group_empty(p)))
			return wait_task_zombie(wo, p);
		wo->no_task_error = 0;
		return 0;
	}
	wo->no_task_error = 0;
	if (traced) {
		if (int ret = wait_task_traced(wo, p))
			return ret;
	}
	if (int ret = wait_task_stopped(wo, p))
		return ret;
	return wait_task_continued(wo, p);
}

// A tracee that is not the caller's own child: only its trace stops.
int wait_consider_tracee(struct wait_request *wo, struct task_struct *p)
{
	if (p->birth_parent->group == current->group || p->exit_state || !task_matches(wo, p))
		return 0;
	wo->no_task_error = 0;
	return wait_task_traced(wo, p);
}

int do_wait_scan(struct wait_request *wo)
{
	wo->no_task_error = -ECHILD;
	if (wo->target_type < PID_TYPES && !pid_task(wo->target_pid, wo->target_type))
		goto none;
	_raw_read_lock(&tasklist_lock);
	{
		struct task_struct *tsk = current;
		do {
			struct task_struct *p;
			list_for_each_entry(p, &tsk->child_list, sibling_link) {
				if (int ret = wait_consider_task(wo, p))
					return ret;
			}
			list_for_each_entry(p, &tsk->traced_list, trace_link) {
				if (int ret = wait_consider_tracee(wo, p))
					return ret;
			}
			if (wo->options & WAIT_NOTHREAD)
				break;
			tsk = next_thread(tsk);
		} while (tsk != current);
	}
	_raw_read_unlock(&tasklist_lock);
none:
	if (!wo->no_task_error && !(wo->options & WNOHANG))
		return -ERESTARTSYS;
	return wo->no_task_error;
}

int child_wait_callback(struct wait_entry *entry, unsigned int mode, int sync, void *key)
{
	auto *wo = container_of(entry, struct wait_request, waiter_entry);
	auto *p = static_cast<struct task_struct *>(key);
	if (!task_matches(wo, p))
		return 0;
	if ((wo->options & WAIT_NOTHREAD) && p->report_parent != entry->priv)
		return 0;
	return default_wake_function(entry, mode, sync, key);
}

long do_wait(struct wait_request *wo)
{
	int ret;
	init_wait_entry(&wo->waiter_entry, 0);
	wo->waiter_entry.func = child_wait_callback;
	wo->waiter_entry.priv = current;
	add_wait_queue(&current->group->wait_chldexit, &wo->waiter_entry);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = do_wait_scan(wo);
		if (ret != -ERESTARTSYS || signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->group->wait_chldexit, &wo->waiter_entry);
	return ret;
}

} // namespace

long kernel_wait4(int upid, int __user *stat_addr, int options, struct rusage *ru)
{
	struct wait_request wo = {};
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | WAIT_NOTHREAD | WAIT_CLONE | WAIT_ALL))
		return -EINVAL;
	if (upid == INT_MIN)
		return -ESRCH;
	struct pid *pid = nullptr;
	enum pid_type type;
	if (upid == -1) {
		type = PID_TYPES;
	} else if (upid < 0) {
		type = PID_PGROUP;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PID_PGROUP;
		pid = get_task_pid(current, PID_PGROUP);
	} else {
		type = PID_THREAD;
		pid = find_get_pid(upid);
	}
	wo.target_type = type;
	wo.target_pid = pid;
	wo.options = options | WEXITED;
	wo.rusage_out = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && put_user(wo.status_out, stat_addr))
		ret = -EFAULT;
	return ret;
}

int kernel_wait(int pid, int *stat)
{
	struct wait_request wo = {};
	wo.target_type = PID_THREAD;
	wo.target_pid = find_get_pid(pid);
	wo.options = WEXITED;
	const int ret = static_cast<int>(do_wait(&wo));
	if (ret > 0 && wo.status_out)
		*stat = wo.status_out;
	put_pid(wo.target_pid);
	return ret;
}

long __ia32_sys_wait4(const struct pt_regs *regs)
{
	void __user *ru = reinterpret_cast<void __user *>(regs->si);
	struct rusage r = {};
	long ret = kernel_wait4(static_cast<int>(regs->bx), reinterpret_cast<int __user *>(regs->cx),
				static_cast<int>(regs->dx), ru ? &r : nullptr);
	if (ret > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		return -EFAULT;
	return ret;
}

long __ia32_sys_waitpid(const struct pt_regs *regs)
{
	return kernel_wait4(static_cast<int>(regs->bx), reinterpret_cast<int __user *>(regs->cx),
			    static_cast<int>(regs->dx), nullptr);
}

// waitid(which, id, information, options, usage).
long __ia32_sys_waitid(const struct pt_regs *regs)
{
	const int which = static_cast<int>(regs->bx);
	const int id = static_cast<int>(regs->cx);
	void __user *infop = reinterpret_cast<void __user *>(regs->dx);
	const int options = static_cast<int>(regs->si);
	void __user *ru = reinterpret_cast<void __user *>(regs->di);
	struct wait_info info = {};
	struct wait_request wo = {};

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | WAIT_NOTHREAD | WAIT_CLONE | WAIT_ALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	bool pidfd_nonblock = false;
	struct pid *pid = nullptr;
	switch (which) {
	case 0:
		wo.target_type = PID_TYPES;
		break;
	case 1:
		if (id <= 0)
			return -EINVAL;
		wo.target_type = PID_THREAD;
		pid = find_get_pid(id);
		break;
	case 2:
		if (id < 0)
			return -EINVAL;
		wo.target_type = PID_PGROUP;
		pid = id ? find_get_pid(id) : get_task_pid(current, PID_PGROUP);
		break;
	case 3: {
		// P_PIDFD: the process a pidfd stands for; a non-blocking pidfd
		// does not wait.
		if (id < 0)
			return -EINVAL;
		unsigned int f_flags = 0;
		pid = pidfd_get_pid(static_cast<unsigned int>(id), &f_flags);
		if (IS_ERR(pid))
			return PTR_ERR(pid);
		wo.target_type = PID_THREAD;
		pidfd_nonblock = f_flags & O_NONBLOCK;
		break;
	}
	default:
		return -EINVAL;
	}
	struct rusage r = {};
	wo.target_pid = pid;
	wo.options = options | (pidfd_nonblock ? WNOHANG : 0);
	wo.info_out = &info;
	wo.rusage_out = ru ? &r : nullptr;
	long ret = do_wait(&wo);
	put_pid(pid);
	int signo = 0;
	if (ret > 0) {
		ret = 0;
		signo = SIGCHLD;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return ret;
	if (reinterpret_cast<unsigned long>(infop) >= USER_LIMIT || USER_LIMIT - reinterpret_cast<unsigned long>(infop) < 128)
		return -EFAULT;
	const int words[6] = {signo, 0, signo ? info.cause : 0, signo ? info.pid : 0,
			      signo ? static_cast<int>(info.uid) : 0, signo ? info.status : 0};
	if (copy_to_user(infop, words, sizeof(words)))
		return -EFAULT;
	return ret;
}
