// Processes in the kernel (the suite runs in process 1): kernel threads made
// by kernel_thread exit through do_exit and are reaped by kernel_wait; after
// reaping, the task count, the pid map and the slab caches of tasks, pids,
// group records and handler tables are back where they started.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/pid.h>
#include <kavro/rcupdate.h>
#include <kavro/sched_signal.h>
#include <kavro/timer.h>
#include <kavro/slab_internal.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "free_pages.h"
#include "user_pages.h"
#include "cache_live.h"

namespace {
constexpr int N_THREADS = 200;
const char *const counted_caches[] = {"task_struct", "pid", "signal_cache", "sighand_cache", "cred", "sigqueue"};
constexpr int N_CACHES = sizeof(counted_caches) / sizeof(counted_caches[0]);

struct snapshot {
	int tasks;
	int processes;
	int pids_live;
	// Tasks in the caller's process group and session.
	int pgroup_tasks, session_tasks;
	long live[N_CACHES];
};

// Tasks using pid in a role, work-queue workers left out (pools start and
// retire them as the machine's load asks; see take()).
int tasks_using(struct pid *pid, enum pid_type type)
{
	int n = 0;
	for (struct hlist_node *h = pid->task_lists[type].first; h; h = h->next)
		if (!(pid_task_of_node(h, type)->flags & PF_WQ_WORKER))
			n++;
	return n;
}

void take(struct snapshot *snap)
{
	// Dead tasks, stacks and pids go after a grace period, and the
	// credentials a freed task held after one more.
	rcu_barrier();
	rcu_barrier();
	snap->tasks = READ_ONCE(task_count);
	snap->processes = nr_processes();
	snap->pids_live = READ_ONCE(init_pid_ns.pids_live);
	_raw_read_lock_irq(&tasklist_lock);
	snap->pgroup_tasks = tasks_using(task_pid_type(current, PID_PGROUP), PID_PGROUP);
	snap->session_tasks = tasks_using(task_pid_type(current, PID_SESSION), PID_SESSION);
	_raw_read_unlock_irq(&tasklist_lock);
	for (int i = 0; i < N_CACHES; i++)
		snap->live[i] = cache_live(counted_caches[i]);
	// Work-queue pools add and retire workers as the machine's load asks
	// (a loaded host slows the guest enough to make one start mid-test):
	// they are not the suite's tasks, so they are left out of every count.
	// Each holds one task, pid, group record, handler table and credential.
	int workers = 0;
	_raw_read_lock_irq(&tasklist_lock);
	struct task_struct *p = init_task_ptr();
	do {
		if (p->flags & PF_WQ_WORKER)
			workers++;
		p = next_task(p);
	} while (p != init_task_ptr());
	_raw_read_unlock_irq(&tasklist_lock);
	snap->tasks -= workers;
	snap->processes -= workers;
	snap->pids_live -= workers;
	for (int i = 0; i < N_CACHES; i++)
		if (strcmp(counted_caches[i], "sigqueue"))
			snap->live[i] -= workers;
}

// Takes the snapshot after a test: objects freed by deferred work (a grace
// period, a worker) on a slow machine may still be on their way, so the
// snapshot is taken again, for up to two seconds, until the cache counts
// are back to before's.
void take_settled(struct snapshot *after, const struct snapshot *before)
{
	for (int tries = 0; tries < 200; tries++) {
		take(after);
		bool same = true;
		for (int i = 0; i < N_CACHES; i++)
			same &= after->live[i] == before->live[i];
		if (same)
			return;
		msleep(10);
	}
}

int exit_with_status(void *arg)
{
	do_exit(reinterpret_cast<long>(arg) << 8);
}

int pids[N_THREADS];
} // namespace

KTEST(process, kernel_threads_exit_and_are_reaped_with_their_status)
{
	struct snapshot before, after;
	take(&before);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_GE(before.live[i], 0L);

	for (long i = 0; i < N_THREADS; i++) {
		pids[i] = kernel_thread(exit_with_status, reinterpret_cast<void *>(i & 0xff), "exit-test", SIGCHLD);
		KEXPECT_GT(pids[i], 0);
	}
	int mismatched = 0, failed = 0;
	for (int i = 0; i < N_THREADS; i++) {
		int status = -1;
		const int ret = kernel_wait(pids[i], &status);
		if (ret != pids[i])
			failed++;
		// A zero status is not stored, so the word keeps its marker.
		const int expect = (i & 0xff) ? (i & 0xff) << 8 : -1;
		if (status != expect)
			mismatched++;
	}
	KEXPECT_EQ(failed, 0);
	KEXPECT_EQ(mismatched, 0);
	// Every child is gone: nothing is left to wait for.
	int status = 0;
	KEXPECT_EQ(kernel_wait(pids[0], &status), -ECHILD);

	take_settled(&after, &before);
	KEXPECT_EQ(after.tasks, before.tasks);
	KEXPECT_EQ(after.processes, before.processes);
	KEXPECT_EQ(after.pids_live, before.pids_live);
	KEXPECT_EQ(after.pgroup_tasks, before.pgroup_tasks);
	KEXPECT_EQ(after.session_tasks, before.session_tasks);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_EQ(after.live[i], before.live[i]);
	for (int i = 0; i < N_THREADS; i++)
		KEXPECT_EQ(find_get_pid(pids[i]), static_cast<struct pid *>(nullptr));
}

