// The process attribute calls: priorities, process times and resource
// usage, process groups and sessions, the system's names, resource limits,
// the file-creation mask, the current processor and the system summary.
#include <kavro/capability.h>
#include <kavro/cn_proc.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_struct.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/nsproxy.h>
#include <kavro/page_alloc.h>
#include <kavro/pid.h>
#include <kavro/random.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/tty.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "scheduler/sched.h"

namespace {
template <typename T>
T __user *uptr(unsigned long v)
{
	return reinterpret_cast<T __user *>(v);
}

bool same_thread_group(const struct task_struct *a, const struct task_struct *b) { return a->group == b->group; }

// Priorities.
constexpr int PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2;
constexpr int MIN_NICE = -20, MAX_NICE = 19;

int set_one_prio(struct task_struct *p, int niceval, int error)
{
	const struct cred *cred = current_cred();
	const struct cred *pcred = READ_ONCE(p->real_cred);
	if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	const int no_nice = cap_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	set_user_nice(p, niceval);
	return error == -ESRCH ? 0 : error;
}

// Calls fn on every task the (which, who) pair selects, under RCU and the
// task-list read lock: -EINVAL for a bad which, -ESRCH when a named user
// has no record.
template <typename Fn>
int for_each_prio_target(int which, int who, Fn fn)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	int ret = 0;
	rcu_read_lock();
	_raw_read_lock_irq(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		break;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pid_type(current, PID_PGROUP);
		struct task_struct *leader;
		for_each_pid_task(pgrp, PID_PGROUP, leader) {
			struct task_struct *t = leader;
			do {
				fn(t);
				t = next_thread(t);
			} while (t != leader);
		}
		break;
	}
	case PRIO_USER: {
		const struct cred *cred = current_cred();
		kuid_t uid = make_kuid(cred->user_ns, static_cast<u32>(who));
		struct uid_record *user = nullptr;
		if (!who) {
			uid = cred->uid;
		} else if (!uid_eq(uid, cred->uid)) {
			user = find_user(uid);
			if (!user) {
				ret = -ESRCH;
				break;
			}
		}
		struct task_struct *g = init_task_ptr();
		do {
			struct task_struct *t = g;
			do {
				if (uid_eq(READ_ONCE(t->real_cred)->uid, uid) && task_pid_vnr(t))
					fn(t);
				t = next_thread(t);
			} while (t != g);
			g = next_task(g);
		} while (g != init_task_ptr());
		if (user)
			free_uid(user);
		break;
	}
	}
	_raw_read_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return ret;
}
} // namespace

