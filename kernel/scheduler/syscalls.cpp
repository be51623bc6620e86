// The scheduling system calls: policies and priorities (legacy and
// attribute forms), processor affinity, yielding, priority ranges and the
// round-robin time slice.
#include <kavro/capability.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/pid.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "sched.h"

namespace {
constexpr unsigned int SCHED_ATTR_SIZE_VER0 = 48;
constexpr unsigned int SCHED_ATTR_SIZE_VER1 = 56;
constexpr int SCHED_RESET_ON_FORK_BIT = 0x40000000;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
constexpr u64 SCHED_FLAG_KEEP_POLICY = 0x08;
constexpr u64 SCHED_FLAG_KEEP_PARAMS = 0x10;
constexpr u64 SCHED_FLAG_UTIL_CLAMP = 0x20 | 0x40;
constexpr u64 SCHED_FLAG_ALL = 0x7f;
constexpr long TICK_NSEC_L = 10000000;

template <typename T>
T __user *uptr(unsigned long v)
{
	return reinterpret_cast<T __user *>(v);
}

// The task a pid names (0: the caller), with a reference, or null.
struct task_struct *find_get_task(int pid)
{
	if (!pid) {
		get_task_struct(current);
		return current;
	}
	return find_get_task_by_vpid(pid);
}

bool dl_policy(unsigned int policy) { return policy == SCHED_DEADLINE; }
bool rt_policy(unsigned int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The task's parameters in an attribute record (the parts a caller keeps
// or reads back).
void get_params(struct task_struct *p, struct sched_attr *attr)
{
	if (dl_policy(p->policy)) {
		attr->sched_priority = p->rt_priority;
		attr->sched_runtime = p->dl.dl_runtime;
		attr->sched_deadline = p->dl.dl_deadline;
		attr->sched_period = p->dl.dl_period;
		attr->sched_flags &= ~SCHED_FLAG_ALL;
		attr->sched_flags |= p->dl.flags & SCHED_FLAG_ALL;
	} else if (rt_policy(p->policy)) {
		attr->sched_priority = p->rt_priority;
	} else {
		attr->sched_nice = task_nice(p);
		attr->sched_runtime = p->se.slice;
	}
}

long do_sched_setscheduler(int pid, int policy, const void __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lparam;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	const int ret = sched_setscheduler(p, policy, &lparam);
	put_task_struct(p);
	return ret;
}

// Reads a user attribute record of any size the caller knows.
int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	memset(attr, 0, sizeof(*attr));
	u32 size;
	if (get_user(size, &uattr->size))
		return -EFAULT;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0 || size > 4096)
		goto err_size;
	if (size > SCHED_ATTR_SIZE_VER1) {
		const int zero = check_zeroed_user(reinterpret_cast<const char __user *>(uattr) + SCHED_ATTR_SIZE_VER1,
						   size - SCHED_ATTR_SIZE_VER1);
		if (zero < 0)
			return zero;
		if (!zero)
			goto err_size;
	}
	if (copy_from_user(attr, uattr, size < SCHED_ATTR_SIZE_VER1 ? size : SCHED_ATTR_SIZE_VER1))
		return -EFAULT;
	if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
		return -EINVAL;
	if (attr->sched_nice < -20)
		attr->sched_nice = -20;
	if (attr->sched_nice > 19)
		attr->sched_nice = 19;
	return 0;
err_size:
	put_user(SCHED_ATTR_SIZE_VER1, &uattr->size);
	return -E2BIG;
}

long rr_get_interval(int pid, struct timespec64 *t)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	unsigned int time_slice = 0;
	if (p->sched_class->get_rr_interval)
		time_slice = p->sched_class->get_rr_interval(rq, p);
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	*t = ns_to_timespec64(static_cast<s64>(time_slice) * TICK_NSEC_L);
	return 0;
}
} // namespace