KTEST(process, the_tree_and_the_ids_of_the_first_processes)
{
	struct task_struct *me = current;
	KEXPECT_EQ(me->pid, 1);
	KEXPECT_EQ(me->tgid, 1);
	KEXPECT_EQ(init_pid_ns.child_reaper, me);
	KEXPECT_TRUE(me->group->group_flags & GF_UNKILLABLE);
	KEXPECT_EQ(me->birth_parent, init_task_ptr());
	KEXPECT_EQ(find_task_by_vpid(1), me);
	struct task_struct *kthreadd = find_task_by_vpid(2);
	KEXPECT_NE(kthreadd, static_cast<struct task_struct *>(nullptr));
	if (kthreadd)
		KEXPECT_EQ(strcmp(kthreadd->comm, "kthreadd"), 0);
	// The list of all processes starts and ends at the initial task.
	int n = 0;
	rcu_read_lock();
	for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr() && n < 100000; p = next_task(p))
		n++;
	rcu_read_unlock();
	KEXPECT_EQ(n, nr_processes());
}

KTEST(process, a_zombie_whose_parent_exits_goes_to_process_1)
{
	// A middle thread makes a child that outlives it; the child then waits
	// to be reaped by process 1 (the caller) after re-parenting.
	struct ctx {
		int grandchild;
	};
	static struct ctx c;
	static auto grandchild_fn = [](void *) -> int { do_exit(7 << 8); };
	static auto middle_fn = [](void *) -> int {
		c.grandchild = kernel_thread(grandchild_fn, nullptr, "grandchild", SIGCHLD);
		do_exit(0);
	};
	int status = 0;
	const int middle = kernel_thread(middle_fn, nullptr, "middle", SIGCHLD);
	KEXPECT_GT(middle, 0);
	KEXPECT_EQ(kernel_wait(middle, &status), middle);
	KEXPECT_GT(c.grandchild, 0);
	// Its parent is now process 1, whether it has exited yet or not.
	struct task_struct *orphan = find_get_task_by_vpid(c.grandchild);
	KEXPECT_NE(orphan, static_cast<struct task_struct *>(nullptr));
	if (orphan) {
		KEXPECT_EQ(orphan->birth_parent, current);
		KEXPECT_EQ(orphan->death_signal, SIGCHLD);
		put_task_struct(orphan);
	}
	status = 0;
	KEXPECT_EQ(kernel_wait(c.grandchild, &status), c.grandchild);
	KEXPECT_EQ(status, 7 << 8);
}

namespace {
// Bits of the exit value of the setuid thread, one per failed check.
int drop_root(void *)
{
	int failed = 0;
	if (!capable(CAP_SYS_ADMIN))
		failed |= 1;
	if (__sys_setuid(1000) != 0)
		failed |= 2;
	const struct cred *cred = current_cred();
	if (cred->uid.val != 1000 || cred->euid.val != 1000 || cred->suid.val != 1000 || cred->fsuid.val != 1000)
		failed |= 4;
	if (cred->caps_permitted || cred->caps_effective)
		failed |= 8;
	if (capable(CAP_SYS_ADMIN) || capable(CAP_SETUID))
		failed |= 16;
	if (__sys_setuid(0) != -EPERM)
		failed |= 32;
	if (!cred->user_rec || cred->user_rec->uid.val != 1000 || cred->ucounts->uid.val != 1000)
		failed |= 64;
	// Back to its own uid is allowed without a capability.
	if (__sys_setuid(1000) != 0)
		failed |= 128;
	do_exit(failed << 8);
}
} // namespace

KTEST(process, setuid_from_root_drops_the_capabilities_for_good)
{
	struct snapshot before, after;
	take(&before);
	KEXPECT_EQ(current_cred()->uid.val, 0u);
	KEXPECT_TRUE(capable(CAP_SYS_ADMIN));
	KEXPECT_TRUE(current->flags & PF_SUPERPRIV);

	int status = -1;
	const int pid = kernel_thread(drop_root, nullptr, "setuid-test", SIGCHLD);
	KEXPECT_GT(pid, 0);
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	// A zero status is not stored.
	KEXPECT_EQ(status, -1);
	// The caller's own credentials are untouched.
	KEXPECT_EQ(current_cred()->euid.val, 0u);
	KEXPECT_TRUE(capable(CAP_SYS_ADMIN));

	take_settled(&after, &before);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_EQ(after.live[i], before.live[i]);
	// The user's record went with its last credentials.
	struct uid_record *left = find_user(kuid_t{1000});
	KEXPECT_EQ(left, static_cast<struct uid_record *>(nullptr));
	free_uid(left);
}