long __ia32_sys_setpriority(const struct pt_regs *regs)
{
	const int which = static_cast<int>(regs->bx), who = static_cast<int>(regs->cx);
	int niceval = static_cast<int>(regs->dx);
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;
	int error = -ESRCH;
	const int ret = for_each_prio_target(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
	return ret ? ret : error;
}

long __ia32_sys_getpriority(const struct pt_regs *regs)
{
	const int which = static_cast<int>(regs->bx), who = static_cast<int>(regs->cx);
	long retval = -ESRCH;
	const int ret = for_each_prio_target(which, who, [&](struct task_struct *p) {
		const long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	});
	return ret ? ret : retval;
}

// Process times.
long __ia32_sys_times(const struct pt_regs *regs)
{
	if (regs->bx) {
		u64 ut, st;
		thread_group_cputime_adjusted(current, &ut, &st);
		unsigned long flags;
		struct sighand_table *sighand = lock_task_sighand(current, &flags);
		const u64 cut = current->group->reaped_user_time, cst = current->group->reaped_system_time;
		if (sighand)
			_raw_spin_unlock_irqrestore(&sighand->lock, flags);
		const long tms[4] = {static_cast<long>(nsec_to_clock_t(ut)), static_cast<long>(nsec_to_clock_t(st)),
				     static_cast<long>(nsec_to_clock_t(cut)), static_cast<long>(nsec_to_clock_t(cst))};
		if (copy_to_user(uptr<void>(regs->bx), tms, sizeof(tms)))
			return -EFAULT;
	}
	return static_cast<long>(jiffies_64_to_clock_t(get_jiffies_64()));
}

// Process groups and sessions.
long __ia32_sys_setpgid(const struct pt_regs *regs)
{
	int pid = static_cast<int>(regs->bx), pgid = static_cast<int>(regs->cx);
	struct task_struct *group_leader = current->group_head;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	int err = -ESRCH;
	rcu_read_lock();
	_raw_write_lock_irq(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->birth_parent, group_leader)) {
		err = -EPERM;
		if (task_pid_type(p, PID_SESSION) != task_pid_type(group_leader, PID_SESSION))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->group->is_session_leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pid_task(pgrp, PID_PGROUP);
		if (!g || task_pid_type(g, PID_SESSION) != task_pid_type(group_leader, PID_SESSION))
			goto out;
	}
	err = 0;
	if (task_pid_type(p, PID_PGROUP) != pgrp)
		change_pid(p, PID_PGROUP, pgrp);
out:
	_raw_write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

namespace {
// getpgid and getsid: the caller's (pid 0) or the named thread's group or
// session id as the caller numbers it.
long do_getpid_of(int pid, enum pid_type type)
{
	rcu_read_lock();
	long ret = -ESRCH;
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (p) {
		struct pid *grp = task_pid_type(p, type);
		if (grp)
			ret = pid_vnr(grp);
	}
	rcu_read_unlock();
	return ret;
}
} // namespace

long __ia32_sys_getpgid(const struct pt_regs *regs) { return do_getpid_of(static_cast<int>(regs->bx), PID_PGROUP); }
long __ia32_sys_getpgrp(const struct pt_regs *) { return do_getpid_of(0, PID_PGROUP); }
long __ia32_sys_getsid(const struct pt_regs *regs) { return do_getpid_of(static_cast<int>(regs->bx), PID_SESSION); }

int ksys_setsid(void)
{
	struct task_struct *group_leader = current->group_head;
	struct pid *sid = task_pid(group_leader);
	const int session = pid_vnr(sid);
	int err = -EPERM;

	_raw_write_lock_irq(&tasklist_lock);
	// A process group with the leader's number would end up in two
	// sessions.
	if (!group_leader->group->is_session_leader && !pid_task(sid, PID_PGROUP)) {
		group_leader->group->is_session_leader = 1;
		if (task_pid_type(group_leader, PID_SESSION) != sid)
			change_pid(group_leader, PID_SESSION, sid);
		if (task_pid_type(group_leader, PID_PGROUP) != sid)
			change_pid(group_leader, PID_PGROUP, sid);
		proc_clear_tty(group_leader);
		err = session;
	}
	_raw_write_unlock_irq(&tasklist_lock);
	if (err > 0)
		proc_sid_connector(group_leader);
	return err;
}

long __ia32_sys_setsid(const struct pt_regs *) { return ksys_setsid(); }

// The system's names.
namespace {
constexpr unsigned int UNAME26 = 0x0020000;
constexpr unsigned int PER_LINUX32 = 0x0008;

// Old programs that expect a 2.6 release see "2.6.<60 + minor><rest>".
int override_release(char __user *release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = KAVRO_RELEASE;
	int ndots = 0;
	while (*rest) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if ((*rest < '0' || *rest > '9') && *rest != '.')
			break;
		rest++;
	}
	unsigned int minor = 0;
	const char *dot = KAVRO_RELEASE;
	while (*dot && *dot != '.')
		dot++;
	if (*dot == '.')
		for (const char *c = dot + 1; *c >= '0' && *c <= '9'; c++)
			minor = minor * 10 + static_cast<unsigned int>(*c - '0');
	char buf[65] = {};
	const size_t size = len < 1 ? 1 : len > sizeof(buf) ? sizeof(buf) : len;
	const int copy = scnprintf(buf, size, "2.6.%u%s", 60 + minor, rest);
	return copy_to_user(release, buf, static_cast<unsigned long>(copy) + 1) ? -EFAULT : 0;
}

int override_architecture(char __user *machine)
{
	if ((current->personality & 0xff) != PER_LINUX32)
		return 0;
	static const char i686[7] = "i686";
	return copy_to_user(machine, i686, sizeof(i686)) ? -EFAULT : 0;
}

void read_names(struct new_utsname *tmp)
{
	down_read(&uts_sem);
	memcpy(tmp, utsname(), sizeof(*tmp));
	up_read(&uts_sem);
}

// Copies the first fields of the names, each cut to field bytes (the
// last one always a zero), then applies the personality overrides.
long put_names(unsigned long uaddr, unsigned int fields, size_t field)
{
	if (!uaddr)
		return -EFAULT;
	struct new_utsname tmp;
	read_names(&tmp);
	const char *src[6] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine, tmp.domainname};
	char rec[sizeof(tmp)] = {};
	for (unsigned int i = 0; i < fields; i++) {
		memcpy(rec + i * field, src[i], field);
		rec[i * field + field - 1] = 0;
	}
	char __user *out = uptr<char>(uaddr);
	if (copy_to_user(out, rec, fields * field))
		return -EFAULT;
	if (override_release(out + 2 * field, field) || override_architecture(out + 4 * field))
		return -EFAULT;
	return 0;
}

