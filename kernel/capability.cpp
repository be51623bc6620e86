// Capability questions and the capget and capset system calls.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {
constexpr u32 VERSION_1 = 0x19980330, VERSION_2 = 0x20071026, VERSION_3 = 0x20080522;

bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned int>(cap));
		BUG();
	}
	if (cap_capable(current_cred(), ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool task_ns_capable(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts)
{
	rcu_read_lock();
	const bool ret = cap_capable(READ_ONCE(t->real_cred), ns, cap, opts) == 0;
	rcu_read_unlock();
	return ret;
}

// The header's version: 0 with the count of records, or an error.
int cap_validate_magic(u32 __user *header, unsigned int *count)
{
	static bool warned_v1, warned_v2;
	u32 version;
	if (get_user(version, header))
		return -EFAULT;
	switch (version) {
	case VERSION_1:
		if (!warned_v1) {
			warned_v1 = true;
			pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
				current->comm);
		}
		*count = 1;
		return 0;
	case VERSION_2:
		if (!warned_v2) {
			warned_v2 = true;
			pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				current->comm);
		}
		*count = 2;
		return 0;
	case VERSION_3:
		*count = 2;
		return 0;
	}
	if (put_user(VERSION_3, header))
		return -EFAULT;
	return -EINVAL;
}

struct cap_data {
	u32 effective, permitted, inheritable;
};
} // namespace

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
bool has_capability(struct task_struct *t, int cap) { return task_ns_capable(t, &init_user_ns, cap, CAP_OPT_NONE); }
bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return task_ns_capable(t, &init_user_ns, cap, CAP_OPT_NOAUDIT);
}
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return task_ns_capable(t, ns, cap, CAP_OPT_NONE);
}
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return task_ns_capable(t, ns, cap, CAP_OPT_NOAUDIT);
}

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = READ_ONCE(target->real_cred);
	*effective = cred->caps_effective;
	*inheritable = cred->caps_inheritable;
	*permitted = cred->caps_permitted;
	rcu_read_unlock();
	return 0;
}

// capget(header, data)
long __ia32_sys_capget(const struct pt_regs *regs)
{
	auto *header = reinterpret_cast<u32 __user *>(regs->bx);
	void __user *data = reinterpret_cast<void __user *>(regs->cx);
	unsigned int count;
	int ret = cap_validate_magic(header, &count);
	if (!data)
		return ret == -EINVAL ? 0 : ret;
	if (ret)
		return ret;
	int pid;
	if (get_user(pid, reinterpret_cast<int __user *>(header + 1)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;
	kernel_cap_t e, i, p;
	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		struct task_struct *target = find_task_by_vpid(pid);
		ret = target ? cap_capget(target, &e, &i, &p) : -ESRCH;
		rcu_read_unlock();
	} else {
		ret = cap_capget(current, &e, &i, &p);
	}
	if (ret)
		return ret;
	const struct cap_data records[2] = {
		{static_cast<u32>(e), static_cast<u32>(p), static_cast<u32>(i)},
		{static_cast<u32>(e >> 32), static_cast<u32>(p >> 32), static_cast<u32>(i >> 32)},
	};
	if (copy_to_user(data, records, count * sizeof(records[0])))
		return -EFAULT;
	return 0;
}

// capset(header, data)
long __ia32_sys_capset(const struct pt_regs *regs)
{
	auto *header = reinterpret_cast<u32 __user *>(regs->bx);
	const void __user *data = reinterpret_cast<const void __user *>(regs->cx);
	unsigned int count;
	int ret = cap_validate_magic(header, &count);
	if (ret)
		return ret;
	int pid;
	if (get_user(pid, reinterpret_cast<int __user *>(header + 1)))
		return -EFAULT;
	if (pid && pid != task_pid_vnr(current))
		return -EPERM;
	struct cap_data records[2] = {};
	if (copy_from_user(records, data, count * sizeof(records[0])))
		return -EFAULT;
	const u64 high = CAP_VALID_MASK >> 32;
	const kernel_cap_t effective = records[0].effective | (static_cast<u64>(records[1].effective & high) << 32);
	const kernel_cap_t inheritable =
		records[0].inheritable | (static_cast<u64>(records[1].inheritable & high) << 32);
	const kernel_cap_t permitted = records[0].permitted | (static_cast<u64>(records[1].permitted & high) << 32);
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = cap_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}