KTEST(process, credentials_are_counted_through_prepare_commit_and_override)
{
	const struct cred *cur = current_cred();
	const int usage = atomic_read(&cur->usage);
	const long nproc = get_rlimit_value(cur->ucounts, UCOUNT_RLIMIT_NPROC);

	struct cred *copy = prepare_creds();
	KEXPECT_NE(copy, static_cast<struct cred *>(nullptr));
	KEXPECT_EQ(atomic_read(&cur->usage), usage);
	const struct cred *old = override_creds(copy);
	KEXPECT_EQ(old, cur);
	KEXPECT_EQ(current_cred(), copy);
	KEXPECT_EQ(current->real_cred, cur);
	revert_creds(old);
	KEXPECT_EQ(current_cred(), cur);
	KEXPECT_EQ(atomic_read(&copy->usage), 1);
	abort_creds(copy);
	KEXPECT_EQ(atomic_read(&cur->usage), usage);

	// Each live process of the user counts once against its process limit.
	int status = 0;
	const int pid = kernel_thread(exit_with_status, nullptr, "count-test", SIGCHLD);
	KEXPECT_GT(pid, 0);
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(get_rlimit_value(cur->ucounts, UCOUNT_RLIMIT_NPROC), nproc);
}

namespace {
struct signal_child {
	struct completion go;
	struct completion ready;
	u64 block;
};

int wait_for_signals(void *arg)
{
	auto *c = static_cast<struct signal_child *>(arg);
	current->blocked_mask = c->block;
	complete(&c->ready);
	// A fatal signal ends the wait: the group exit code is the signal.
	if (wait_for_completion_killable(&c->go))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}

int start_signal_child(struct signal_child *c, u64 block)
{
	init_completion(&c->go);
	init_completion(&c->ready);
	c->block = block;
	// Not a kernel thread: signals to it are queued with their details.
	const int pid = user_mode_thread(wait_for_signals, c, SIGCHLD);
	if (pid > 0)
		wait_for_completion(&c->ready);
	return pid;
}

int queued(struct task_struct *t, int sig, int *values, int max)
{
	int n = 0;
	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(t, &flags);
	struct sigqueue *q;
	list_for_each_entry(q, &t->private_pending.list, link)
		if (q->info.si_signo == sig) {
			if (n < max)
				values[n] = static_cast<int>(q->info.kill.value);
			n++;
		}
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	return n;
}

struct siginfo rt_info(int sig, int value)
{
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.kill.pid = task_tgid_vnr(current);
	info.kill.value = static_cast<unsigned long>(value);
	return info;
}
} // namespace

KTEST(process, classic_signals_coalesce_and_real_time_signals_queue_in_order)
{
	struct snapshot before, after;
	take(&before);
	const long pending_before = get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	static struct signal_child c;
	const int pid = start_signal_child(&c, sig_bit(SIGUSR1) | sig_bit(40) | sig_bit(SIGTSTP));
	KEXPECT_GT(pid, 0);
	struct task_struct *child = find_get_task_by_vpid(pid);
	KEXPECT_NE(child, static_cast<struct task_struct *>(nullptr));
	if (child) {
		KEXPECT_EQ(send_sig(SIGUSR1, child, 0), 0);
		KEXPECT_EQ(send_sig(SIGUSR1, child, 0), 0);
		struct siginfo a = rt_info(40, 111), b = rt_info(40, 222);
		KEXPECT_EQ(send_sig_info(40, &a, child), 0);
		KEXPECT_EQ(send_sig_info(40, &b, child), 0);
		int values[4] = {};
		KEXPECT_EQ(queued(child, SIGUSR1, values, 4), 1);
		KEXPECT_EQ(queued(child, 40, values, 4), 2);
		KEXPECT_EQ(values[0], 111);
		KEXPECT_EQ(values[1], 222);
		KEXPECT_TRUE(sigismember(&child->private_pending.signal, SIGUSR1));
		// Every queued entry counts against the user's pending signals.
		KEXPECT_EQ(get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_SIGPENDING), pending_before + 3);
		// A default-ignored signal that is not blocked is dropped.
		KEXPECT_EQ(send_sig(SIGURG, child, 0), 0);
		KEXPECT_FALSE(sigismember(&child->private_pending.signal, SIGURG));
		// A blocked stop signal is queued; SIGCONT removes it.
		KEXPECT_EQ(send_sig(SIGTSTP, child, 0), 0);
		KEXPECT_TRUE(sigismember(&child->private_pending.signal, SIGTSTP));
		KEXPECT_EQ(send_sig(SIGCONT, child, 0), 0);
		KEXPECT_FALSE(sigismember(&child->private_pending.signal, SIGTSTP));
		KEXPECT_EQ(queued(child, SIGTSTP, values, 4), 0);
		KEXPECT_EQ(send_sig(65, child, 0), -EINVAL);
		put_task_struct(child);
	}
	complete(&c.go);
	int status = -1;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status, -1);
	// Its entries went with it.
	KEXPECT_EQ(get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_SIGPENDING), pending_before);
	take_settled(&after, &before);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_EQ(after.live[i], before.live[i]);
}

