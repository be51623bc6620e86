// User-mode helpers: a request names a program, its arguments and
// environment; a work item of the unbound system work queue starts it as a
// new user-mode thread with full kernel credentials, narrowed by two
// capability masks the administrator can only shrink.
#include <kavro/atomic.h>
#include <kavro/binfmts.h>
#include <kavro/capability.h>
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/init.h>
#include <kavro/initrd.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/umh.h>
#include <kavro/wait.h>

namespace {

constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

kernel_cap_t usermodehelper_bset = CAP_VALID_MASK;
kernel_cap_t usermodehelper_inheritable = CAP_VALID_MASK;
DEFINE_SPINLOCK(umh_sysctl_lock);
DECLARE_RWSEM(umhelper_sem);

int usermodehelper_disabled = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock()
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

void call_usermodehelper_freeinfo(struct umh_request *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

// Hands the result to the waiter, or frees the request when nobody waits.
void umh_complete(struct umh_request *sub_info)
{
	struct completion *comp = xchg(&sub_info->complete, static_cast<struct completion *>(nullptr));
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

void set_sigchld_action(unsigned long handler)
{
	struct sighand_table *sh = current->handlers;
	spin_lock_irq(&sh->lock);
	sh->actions[SIGCHLD - 1].handler = handler;
	spin_unlock_irq(&sh->lock);
}

// The new thread: default signal actions, umask 022, nice 0, kernel
// credentials narrowed by the masks, then the program.
int call_usermodehelper_exec_async(void *data)
{
	auto *sub_info = static_cast<struct umh_request *>(data);
	int retval;

	struct sighand_table *sh = current->handlers;
	spin_lock_irq(&sh->lock);
	for (struct k_sigaction &ka : sh->actions) {
		ka.handler = SIG_DFL_HANDLER;
		ka.flags = 0;
		sigemptyset(&ka.mask);
	}
	spin_unlock_irq(&sh->lock);
	// The new process's own file-system context, whose umask it may set.
	if (!current->fs)
		current->fs = copy_fs_struct(&init_fs);
	if (current->fs)
		current->fs->umask = 022;
	set_user_nice(current, 0);

	struct cred *new_cred = prepare_creds();
	if (!new_cred) {
		retval = -ENOMEM;
		goto out;
	}
	spin_lock(&umh_sysctl_lock);
	new_cred->caps_bounding &= usermodehelper_bset;
	new_cred->caps_inheritable &= usermodehelper_inheritable;
	spin_unlock(&umh_sysctl_lock);

	if (sub_info->init) {
		retval = sub_info->init(sub_info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);
	wait_for_initramfs();
	retval = kernel_execve(sub_info->path, sub_info->argv, sub_info->envp);
out:
	sub_info->retval = retval;
	if (!(sub_info->wait & UMH_WAIT_PROC))
		umh_complete(sub_info);
	if (!retval)
		return 0;
	do_exit(0);
}

void call_usermodehelper_exec_work(struct work_item *work)
{
	auto *sub_info = container_of(work, struct umh_request, work);
	if (sub_info->wait & UMH_WAIT_PROC) {
		// The worker waits for its own child: it must see SIGCHLD.
		set_sigchld_action(SIG_DFL_HANDLER);
		const int pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
		if (pid < 0) {
			sub_info->retval = pid;
		} else {
			// A helper that could not execute its program exits with 0
			// and leaves its exec error in retval: only a non-zero status
			// replaces it.
			int status = 0;
			kernel_wait(pid, &status);
			if (status)
				sub_info->retval = status;
		}
		set_sigchld_action(SIG_IGN_HANDLER);
		umh_complete(sub_info);
	} else {
		// The worker's parent (kthreadd, which ignores SIGCHLD) reaps it.
		const int pid = user_mode_thread(call_usermodehelper_exec_async, sub_info,
						 static_cast<unsigned long>(CL_PARENT) | SIGCHLD);
		if (pid < 0) {
			sub_info->retval = pid;
			umh_complete(sub_info);
		}
	}
}

} // namespace

struct umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
					      int (*init)(struct umh_request *info, struct cred *new_cred),
					      void (*cleanup)(struct umh_request *info), void *data)
{
	auto *sub_info = static_cast<struct umh_request *>(kzalloc(sizeof(struct umh_request), gfp_mask));
	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}

int call_usermodehelper_exec(struct umh_request *sub_info, int wait)
{
	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	int retval = 0;
	if (usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	if (!sub_info->path[0])
		goto out;
	{
		struct completion done;
		init_completion(&done);
		sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
		sub_info->wait = wait;
		queue_work(system_unbound_wq, &sub_info->work);
		if (wait == UMH_NO_WAIT) {
			helper_unlock();
			return 0;
		}
		if (wait & UMH_KILLABLE) {
			retval = wait_for_completion_state(&done, TASK_KILLABLE);
			if (!retval)
				goto wait_done;
			// Killed: the helper side frees the request unless it is
			// completing right now.
			if (xchg(&sub_info->complete, static_cast<struct completion *>(nullptr))) {
				helper_unlock();
				return retval;
			}
		}
		wait_for_completion(&done);
	wait_done:
		retval = sub_info->retval;
	}
out:
	call_usermodehelper_freeinfo(sub_info);
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	const gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct umh_request *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock(void)
{
	int ret = 0;
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait_event(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		schedule();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	if (timeout < 0)
		return -EINVAL;
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait_event(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(int depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	// Helpers already past the depth check finish starting; new ones see
	// the new depth.
	long left = RUNNING_HELPERS_TIMEOUT;
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_event(&running_helpers_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&running_helpers) || !left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&running_helpers_waitq, &wait);
	if (atomic_read(&running_helpers)) {
		__usermodehelper_set_disable_depth(UMH_ENABLED);
		return -EAGAIN;
	}
	return 0;
}

namespace {

// bset and inheritable: two 32-bit words, low capability bits first;
// writing can only remove bits.
int proc_cap_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	auto *cap = static_cast<kernel_cap_t *>(table->data);
	unsigned long cap_array[2];
	spin_lock(&umh_sysctl_lock);
	cap_array[0] = static_cast<u32>(*cap);
	cap_array[1] = static_cast<u32>(*cap >> 32);
	spin_unlock(&umh_sysctl_lock);

	struct ctl_table t = *table;
	t.data = &cap_array;
	t.maxlen = sizeof(cap_array);
	const int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		const kernel_cap_t new_cap = (static_cast<kernel_cap_t>(cap_array[1]) << 32) | cap_array[0];
		spin_lock(&umh_sysctl_lock);
		*cap &= new_cap;
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

const struct ctl_table usermodehelper_table[] = {
	{.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
	 .proc_handler = proc_cap_handler},
	{.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
	 .mode = 0600, .proc_handler = proc_cap_handler},
};

int init_umh_sysctls_call()
{
	init_umh_sysctls();
	return 0;
}

} // namespace

void init_umh_sysctls(void)
{
	__register_sysctl_init("kernel/usermodehelper", usermodehelper_table, "usermodehelper_table",
			       sizeof(usermodehelper_table) / sizeof(usermodehelper_table[0]));
}
early_initcall(init_umh_sysctls_call);