// field: the offset of the name in the record.
long set_name_field(unsigned long uname, long len, size_t field)
{
	if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > static_cast<long>(__NEW_UTS_LEN))
		return -EINVAL;
	char tmp[__NEW_UTS_LEN + 1];
	if (copy_from_user(tmp, uptr<const char>(uname), static_cast<unsigned long>(len)))
		return -EFAULT;
	add_device_randomness(tmp, static_cast<size_t>(len));
	down_write(&uts_sem);
	char *name = reinterpret_cast<char *>(utsname()) + field;
	memcpy(name, tmp, static_cast<size_t>(len));
	memset(name + len, 0, __NEW_UTS_LEN + 1 - static_cast<size_t>(len));
	up_write(&uts_sem);
	return 0;
}
} // namespace

long __ia32_sys_newuname(const struct pt_regs *regs)
{
	return put_names(regs->bx, 6, __NEW_UTS_LEN + 1);
}
long __ia32_sys_uname(const struct pt_regs *regs) { return put_names(regs->bx, 5, __NEW_UTS_LEN + 1); }
long __ia32_sys_olduname(const struct pt_regs *regs) { return put_names(regs->bx, 5, 9); }
long __ia32_sys_sethostname(const struct pt_regs *regs)
{
	return set_name_field(regs->bx, static_cast<int>(regs->cx), offsetof(struct new_utsname, nodename));
}
long __ia32_sys_setdomainname(const struct pt_regs *regs)
{
	return set_name_field(regs->bx, static_cast<int>(regs->cx), offsetof(struct new_utsname, domainname));
}

// Resource limits.
int do_prlimit(struct task_struct *tsk, unsigned int resource, const struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	struct rlimit *rlim = tsk->group->rlimits + resource;
	struct task_struct *leader = tsk->group_head;
	int retval = 0;
	const unsigned long flags = _raw_spin_lock_irqsave(&leader->attach_lock);
	if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
		retval = -EPERM;
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	_raw_spin_unlock_irqrestore(&leader->attach_lock, flags);
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	return retval;
}

long __ia32_sys_getrlimit(const struct pt_regs *regs)
{
	struct rlimit value;
	const int ret = do_prlimit(current, static_cast<unsigned int>(regs->bx), nullptr, &value);
	if (ret)
		return ret;
	return copy_to_user(uptr<void>(regs->cx), &value, sizeof(value)) ? -EFAULT : 0;
}

long __ia32_sys_old_getrlimit(const struct pt_regs *regs)
{
	struct rlimit value;
	const int ret = do_prlimit(current, static_cast<unsigned int>(regs->bx), nullptr, &value);
	if (ret)
		return ret;
	constexpr unsigned long OLD_MAX = 0x7fffffff;
	if (value.rlim_cur > OLD_MAX)
		value.rlim_cur = OLD_MAX;
	if (value.rlim_max > OLD_MAX)
		value.rlim_max = OLD_MAX;
	return copy_to_user(uptr<void>(regs->cx), &value, sizeof(value)) ? -EFAULT : 0;
}