KTEST(process, a_fatal_signal_ends_the_whole_group_at_once)
{
	static struct signal_child c;
	const int pid = start_signal_child(&c, 0);
	KEXPECT_GT(pid, 0);
	struct task_struct *child = find_get_task_by_vpid(pid);
	KEXPECT_NE(child, static_cast<struct task_struct *>(nullptr));
	if (child) {
		struct pid *p = get_task_pid(child, PID_TGROUP);
		KEXPECT_EQ(kill_pid(p, SIGTERM, 1), 0);
		KEXPECT_TRUE(child->group->group_flags & GF_GROUP_EXIT);
		KEXPECT_TRUE(__fatal_signal_pending(child));
		put_pid(p);
		put_task_struct(child);
	}
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status, SIGTERM);
	// The child's SIGCHLD to process 1, whose handler is the default, was
	// dropped: nothing is pending here.
	KEXPECT_FALSE(sigismember(&current->group->group_pending.signal, SIGCHLD));
	KEXPECT_FALSE(test_tsk_thread_flag(current, TIF_SIGPENDING));
	// A kernel thread of kthreadd ignores everything.
	struct task_struct *kthreadd = find_get_task_by_vpid(2);
	if (kthreadd) {
		KEXPECT_EQ(send_sig(SIGTERM, kthreadd, 1), 0);
		KEXPECT_FALSE(__fatal_signal_pending(kthreadd));
		KEXPECT_FALSE(kthreadd->group->group_flags & GF_GROUP_EXIT);
		put_task_struct(kthreadd);
	}
}

namespace {
constexpr unsigned int NR_WAIT4 = 114, NR_WAITID = 284, NR_CLONE3 = 435, NR_CAPGET = 184, NR_CAPSET = 185;
// Kernel addresses and an address no mapping backs. (Null is left out
// here: this test runs in a kernel thread on the kernel's own page tables,
// which still map page 0; a user process has its own address space.)
const unsigned long bad_pointers[] = {0xC0000000ul, 0xFFFFF000ul, 0x10000000ul};

long call(unsigned int nr, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
	  unsigned long e = 0)
{
	struct pt_regs regs = {};
	regs.bx = a;
	regs.cx = b;
	regs.dx = c;
	regs.si = d;
	regs.di = e;
	return ia32_sys_call(&regs, nr);
}

int exit_three(void *) { do_exit(3 << 8); }
} // namespace

KTEST(process, bad_user_pointers_give_efault_quietly)
{
	ktest_log::capture_start();
	for (unsigned long bad : bad_pointers) {
		KEXPECT_EQ(call(NR_CLONE3, bad, 88), -EFAULT);
		KEXPECT_EQ(call(NR_CAPGET, bad, 0), -EFAULT);
		KEXPECT_EQ(call(NR_CAPSET, bad, 0), -EFAULT);
		// A child that has exited is reaped even when its status cannot
		// be stored; the next wait finds nothing.
		const int pid = kernel_thread(exit_three, nullptr, "efault-test", SIGCHLD);
		KEXPECT_GT(pid, 0);
		KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(pid), bad, 0, 0), -EFAULT);
		KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(pid), 0, WNOHANG, 0), -ECHILD);
		// waitid's record must lie in user space whatever the result.
		KEXPECT_EQ(call(NR_WAITID, 0, 0, bad, WEXITED | WNOHANG, 0), -EFAULT);
		const int pid2 = kernel_thread(exit_three, nullptr, "efault-test", SIGCHLD);
		KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(pid2), 0, 0, bad), -EFAULT);
	}
	ktest_log::capture_stop();
	KEXPECT_EQ(ktest_log::captured_len, 0u);
}

namespace {
constexpr int N_GROUP_THREADS = 3;
struct thread_group_test {
	struct completion threads_go;
	struct completion started;
	int tids[N_GROUP_THREADS];
	int leader_threads_seen;
};
struct thread_group_test tg;

int group_thread(void *)
{
	complete(&tg.started);
	wait_for_completion(&tg.threads_go);
	do_exit(9 << 8);
}

int group_leader(void *)
{
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = group_thread;
	for (int i = 0; i < N_GROUP_THREADS; i++) {
		tg.tids[i] = kernel_clone(&req);
		wait_for_completion(&tg.started);
	}
	tg.leader_threads_seen = get_nr_threads(current);
	// The leader goes first; the process lives on in its threads.
	do_exit(4 << 8);
}
} // namespace

KTEST(process, a_leader_that_exits_first_is_reaped_after_its_last_thread)
{
	struct snapshot before, after;
	take(&before);
	init_completion(&tg.threads_go);
	init_completion(&tg.started);
	const int pid = user_mode_thread(group_leader, nullptr, SIGCHLD);
	KEXPECT_GT(pid, 0);
	struct task_struct *leader = find_get_task_by_vpid(pid);
	KEXPECT_NE(leader, static_cast<struct task_struct *>(nullptr));
	// Wait until the leader is a zombie with live threads.
	while (leader && READ_ONCE(leader->exit_state) != EXIT_ZOMBIE)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(tg.leader_threads_seen, N_GROUP_THREADS + 1);
	for (int tid : tg.tids) {
		KEXPECT_GT(tid, 0);
		struct task_struct *t = find_get_task_by_vpid(tid);
		KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
		if (t) {
			KEXPECT_EQ(t->tgid, pid);
			KEXPECT_EQ(t->group_head, leader);
			KEXPECT_EQ(t->death_signal, -1);
			put_task_struct(t);
		}
	}
	// Not reapable while its threads live.
	KEXPECT_EQ(kernel_wait4(pid, nullptr, WNOHANG, nullptr), 0L);
	complete_all(&tg.threads_go);
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	// The last thread to exit sets the process's code, as no group exit
	// code was set first: the leader's own code is not what is reported.
	KEXPECT_EQ(status, 9 << 8);
	if (leader)
		put_task_struct(leader);
	take_settled(&after, &before);
	KEXPECT_EQ(after.tasks, before.tasks);
	KEXPECT_EQ(after.pids_live, before.pids_live);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_EQ(after.live[i], before.live[i]);
}