long __ia32_sys_nice(const struct pt_regs *regs)
{
	long increment = static_cast<int>(regs->bx);
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long nice = task_nice(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	const int refused = cap_task_setnice(current, static_cast<int>(nice));
	if (refused)
		return refused;
	set_user_nice(current, nice);
	return 0;
}

long __ia32_sys_sched_setscheduler(const struct pt_regs *regs)
{
	const int policy = static_cast<int>(regs->cx);
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(static_cast<int>(regs->bx), policy, uptr<const void>(regs->dx));
}

long __ia32_sys_sched_setparam(const struct pt_regs *regs)
{
	return do_sched_setscheduler(static_cast<int>(regs->bx), -1, uptr<const void>(regs->cx));
}

long __ia32_sys_sched_setattr(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	auto *uattr = uptr<struct sched_attr>(regs->cx);
	if (!uattr || pid < 0 || regs->dx)
		return -EINVAL;
	struct sched_attr attr;
	const int copy = sched_copy_attr(uattr, &attr);
	if (copy)
		return copy;
	if (static_cast<int>(attr.sched_policy) < 0)
		return -EINVAL;
	if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
		attr.sched_policy = static_cast<u32>(-1);
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
		get_params(p, &attr);
	const int ret = sched_setattr(p, &attr);
	put_task_struct(p);
	return ret;
}

long __ia32_sys_sched_getscheduler(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long retval = p->policy;
	if (p->sched_reset_on_fork)
		retval |= SCHED_RESET_ON_FORK_BIT;
	put_task_struct(p);
	return retval;
}

long __ia32_sys_sched_getparam(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	void __user *param = uptr<void>(regs->cx);
	if (!param || pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	struct sched_param lp = {};
	if (rt_policy(p->policy))
		lp.sched_priority = static_cast<int>(p->rt_priority);
	put_task_struct(p);
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long __ia32_sys_sched_getattr(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	const unsigned long uattr = regs->cx;
	const unsigned int usize = static_cast<unsigned int>(regs->dx);
	if (!uattr || pid < 0 || usize > 4096 || usize < SCHED_ATTR_SIZE_VER0 || regs->si)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	struct sched_attr kattr = {};
	kattr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	get_params(p, &kattr);
	kattr.sched_flags &= SCHED_FLAG_ALL;
	put_task_struct(p);
	if (uattr + usize > 0xc0000000ul || uattr + usize < uattr)
		return -EFAULT;
	kattr.size = usize < SCHED_ATTR_SIZE_VER1 ? usize : SCHED_ATTR_SIZE_VER1;
	return copy_to_user(uptr<void>(uattr), &kattr, kattr.size) ? -EFAULT : 0;
}

long __ia32_sys_sched_setaffinity(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	unsigned int len = static_cast<unsigned int>(regs->cx);
	struct cpumask new_mask;
	cpumask_clear(&new_mask);
	if (len > sizeof(new_mask))
		len = sizeof(new_mask);
	if (copy_from_user(&new_mask, uptr<void>(regs->dx), len))
		return -EFAULT;

	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long retval;
	cpumask_t *user_mask = nullptr;
	if (p->flags & PF_NO_SETAFFINITY) {
		retval = -EINVAL;
		goto out;
	}
	if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) {
		retval = -EPERM;
		goto out;
	}
	user_mask = alloc_user_cpus_ptr(-1);
	if (!user_mask) {
		retval = -ENOMEM;
		goto out;
	}
	cpumask_copy(user_mask, &new_mask);
	cpumask_and(&new_mask, &new_mask, cpu_possible_mask);
	{
		struct affinity_context ac = {&new_mask, user_mask, SCA_CHECK | SCA_USER};
		retval = __set_cpus_allowed_ptr(p, &ac);
		// The request now holds the mask the task no longer uses (or,
		// on failure, the new copy).
		kfree(ac.user_mask);
	}
out:
	put_task_struct(p);
	return retval;
}

long __ia32_sys_sched_getaffinity(const struct pt_regs *regs)
{
	const int pid = static_cast<int>(regs->bx);
	const unsigned int len = static_cast<unsigned int>(regs->cx);
	if (static_cast<unsigned long>(len) * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	struct cpumask mask;
	const unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	cpumask_and(&mask, &p->cpus_mask, cpu_online_mask);
	_raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	put_task_struct(p);
	const unsigned int retlen = len < sizeof(mask) ? len : sizeof(mask);
	if (copy_to_user(uptr<void>(regs->dx), &mask, retlen))
		return -EFAULT;
	return retlen;
}

long __ia32_sys_sched_yield(const struct pt_regs *)
{
	do_sched_yield();
	return 0;
}

long __ia32_sys_sched_get_priority_max(const struct pt_regs *regs)
{
	switch (static_cast<int>(regs->bx)) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 99;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
	case 7:
		return 0;
	default:
		return -EINVAL;
	}
}

long __ia32_sys_sched_get_priority_min(const struct pt_regs *regs)
{
	const long max = __ia32_sys_sched_get_priority_max(regs);
	return max > 0 ? 1 : max;
}

long __ia32_sys_sched_rr_get_interval(const struct pt_regs *regs)
{
	struct timespec64 t;
	const long ret = rr_get_interval(static_cast<int>(regs->bx), &t);
	if (ret)
		return ret;
	return put_timespec64(&t, uptr<void>(regs->cx));
}

long __ia32_sys_sched_rr_get_interval_time32(const struct pt_regs *regs)
{
	struct timespec64 t;
	const long ret = rr_get_interval(static_cast<int>(regs->bx), &t);
	if (ret)
		return ret;
	return put_old_timespec32(&t, uptr<void>(regs->cx));
}