long __ia32_sys_setrlimit(const struct pt_regs *regs)
{
	struct rlimit value;
	if (copy_from_user(&value, uptr<const void>(regs->cx), sizeof(value)))
		return -EFAULT;
	return do_prlimit(current, static_cast<unsigned int>(regs->bx), &value, nullptr);
}

namespace {
struct rlimit64 {
	u64 rlim_cur, rlim_max;
};
constexpr u64 RLIM64_INFINITY = ~0ull;

unsigned long rlim64_to_rlim(u64 v) { return v >= RLIM_INFINITY ? RLIM_INFINITY : static_cast<unsigned long>(v); }
u64 rlim_to_rlim64(unsigned long v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : v; }

// Whether the caller may change another task's limits: the same person
// (all its ids) or the resource capability over it.
int check_prlimit_permission(struct task_struct *task)
{
	if (task == current)
		return 0;
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *tcred = READ_ONCE(task->real_cred);
	const bool same = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
			  uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
			  gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	return same || ns_capable(ns, CAP_SYS_RESOURCE) ? 0 : -EPERM;
}
} // namespace

long __ia32_sys_prlimit64(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	const unsigned int resource = static_cast<unsigned int>(regs->cx);
	const unsigned long new_addr = regs->dx, old_addr = regs->si;
	struct rlimit new_rlim, old_rlim;
	if (new_addr) {
		struct rlimit64 new64;
		if (copy_from_user(&new64, uptr<const void>(new_addr), sizeof(new64)))
			return -EFAULT;
		new_rlim.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
		new_rlim.rlim_max = rlim64_to_rlim(new64.rlim_max);
	}
	rcu_read_lock();
	struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(tsk);
	rcu_read_unlock();

	int ret = check_prlimit_permission(tsk);
	if (!ret) {
		const bool need_tasklist = !same_thread_group(tsk, current);
		if (need_tasklist)
			_raw_read_lock_irq(&tasklist_lock);
		if (need_tasklist && !READ_ONCE(tsk->handlers))
			ret = -ESRCH;
		else
			ret = do_prlimit(tsk, resource, new_addr ? &new_rlim : nullptr, old_addr ? &old_rlim : nullptr);
		if (need_tasklist)
			_raw_read_unlock_irq(&tasklist_lock);
	}
	put_task_struct(tsk);
	if (!ret && old_addr) {
		const struct rlimit64 old64 = {rlim_to_rlim64(old_rlim.rlim_cur), rlim_to_rlim64(old_rlim.rlim_max)};
		if (copy_to_user(uptr<void>(old_addr), &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	return ret;
}

// Resource usage.
namespace {
void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->nvcsw += static_cast<long>(READ_ONCE(t->nvcsw));
	r->nivcsw += static_cast<long>(READ_ONCE(t->nivcsw));
}

void set_timeval(long *sec, long *usec, u64 ns)
{
	const struct timeval_old tv = ns_to_kernel_old_timeval(static_cast<s64>(ns));
	*sec = tv.tv_sec;
	*usec = tv.tv_usec;
}

// The address space's high-water mark (the caller's own only: another
// task's address space may go at any moment).
void raise_to_hiwater(struct task_struct *p, unsigned long *maxrss)
{
	struct mm_struct *mm = p == current ? current->mm : nullptr;
	if (!mm)
		return;
	update_peak_rss(mm);
	if (*maxrss < mm->peak_rss)
		*maxrss = mm->peak_rss;
}
} // namespace

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	struct thread_group_struct *sig = p->group;
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;
	memset(r, 0, sizeof(*r));

	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = sig->max_rss;
		raise_to_hiwater(p, &maxrss);
	} else {
		unsigned long flags;
		struct sighand_table *sighand = lock_task_sighand(p, &flags);
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			utime = sig->reaped_user_time;
			stime = sig->reaped_system_time;
			r->nvcsw = static_cast<long>(sig->reaped_voluntary_switches);
			r->nivcsw = static_cast<long>(sig->reaped_involuntary_switches);
			maxrss = sig->reaped_max_rss;
		}
		if (who != RUSAGE_CHILDREN) {
			r->nvcsw += static_cast<long>(sig->dead_voluntary_switches);
			r->nivcsw += static_cast<long>(sig->dead_involuntary_switches);
			if (maxrss < sig->max_rss)
				maxrss = sig->max_rss;
			if (sighand) {
				struct task_struct *t = p;
				do {
					accumulate_thread_rusage(t, r);
					t = next_thread(t);
				} while (t != p);
			}
		}
		if (sighand)
			_raw_spin_unlock_irqrestore(&sighand->lock, flags);
		if (who != RUSAGE_CHILDREN) {
			u64 tgutime, tgstime;
			thread_group_cputime_adjusted(p, &tgutime, &tgstime);
			utime += tgutime;
			stime += tgstime;
			raise_to_hiwater(p, &maxrss);
		}
	}
	r->maxrss = static_cast<long>(maxrss * (PAGE_SIZE / 1024));
	set_timeval(&r->utime_sec, &r->utime_usec, utime);
	set_timeval(&r->stime_sec, &r->stime_usec, stime);
}