namespace {
struct completion never;
struct completion killable_started, leader_ready;
int killable_tids[N_GROUP_THREADS];

// arg: the completion that tells the thread is waiting.
int killable_thread(void *arg)
{
	complete(static_cast<struct completion *>(arg));
	if (wait_for_completion_killable(&never))
		do_exit(current->group->group_exit_status);
	do_exit(0);
}

int killable_leader(void *)
{
	struct clone_request req = {};
	req.flags = CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM;
	req.thread_fn = killable_thread;
	req.thread_arg = &killable_started;
	for (int &tid : killable_tids) {
		tid = kernel_clone(&req);
		wait_for_completion(&killable_started);
	}
	return killable_thread(&leader_ready);
}
} // namespace

KTEST(process, a_fatal_signal_to_one_thread_ends_every_thread)
{
	init_completion(&never);
	init_completion(&killable_started);
	init_completion(&leader_ready);
	const int pid = user_mode_thread(killable_leader, nullptr, SIGCHLD);
	KEXPECT_GT(pid, 0);
	// The leader waited for each of its threads; its own start comes last.
	wait_for_completion(&leader_ready);
	struct task_struct *t = find_get_task_by_vpid(killable_tids[1]);
	KEXPECT_NE(t, static_cast<struct task_struct *>(nullptr));
	if (t) {
		KEXPECT_EQ(get_nr_threads(t), N_GROUP_THREADS + 1);
		// Sent to that one thread only; the default action ends them all.
		KEXPECT_EQ(send_sig(SIGUSR2, t, 1), 0);
		put_task_struct(t);
	}
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status, SIGUSR2);
	for (int tid : killable_tids)
		KEXPECT_EQ(find_get_pid(tid), static_cast<struct pid *>(nullptr));
}

namespace {
constexpr unsigned int NR_KILL = 37, NR_RT_SIGACTION = 174, NR_RT_SIGPROCMASK = 175, NR_RT_SIGPENDING = 176,
		       NR_TKILL = 238, NR_TGKILL = 270;
struct user_action {
	u32 handler, flags, restorer, mask[2];
};
} // namespace

KTEST(process, the_signal_calls_install_handlers_masks_and_send)
{
	using ktest_user::USER_BASE;
	auto *page = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE));
	KEXPECT_NE(page, static_cast<u8 *>(nullptr));
	if (!page)
		return;
	auto *act = reinterpret_cast<struct user_action *>(page);
	auto *old = reinterpret_cast<struct user_action *>(page + 64);
	const u64 saved_blocked = current->blocked_mask;
	struct k_sigaction saved_action = current->handlers->actions[SIGUSR1 - 1];

	// Every flag bit set: only the known ones are kept and reported.
	*act = {0x8048000, 0xffffffff, 0x8049000, {0xffffffff, 0xffffffff}};
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR1, USER_BASE, 0, 8), 0L);
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR1, 0, USER_BASE + 64, 8), 0L);
	KEXPECT_EQ(old->handler, 0x8048000u);
	KEXPECT_EQ(old->flags, 0xdc000807u);
	KEXPECT_EQ(old->restorer, 0x8049000u);
	// SIGKILL and SIGSTOP never join a handler's mask.
	KEXPECT_EQ(old->mask[0], 0xffffffffu & ~0x00040100u);
	KEXPECT_EQ(old->mask[1], 0xffffffffu);
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGKILL, USER_BASE, 0, 8), -EINVAL);
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGSTOP, USER_BASE, 0, 8), -EINVAL);
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGKILL, 0, USER_BASE + 64, 8), 0L);
	KEXPECT_EQ(call(NR_RT_SIGACTION, 65, 0, USER_BASE + 64, 8), -EINVAL);
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR1, USER_BASE, 0, 4), -EINVAL);

	// A blocked signal sent by kill stays pending; SIGKILL cannot be blocked.
	auto *set = reinterpret_cast<u64 *>(page + 128);
	*set = sig_bit(SIGUSR2) | sig_bit(SIGKILL);
	KEXPECT_EQ(call(NR_RT_SIGPROCMASK, 0, USER_BASE + 128, USER_BASE + 136, 8), 0L);
	KEXPECT_EQ(*reinterpret_cast<u64 *>(page + 136), saved_blocked);
	KEXPECT_EQ(current->blocked_mask, saved_blocked | sig_bit(SIGUSR2));
	KEXPECT_EQ(call(NR_KILL, static_cast<unsigned long>(task_tgid_vnr(current)), SIGUSR2), 0L);
	KEXPECT_EQ(call(NR_RT_SIGPENDING, USER_BASE + 144, 8), 0L);
	KEXPECT_EQ(*reinterpret_cast<u64 *>(page + 144), sig_bit(SIGUSR2));
	// Installing SIG_IGN discards it although it is blocked.
	*act = {1, 0, 0, {0, 0}};
	KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR2, USER_BASE, USER_BASE + 64, 8), 0L);
	KEXPECT_EQ(call(NR_RT_SIGPENDING, USER_BASE + 144, 8), 0L);
	KEXPECT_EQ(*reinterpret_cast<u64 *>(page + 144), 0ull);
	KEXPECT_EQ(call(NR_RT_SIGPROCMASK, 3, USER_BASE + 128, 0, 8), -EINVAL);
	*set = saved_blocked;
	KEXPECT_EQ(call(NR_RT_SIGPROCMASK, 2, USER_BASE + 128, 0, 8), 0L);
	KEXPECT_EQ(current->blocked_mask, saved_blocked);

	// kill, tkill and tgkill find their targets, or refuse.
	KEXPECT_EQ(call(NR_KILL, 0x7ffffff0, 0), -ESRCH);
	KEXPECT_EQ(call(NR_KILL, 0x80000000ul, 0), -ESRCH);
	KEXPECT_EQ(call(NR_KILL, 1, 65), -EINVAL);
	KEXPECT_EQ(call(NR_KILL, 1, 0), 0L);
	KEXPECT_EQ(call(NR_TKILL, 0, 0), -EINVAL);
	KEXPECT_EQ(call(NR_TGKILL, 1, 0, 0), -EINVAL);
	KEXPECT_EQ(call(NR_TGKILL, 2, 1, 0), -ESRCH);
	KEXPECT_EQ(call(NR_TGKILL, 1, 1, 0), 0L);

	// A user without the kill capability may not signal root's processes.
	{
		struct cred *c = prepare_creds();
		c->uid = c->euid = c->suid = c->fsuid = kuid_t{1000};
		c->caps_effective = 0;
		const struct cred *prev = override_creds(c);
		put_cred(c);
		KEXPECT_EQ(call(NR_KILL, 2, SIGTERM), -EPERM);
		KEXPECT_EQ(call(NR_TKILL, 2, SIGTERM), -EPERM);
		// Its own process is always allowed.
		KEXPECT_EQ(call(NR_KILL, 1, 0), 0L);
		revert_creds(prev);
	}

	unsigned long flags;
	struct sighand_table *sighand = lock_task_sighand(current, &flags);
	current->handlers->actions[SIGUSR1 - 1] = saved_action;
	current->handlers->actions[SIGUSR2 - 1] = {};
	_raw_spin_unlock_irqrestore(&sighand->lock, flags);
	for (unsigned long bad : bad_pointers) {
		KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR1, bad, 0, 8), -EFAULT);
		KEXPECT_EQ(call(NR_RT_SIGACTION, SIGUSR1, 0, bad, 8), -EFAULT);
		KEXPECT_EQ(call(NR_RT_SIGPROCMASK, 0, bad, 0, 8), -EFAULT);
		KEXPECT_EQ(call(NR_RT_SIGPROCMASK, 0, 0, bad, 8), -EFAULT);
		KEXPECT_EQ(call(NR_RT_SIGPENDING, bad, 8), -EFAULT);
	}
	KEXPECT_EQ(current->blocked_mask, saved_blocked);
	ktest_user::unmap_user_page(USER_BASE);
}

KTEST(process, the_pending_signal_limit_and_signals_without_entries)
{
	static struct signal_child c;
	const int pid = start_signal_child(&c, ~SIG_KERNEL_ONLY_MASK);
	KEXPECT_GT(pid, 0);
	struct task_struct *child = find_get_task_by_vpid(pid);
	KEXPECT_NE(child, static_cast<struct task_struct *>(nullptr));
	if (child) {
		int values[4];
		// Signal 32 is the first real-time signal: it queues twice.
		struct siginfo a = rt_info(32, 1), b = rt_info(32, 2);
		KEXPECT_EQ(send_sig_info(32, &a, child), 0);
		KEXPECT_EQ(send_sig_info(32, &b, child), 0);
		KEXPECT_EQ(queued(child, 32, values, 4), 2);

		// With the limit reached, a real-time signal with details fails, one
		// from kill is pending without them, and a classic signal from the
		// kernel still gets its entry.
		child->group->rlimits[RLIMIT_SIGPENDING].rlim_cur = 2;
		struct siginfo d = rt_info(40, 3);
		KEXPECT_EQ(send_sig_info(40, &d, child), -EAGAIN);
		KEXPECT_FALSE(sigismember(&child->private_pending.signal, 40));
		KEXPECT_EQ(send_sig(41, child, 0), 0);
		KEXPECT_TRUE(sigismember(&child->private_pending.signal, 41));
		KEXPECT_EQ(queued(child, 41, values, 4), 0);
		KEXPECT_EQ(send_sig(SIGUSR1, child, 1), 0);
		KEXPECT_EQ(queued(child, SIGUSR1, values, 4), 1);
		// SIGKILL never takes an entry, and cannot be blocked.
		KEXPECT_EQ(send_sig(SIGKILL, child, 1), 0);
		KEXPECT_EQ(queued(child, SIGKILL, values, 4), 0);
		KEXPECT_TRUE(__fatal_signal_pending(child));
		put_task_struct(child);
	}
	// The SIGKILL sent above ends the child's wait.
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status, SIGKILL);

	// Signals to kernel threads never take entries.
	static struct completion kgo;
	init_completion(&kgo);
	static auto kthread_fn = [](void *) -> int {
		wait_for_completion(&kgo);
		do_exit(0);
	};
	const int kpid = kernel_thread(kthread_fn, nullptr, "sig-kthread", SIGCHLD);
	struct task_struct *kt = find_get_task_by_vpid(kpid);
	KEXPECT_NE(kt, static_cast<struct task_struct *>(nullptr));
	if (kt) {
		kt->blocked_mask = ~0ull;
		struct siginfo e = rt_info(40, 4);
		KEXPECT_EQ(send_sig_info(40, &e, kt), 0);
		KEXPECT_TRUE(sigismember(&kt->private_pending.signal, 40));
		int values[1];
		KEXPECT_EQ(queued(kt, 40, values, 1), 0);
		put_task_struct(kt);
	}
	complete(&kgo);
	KEXPECT_EQ(kernel_wait(kpid, &status), kpid);
}