long __ia32_sys_getrusage(const struct pt_regs *regs)
{
	const int who = static_cast<int>(regs->bx);
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	getrusage(current, who, &r);
	static_assert(sizeof(r) == 72);
	return copy_to_user(uptr<void>(regs->cx), &r, sizeof(r)) ? -EFAULT : 0;
}

// The file-creation mask.
long __ia32_sys_umask(const struct pt_regs *regs)
{
	struct fs_struct *fs = current_fs();
	return __atomic_exchange_n(&fs->umask, static_cast<int>(regs->bx & 0777), __ATOMIC_SEQ_CST);
}

// The current processor (one memory node).
long __ia32_sys_getcpu(const struct pt_regs *regs)
{
	const unsigned int cpu = smp_processor_id();
	if (regs->bx && put_user(cpu, uptr<unsigned int>(regs->bx)))
		return -EFAULT;
	if (regs->cx && put_user(0u, uptr<unsigned int>(regs->cx)))
		return -EFAULT;
	return 0;
}

// The system summary.
namespace {
struct sysinfo_record {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs;
	u16 pad;
	unsigned long totalhigh, freehigh;
	u32 mem_unit;
	char reserved[8];
};
static_assert(sizeof(sysinfo_record) == 64);
constexpr int SI_LOAD_SHIFT = 16;
// The load averages are kept with 11 fraction bits.
constexpr int AVENRUN_SHIFT = 11;

void do_sysinfo(struct sysinfo_record *info)
{
	memset(info, 0, sizeof(*info));
	const struct timespec64 tp = ns_to_timespec64(ktime_get_boottime());
	info->uptime = static_cast<long>(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - AVENRUN_SHIFT);
	info->procs = static_cast<u16>(READ_ONCE(task_count));

	struct sysinfo_mem mem;
	si_meminfo(&mem);
	info->totalram = mem.totalram;
	info->freeram = mem.freeram;
	info->sharedram = mem.sharedram;
	info->bufferram = mem.bufferram;
	info->totalhigh = mem.totalhigh;
	info->freehigh = mem.freehigh;
	info->mem_unit = mem.mem_unit;

	// When the total fits in 32 bits of bytes, everything is given in
	// bytes with a unit of 1.
	unsigned long mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return;
	int bitcount = 0;
	for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
		bitcount++;
		const unsigned long saved = mem_total;
		mem_total <<= 1;
		if (mem_total < saved)
			return;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
}
} // namespace

long __ia32_sys_sysinfo(const struct pt_regs *regs)
{
	struct sysinfo_record info;
	do_sysinfo(&info);
	return copy_to_user(uptr<void>(regs->bx), &info, sizeof(info)) ? -EFAULT : 0;
}