namespace {
struct completion wait_go;
int exit_after_go(void *arg)
{
	wait_for_completion(&wait_go);
	do_exit(reinterpret_cast<long>(arg) << 8);
}

struct completion vfork_child_ran;
int vfork_child(void *)
{
	complete(&vfork_child_ran);
	do_exit(0);
}

int vfork_parent(void *)
{
	struct clone_request req = {};
	req.flags = CL_VFORK | CL_SHARE_VM;
	req.exit_sig = SIGCHLD;
	req.thread_fn = vfork_child;
	const int child = kernel_clone(&req);
	// Back only once the child has let go of the address space.
	const bool ran = try_wait_for_completion(&vfork_child_ran);
	int status = -1;
	const bool reaped = kernel_wait(child, &status) == child;
	do_exit((ran && reaped && status == -1) ? 0 : 1 << 8);
}
} // namespace

KTEST(process, wait_options_pick_and_report_children)
{
	using ktest_user::USER_BASE;
	auto *page = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE));
	KEXPECT_NE(page, static_cast<u8 *>(nullptr));
	if (!page)
		return;
	auto *info = reinterpret_cast<s32 *>(page);
	init_completion(&wait_go);
	// A child with no exit signal is a clone child.
	const int clone_child = kernel_thread(exit_after_go, reinterpret_cast<void *>(5), "clone-child", 0);
	const int plain_child = kernel_thread(exit_after_go, reinterpret_cast<void *>(6), "plain-child", SIGCHLD);
	KEXPECT_GT(clone_child, 0);
	KEXPECT_GT(plain_child, 0);

	// Nothing ready: WNOHANG gives 0 and a record with signal and pid 0.
	memset(info, 0x55, 128);
	KEXPECT_EQ(call(NR_WAITID, 0, 0, USER_BASE, WEXITED | WNOHANG, 0), 0L);
	KEXPECT_EQ(info[0], 0);
	KEXPECT_EQ(info[3], 0);
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(-1), 0, WNOHANG, 0), 0L);
	complete_all(&wait_go);

	// The clone child is seen only with WAIT_CLONE or WAIT_ALL.
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(clone_child), 0, 0, 0), -ECHILD);
	// WNOWAIT reports the zombie and leaves it.
	KEXPECT_EQ(call(NR_WAITID, 1, static_cast<unsigned long>(plain_child), USER_BASE, WEXITED | WNOWAIT, 0), 0L);
	KEXPECT_EQ(info[0], SIGCHLD);
	KEXPECT_EQ(info[2], 1); // exited
	KEXPECT_EQ(info[3], plain_child);
	KEXPECT_EQ(info[5], 6);
	auto *status = reinterpret_cast<s32 *>(page + 256);
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(plain_child), USER_BASE + 256, 0, 0), static_cast<long>(plain_child));
	KEXPECT_EQ(*status, 6 << 8);
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(clone_child), USER_BASE + 256, WAIT_CLONE, 0),
		   static_cast<long>(clone_child));
	KEXPECT_EQ(*status, 5 << 8);
	// Nothing left to wait for; bad options and ids are refused.
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(-1), 0, 0, 0), -ECHILD);
	KEXPECT_EQ(call(NR_WAIT4, static_cast<unsigned long>(-1), 0, 0x10, 0), -EINVAL);
	KEXPECT_EQ(call(NR_WAIT4, 0x80000000ul, 0, 0, 0), -ESRCH);
	KEXPECT_EQ(call(NR_WAITID, 0, 0, USER_BASE, WNOHANG, 0), -EINVAL);
	KEXPECT_EQ(call(NR_WAITID, 1, 0, USER_BASE, WEXITED, 0), -EINVAL);
	KEXPECT_EQ(call(NR_WAITID, 7, 0, USER_BASE, WEXITED, 0), -EINVAL);

	// vfork: the parent sleeps until the child lets the address space go.
	init_completion(&vfork_child_ran);
	const int parent = kernel_thread(vfork_parent, nullptr, "vfork-parent", SIGCHLD);
	int st = -1;
	KEXPECT_EQ(kernel_wait(parent, &st), parent);
	KEXPECT_EQ(st, -1);
	ktest_user::unmap_user_page(USER_BASE);
}

namespace {
int write_threads_max(const char *value)
{
	const struct ctl_table entry = {"threads-max", nullptr, sizeof(int), 0644, sysctl_max_threads, nullptr,
					nullptr, nullptr};
	char buf[32];
	strscpy(buf, value, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return sysctl_max_threads(&entry, 1, buf, &len, &pos);
}
} // namespace

KTEST(process, threads_max_bounds_the_number_of_tasks)
{
	const int saved = thread_limit;
	KEXPECT_EQ(write_threads_max("0"), -EINVAL);
	KEXPECT_EQ(write_threads_max("1073741824"), -EINVAL);
	KEXPECT_EQ(thread_limit, saved);
	KEXPECT_EQ(write_threads_max("1"), 0);
	KEXPECT_EQ(thread_limit, 1);
	// Any further creation is refused.
	KEXPECT_EQ(kernel_thread(exit_three, nullptr, "too-many", SIGCHLD), -EAGAIN);
	KEXPECT_EQ(write_threads_max("1073741823"), 0);
	KEXPECT_EQ(thread_limit, 0x3fffffff);
	thread_limit = saved;
	const int pid = kernel_thread(exit_three, nullptr, "in-limit", SIGCHLD);
	KEXPECT_GT(pid, 0);
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
}

KTEST(process, clone_stores_the_thread_id_where_asked)
{
	using ktest_user::USER_BASE;
	auto *page = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE));
	KEXPECT_NE(page, static_cast<u8 *>(nullptr));
	if (!page)
		return;
	auto *words = reinterpret_cast<s32 *>(page);
	words[0] = words[1] = -1;
	struct clone_request req = {};
	req.flags = CL_SHARE_VM | CL_CHILD_SETTID | CL_PARENT_SETTID;
	req.exit_sig = SIGCHLD;
	req.is_kthread = 1;
	req.thread_fn = exit_three;
	req.child_tid_addr = reinterpret_cast<int *>(USER_BASE);
	req.parent_tid_addr = reinterpret_cast<int *>(USER_BASE + 4);
	const int pid = kernel_clone(&req);
	KEXPECT_GT(pid, 0);
	KEXPECT_EQ(words[1], pid);
	int status = 0;
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(words[0], pid);
	KEXPECT_EQ(status, 3 << 8);

	// The same address for the pidfd and the parent tid is refused; name
	// spaces are refused until they exist.
	req.flags = CL_SHARE_VM | CL_PIDFD | CL_PARENT_SETTID;
	req.pidfd_out = req.parent_tid_addr;
	KEXPECT_EQ(kernel_clone(&req), -EINVAL);
	req.pidfd_out = nullptr;
	const u64 refused[] = {CL_NEW_NET_NS, CL_NEW_TIME_NS};
	for (u64 f : refused) {
		req.flags = CL_SHARE_VM | f;
		KEXPECT_EQ(kernel_clone(&req), -EINVAL);
	}
	KEXPECT_EQ(kernel_wait(-1, &status), -ECHILD);
	ktest_user::unmap_user_page(USER_BASE);
}

namespace {
constexpr unsigned int NR_EXIT = 1, NR_EXIT_GROUP = 252;
int exit_by_call(void *arg)
{
	// Only the low 8 bits of the value count.
	call(static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg)), 0x103);
	return 0;
}
} // namespace

KTEST(process, exit_and_exit_group_report_the_value_shifted_by_8)
{
	const unsigned long calls[] = {NR_EXIT, NR_EXIT_GROUP};
	for (unsigned long nr : calls) {
		const int pid = kernel_thread(exit_by_call, reinterpret_cast<void *>(nr), "exit-call", SIGCHLD);
		KEXPECT_GT(pid, 0);
		int status = 0;
		KEXPECT_EQ(kernel_wait(pid, &status), pid);
		KEXPECT_EQ(status, 0x300);
		KEXPECT_EQ(kernel_wait(pid, &status), -ECHILD);
	}
}

KTEST(process, a_thousand_rounds_of_create_exit_and_wait_leave_nothing_behind)
{
	struct snapshot before, after;
	int status = 0, pid = 0, failed = 0;
	auto rounds = [&](int n) {
		for (int i = 0; i < n; i++) {
			pid = kernel_thread(exit_three, nullptr, "round", SIGCHLD);
			status = 0;
			if (pid <= 0 || kernel_wait(pid, &status) != pid || status != 3 << 8)
				failed++;
		}
	};
	// A first thousand lets the caches and the pid map grow to what this
	// load needs; a second thousand must then take nothing more.
	rounds(1000);
	take(&before);
	const unsigned long free_before = exact_free_pages();
	rounds(1000);
	KEXPECT_EQ(failed, 0);
	take_settled(&after, &before);
	KEXPECT_EQ(after.tasks, before.tasks);
	KEXPECT_EQ(after.processes, before.processes);
	KEXPECT_EQ(after.pids_live, before.pids_live);
	for (int i = 0; i < N_CACHES; i++)
		KEXPECT_EQ(after.live[i], before.live[i]);
	// Every stack went back to the page allocator, and no round left a page
	// behind: the caches' partial slabs move by a few dozen pages between
	// batches, while a page (or a small object) lost per round would be
	// hundreds.
	const unsigned long free_after = exact_free_pages();
	KEXPECT_GE(free_after + 64, free_before);
	KEXPECT_EQ(kernel_wait(pid, &status), -ECHILD);
}
