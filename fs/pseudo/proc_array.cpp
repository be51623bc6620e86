// The text files of a process: stat, status, statm, limits, wchan,
// schedstat, comm and cmdline.
#include <kavro/capability.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_struct.h>
#include <kavro/jiffies.h>
#include <kavro/init.h>
#include <kavro/kallsyms.h>
#include <kavro/kstrtox.h>
#include <kavro/kthread.h>
#include <kavro/mutex.h>
#include <kavro/oom.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/pid.h>
#include <kavro/ptrace.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>

#include "proc_internal.h"

void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	// Sixteen digits: signals 64..61 first, 4..1 last.
	for (int i = _NSIG; i > 0; i -= 4) {
		unsigned int x = 0;
		for (int k = 0; k < 4; k++)
			if (set->sig & (1ULL << (i - 1 - k)))
				x |= 8u >> k;
		seq_putc(m, "0123456789abcdef"[x]);
	}
	seq_putc(m, '\n');
}

namespace {
const char *const task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

const char *get_task_state(struct task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

// The task's name as /proc shows it; with escape, newlines and backslashes
// are escaped.
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[64];
	__get_task_comm(tcomm, sizeof(tcomm), p);
	if (escape)
		seq_escape_mem(m, tcomm, strlen(tcomm), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
	else
		seq_printf(m, "%.64s", tcomm);
}

int parent_tgid(struct task_struct *p, struct pid_namespace *ns)
{
	int ppid = 0;
	rcu_read_lock();
	if (!p->exit_state || p->exit_state == EXIT_ZOMBIE) {
		struct task_struct *parent = READ_ONCE(p->birth_parent);
		if (parent)
			ppid = __task_pid_nr_ns(parent, PID_TGROUP, ns);
	}
	rcu_read_unlock();
	return ppid;
}

void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t a)
{
	seq_puts(m, header);
	seq_put_hex_ll(m, nullptr, a, 16);
	seq_putc(m, '\n');
}

void collect_sigign_sigcatch(struct task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
	const struct k_sigaction *k = p->handlers->actions;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->handler == SIG_IGN_HANDLER)
			sigign->sig |= 1ULL << (i - 1);
		else if (k->handler != SIG_DFL_HANDLER)
			sigcatch->sig |= 1ULL << (i - 1);
	}
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	const unsigned long anon = get_mm_counter(mm, MM_ANONPAGES);
	const unsigned long file = get_mm_counter(mm, MM_FILEPAGES);
	const unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
	const unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
	const unsigned long total_vm = mm->total_pages;
	unsigned long hiwater_vm = total_vm > mm->peak_pages ? total_vm : mm->peak_pages;
	const unsigned long total_rss = anon + file + shmem;
	const unsigned long hiwater_rss = total_rss > mm->peak_rss ? total_rss : mm->peak_rss;
	unsigned long text = ((mm->code_end + PAGE_SIZE - 1) & PAGE_MASK) - (mm->code_start & PAGE_MASK);
	const unsigned long exec_bytes = mm->exec_pages << PAGE_SHIFT;
	if (text > exec_bytes)
		text = exec_bytes;
	const unsigned long lib = exec_bytes - text;

	const struct {
		const char *key;
		unsigned long kb;
	} lines[] = {
		{"VmPeak:\t", hiwater_vm << 2},
		{"VmSize:\t", total_vm << 2},
		{"VmLck:\t", mm->locked_pages << 2},
		{"VmPin:\t", static_cast<unsigned long>(atomic64_read(&mm->pinned_pages)) << 2},
		{"VmHWM:\t", hiwater_rss << 2},
		{"VmRSS:\t", total_rss << 2},
		{"RssAnon:\t", anon << 2},
		{"RssFile:\t", file << 2},
		{"RssShmem:\t", shmem << 2},
		{"VmData:\t", mm->data_pages << 2},
		{"VmStk:\t", mm->stack_pages << 2},
		{"VmExe:\t", text >> 10},
		{"VmLib:\t", lib >> 10},
		{"VmPTE:\t", static_cast<unsigned long>(atomic_long_read(&mm->page_table_bytes)) >> 10},
		{"VmSwap:\t", swap << 2},
	};
	for (const auto &l : lines) {
		seq_puts(m, l.key);
		seq_put_decimal_ull_width(m, nullptr, l.kb, 8);
		seq_puts(m, " kB\n");
	}
}

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			 unsigned long *resident)
{
	*shared = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
	*text = (((mm->code_end + PAGE_SIZE - 1) & PAGE_MASK) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->data_pages + mm->stack_pages;
	*resident = *shared + get_mm_counter(mm, MM_ANONPAGES);
	return mm->total_pages;
}

int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
		 bool whole)
{
	const bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NO_AUDIT);
	struct mm_struct *mm = get_task_mm(task);
	unsigned long vsize = 0, rss = 0;
	if (mm) {
		vsize = mm->total_pages << PAGE_SHIFT;
		rss = get_mm_rss(mm);
	}

	sigset_t sigign = {0}, sigcatch = {0};
	int ppid = 0, pgid = -1, sid = -1, num_threads = 0;
	int exit_code = task->exit_status;
	unsigned long rsslim = 0;
	unsigned long flags;
	struct sighand_table *sh = lock_task_sighand(task, &flags);
	if (sh) {
		num_threads = get_nr_threads(task);
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		rsslim = READ_ONCE(task->group->rlimits[RLIMIT_RSS].rlim_cur);
		if (whole && (task->group->group_flags & (GF_GROUP_EXIT | GF_STOP_STOPPED)))
			exit_code = task->group->group_exit_status;
		sid = __task_pid_nr_ns(task, PID_SESSION, ns);
		ppid = parent_tgid(task, ns);
		pgid = __task_pid_nr_ns(task, PID_PGROUP, ns);
		_raw_spin_unlock_irqrestore(&sh->lock, flags);
	}
	const unsigned long wchan = permitted && (!whole || num_threads < 2) && READ_ONCE(task->__state) != TASK_RUNNING;

	// The user and system split of the run time, as the tick sampled it,
	// rescaled to the run time; for the whole process every live thread
	// and those already gone.
	u64 utime, stime;
	if (whole)
		thread_group_cputime_adjusted(task, &utime, &stime);
	else
		task_cputime_adjusted(task, &utime, &stime);
	const int priority = task_prio(task);
	const int nice = task->static_prio - 120;
	const u64 start_time = nsec_to_clock_t(task->start_boottime_ns);

	seq_put_decimal_ull(m, "", static_cast<unsigned long long>(pid_nr_ns(pid, ns)));
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, get_task_state(task)[0]);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", 0);  // no controlling terminal is recorded yet
	seq_put_decimal_ll(m, " ", -1); // nor its foreground group
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", 0); // minor faults
	seq_put_decimal_ull(m, " ", 0); // children's minor faults
	seq_put_decimal_ull(m, " ", 0); // major faults
	seq_put_decimal_ull(m, " ", 0); // children's major faults
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", 0); // children's user time
	seq_put_decimal_ll(m, " ", 0); // children's system time
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", rss);
	seq_put_decimal_ull(m, " ", rsslim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->stack_start : 0);
	seq_put_decimal_ull(m, " ", 0); // stack pointer
	seq_put_decimal_ull(m, " ", 0); // instruction pointer
	// The signal words: the low 31 signals only.
	seq_put_decimal_ull(m, " ", task->private_pending.signal.sig & 0x7fffffff);
	seq_put_decimal_ull(m, " ", task->blocked_mask & 0x7fffffff);
	seq_put_decimal_ull(m, " ", sigign.sig & 0x7fffffff);
	seq_put_decimal_ull(m, " ", sigcatch.sig & 0x7fffffff);
	seq_put_decimal_ull(m, " ", wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->death_signal);
	seq_put_decimal_ll(m, " ", task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0); // block-I/O delay
	seq_put_decimal_ull(m, " ", 0); // guest time
	seq_put_decimal_ll(m, " ", 0);  // children's guest time
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->data_start);
		seq_put_decimal_ull(m, " ", mm->data_end);
		seq_put_decimal_ull(m, " ", mm->brk_start);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, " ", permitted ? exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}
} // namespace

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, false);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, true);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		seq_puts(m, "0 0 0 0 0 0 0\n");
		return 0;
	}
	unsigned long shared, text, data, resident;
	const unsigned long size = task_statm(mm, &shared, &text, &data, &resident);
	mmput(mm);
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);

	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');

	// Umask and the descriptor table's size, under the task's lock.
	int umask = -1;
	unsigned int max_fds = 0;
	unsigned long flags = proc_task_lock(task);
	if (task->fs)
		umask = task->fs->umask;
	if (task->files)
		max_fds = READ_ONCE(files_fdtable(task->files)->max_fds);
	proc_task_unlock(task, flags);
	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);

	const struct cred *cred = get_task_cred(task);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(task));
	seq_put_decimal_ull(m, "\nTgid:\t", static_cast<unsigned long long>(__task_pid_nr_ns(task, PID_TGROUP, ns)));
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", static_cast<unsigned long long>(pid_nr_ns(pid, ns)));
	seq_put_decimal_ull(m, "\nPPid:\t", static_cast<unsigned long long>(parent_tgid(task, ns)));
	seq_put_decimal_ull(m, "\nTracerPid:\t", 0);
	seq_put_decimal_ull(m, "\nUid:\t", cred->uid.val);
	seq_put_decimal_ull(m, "\t", cred->euid.val);
	seq_put_decimal_ull(m, "\t", cred->suid.val);
	seq_put_decimal_ull(m, "\t", cred->fsuid.val);
	seq_put_decimal_ull(m, "\nGid:\t", cred->gid.val);
	seq_put_decimal_ull(m, "\t", cred->egid.val);
	seq_put_decimal_ull(m, "\t", cred->sgid.val);
	seq_put_decimal_ull(m, "\t", cred->fsgid.val);
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
	seq_puts(m, "\nGroups:\t");
	seq_putc(m, ' ');
	// The pid in each namespace from the mount's level down to the pid's
	// own (one level so far).
	const struct {
		const char *key;
		enum pid_type type;
	} ns_lines[] = {{"\nNStgid:", PID_TGROUP}, {"\nNSpid:", PID_THREAD}, {"\nNSpgid:", PID_PGROUP},
			{"\nNSsid:", PID_SESSION}};
	for (const auto &l : ns_lines) {
		seq_puts(m, l.key);
		seq_put_decimal_ull(m, "\t", static_cast<unsigned long long>(__task_pid_nr_ns(task, l.type, ns)));
	}
	seq_putc(m, '\n');
	seq_printf(m, "Kthread:\t%c\n", (task->flags & PF_KTHREAD) ? '1' : '0');

	if (mm) {
		task_mem(m, mm);
		seq_puts(m, "CoreDumping:\t0\n");
		seq_printf(m, "THP_enabled:\t%d\n", 0);
		seq_printf(m, "untag_mask:\t%#lx\n", ~0UL);
		mmput(mm);
	}

	int num_threads = 0;
	sigset_t pending = {0}, shpending = {0}, blocked = {0}, ignored = {0}, caught = {0};
	unsigned long qlim = 0;
	struct sighand_table *sh = lock_task_sighand(task, &flags);
	if (sh) {
		pending = task->private_pending.signal;
		shpending = task->group->group_pending.signal;
		blocked.sig = task->blocked_mask;
		collect_sigign_sigcatch(task, &ignored, &caught);
		num_threads = get_nr_threads(task);
		qlim = task->group->rlimits[RLIMIT_SIGPENDING].rlim_cur;
		_raw_spin_unlock_irqrestore(&sh->lock, flags);
	}
	seq_put_decimal_ull(m, "Threads:\t", static_cast<unsigned long long>(num_threads));
	seq_put_decimal_ull(m, "\nSigQ:\t", 0);
	seq_put_decimal_ull(m, "/", qlim);
	render_sigset_t(m, "\nSigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);

	render_cap_t(m, "CapInh:\t", cred->caps_inheritable);
	render_cap_t(m, "CapPrm:\t", cred->caps_permitted);
	render_cap_t(m, "CapEff:\t", cred->caps_effective);
	render_cap_t(m, "CapBnd:\t", cred->caps_bounding);
	render_cap_t(m, "CapAmb:\t", cred->caps_ambient);
	put_cred(cred);

	seq_put_decimal_ull(m, "NoNewPrivs:\t", 0);
	// The speculation-control states are not reported per task yet.
	seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
	seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported\n");

	seq_printf(m, "Cpus_allowed:\t%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(task->cpus_ptr));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(task->cpus_ptr));
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
	seq_putc(m, '\n');
	return 0;
}

namespace {
struct limit_names {
	const char *name;
	const char *unit;
};

const struct limit_names lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};
} // namespace

int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	struct sighand_table *sh = lock_task_sighand(task, &flags);
	if (!sh)
		return 0;
	memcpy(rlim, task->group->rlimits, sizeof(rlim));
	_raw_spin_unlock_irqrestore(&sh->lock, flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	// No wait channel is recorded for sleeping tasks yet.
	seq_putc(m, '0');
	return 0;
}

// personality: the execution-domain word, for callers that may trace the
// process.
int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS))
		return -EPERM;
	seq_printf(m, "%08x\n", READ_ONCE(task->personality));
	return 0;
}

// oom_score: the badness scaled to 0..2000 of the memory, two thirds of it
// shown (so an adjustment of 1000 reads about 1333); 0 for processes that
// may not be chosen.
int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	const long totalpages = static_cast<long>(totalram_pages()); // no swap space is kept
	long points = 0;
	const int badness = oom_badness(task, static_cast<unsigned long>(totalpages));
	if (badness != INT_MIN && totalpages > 0)
		points = (1000 + static_cast<long>(badness) * 1000 / totalpages) * 2 / 3;
	if (points < 0)
		points = 0;
	seq_printf(m, "%lu\n", static_cast<unsigned long>(points));
	return 0;
}

int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	seq_printf(m, "%llu %llu %lu\n", static_cast<unsigned long long>(task->se.sum_exec_runtime),
		   static_cast<unsigned long long>(task->sched_info.run_delay), task->sched_info.pcount);
	return 0;
}

namespace {
// comm: the name, readable and (for one's own threads) writable.
ssize_t comm_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	struct inode *inode = file_inode(file);
	char buffer[16] = {};
	const size_t n = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, n))
		return -EFAULT;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	int ret = 0;
	if (p->group == current->group)
		__set_task_comm(p, buffer, false);
	else
		ret = -EINVAL;
	put_task_struct(p);
	return ret ? ret : static_cast<ssize_t>(count);
}

int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_task_name(m, p, false);
	seq_putc(m, '\n');
	put_task_struct(p);
	return 0;
}

int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

// cmdline: the argument area, or the rewritten title.
ssize_t get_mm_cmdline(struct mm_struct *mm, char __user *buf, size_t count, s64 *ppos)
{
	if (!mm->env_end)
		return 0;
	spin_lock(&mm->arg_lock);
	unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
	const unsigned long env_start = mm->env_start, env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	if (arg_start >= arg_end)
		return 0;
	// Exactly the argument area: the environment beside it is not shown
	// (it is readable only by the owner, through environ).
	unsigned long len = arg_end - arg_start;
	(void)env_start;
	(void)env_end;
	const unsigned long pos = static_cast<unsigned long>(*ppos);
	char c;
	// A process that wrote over the end of its arguments set a title:
	// show the first page, up to the first zero byte.
	if (access_remote_vm(mm, arg_end - 1, &c, 1, 0x80) == 1 && c) {
		len = PAGE_SIZE;
		if (pos >= len)
			return 0;
	}
	const bool title = len == PAGE_SIZE && c;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	unsigned long p = arg_start + pos;
	while (count) {
		size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
		const int got = access_remote_vm(mm, p, page, static_cast<int>(size), 0x80);
		if (got <= 0)
			break;
		size = static_cast<size_t>(got);
		if (title) {
			const char *z = static_cast<const char *>(memchr(page, 0, size));
			if (z)
				size = static_cast<size_t>(z - page) + 1;
		}
		if (copy_to_user(buf, page, size)) {
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += static_cast<ssize_t>(size);
		buf += size;
		p += size;
		count -= size;
		if (title && memchr(page, 0, size))
			break;
	}
	kfree(page);
	if (copied > 0)
		*ppos += copied;
	return copied;
}

ssize_t proc_pid_cmdline_read(struct file *file, char __user *buf, size_t count, s64 *pos)
{
	struct task_struct *tsk = get_proc_task(file_inode(file));
	if (!tsk)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(tsk);
	put_task_struct(tsk);
	if (!mm)
		return 0;
	const ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
	mmput(mm);
	return ret;
}
// The address space of the file's process for a caller allowed the access
// mode (judged by its file-system credentials): -ESRCH without a task or
// an address space, else the check's error. The file keeps the structure,
// not its users.
int proc_mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FS_CREDS);
	put_task_struct(task);
	if (IS_ERR(mm))
		return static_cast<int>(PTR_ERR(mm));
	mmgrab(mm);
	mmput(mm);
	file->private_data = mm;
	return 0;
}

// environ and auxv: for callers that may read the process.
int environ_open(struct inode *inode, struct file *file)
{
	return proc_mem_open(inode, file, PTRACE_MODE_READ_ACCESS);
}

// mem: the address space itself, read and written at the file position,
// for callers that may attach to the process.
int mem_open(struct inode *inode, struct file *file)
{
	return proc_mem_open(inode, file, PTRACE_MODE_ATTACH_ACCESS);
}

// When a mem write may go where the mapping does not allow writing
// (proc_mem.force_override=always|ptrace|never).
enum { PROC_MEM_FORCE_ALWAYS, PROC_MEM_FORCE_PTRACE, PROC_MEM_FORCE_NEVER };
int proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

int __init early_proc_mem_force_override(char *buf)
{
	if (!buf)
		return -EINVAL;
	if (!strcmp(buf, "always"))
		proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;
	else if (!strcmp(buf, "ptrace"))
		proc_mem_force_override = PROC_MEM_FORCE_PTRACE;
	else if (!strcmp(buf, "never"))
		proc_mem_force_override = PROC_MEM_FORCE_NEVER;
	return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

// Whether the access is forced: with "ptrace" only for the tracer of the
// process while the address space is still the process's.
bool proc_mem_foll_force(struct file *file, struct mm_struct *mm)
{
	switch (proc_mem_force_override) {
	case PROC_MEM_FORCE_NEVER:
		return false;
	case PROC_MEM_FORCE_PTRACE: {
		struct task_struct *task = get_proc_task(file_inode(file));
		bool ptrace_active = false;
		if (task) {
			read_lock(&tasklist_lock);
			ptrace_active = task->trace_flags && task->report_parent == current && task->mm == mm;
			read_unlock(&tasklist_lock);
			put_task_struct(task);
		}
		return ptrace_active;
	}
	default:
		return true;
	}
}

ssize_t mem_rw(struct file *file, char __user *buf, size_t count, s64 *ppos, bool write)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	if (!atomic_inc_not_zero(&mm->user_count))
		goto free;
	{
		unsigned long addr = static_cast<unsigned long>(*ppos);
		unsigned int flags = write ? FOLL_WRITE : 0;
		if (proc_mem_foll_force(file, mm))
			flags |= FOLL_FORCE;
		while (count > 0) {
			const size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (write && copy_from_user(page, buf, this_len)) {
				copied = -EFAULT;
				break;
			}
			const int done = access_remote_vm(mm, addr, page, static_cast<int>(this_len), flags);
			if (!done) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, static_cast<size_t>(done))) {
				copied = -EFAULT;
				break;
			}
			buf += done;
			addr += static_cast<unsigned long>(done);
			copied += done;
			count -= static_cast<size_t>(done);
		}
		*ppos = static_cast<s64>(addr);
	}
	mmput(mm);
free:
	kfree(page);
	return copied;
}

ssize_t mem_read(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	return mem_rw(file, buf, count, ppos, false);
}

ssize_t mem_write(struct file *file, const char __user *buf, size_t count, s64 *ppos)
{
	return mem_rw(file, const_cast<char __user *>(buf), count, ppos, true);
}

// Any position is valid: whence 0 sets it, 1 moves it.
s64 mem_lseek(struct file *file, s64 offset, int orig)
{
	switch (orig) {
	case 0:
		file->f_pos = offset;
		break;
	case 1:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

ssize_t environ_read(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm || !mm->env_end)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	if (!atomic_inc_not_zero(&mm->user_count))
		goto free;
	{
		spin_lock(&mm->arg_lock);
		const unsigned long env_start = mm->env_start, env_end = mm->env_end;
		spin_unlock(&mm->arg_lock);
		unsigned long src = static_cast<unsigned long>(*ppos);
		while (count > 0) {
			if (src >= env_end - env_start)
				break;
			size_t this_len = env_end - (env_start + src);
			if (this_len > PAGE_SIZE)
				this_len = PAGE_SIZE;
			if (this_len > count)
				this_len = count;
			const int retval = access_remote_vm(mm, env_start + src, page, static_cast<int>(this_len), 0x80);
			if (retval <= 0) {
				ret = retval;
				break;
			}
			if (copy_to_user(buf, page, static_cast<size_t>(retval))) {
				ret = -EFAULT;
				break;
			}
			ret += retval;
			src += static_cast<unsigned long>(retval);
			buf += retval;
			count -= static_cast<size_t>(retval);
		}
		*ppos = static_cast<s64>(src);
	}
	mmput(mm);
free:
	kfree(page);
	return ret;
}

// auxv: the auxiliary vector exec left, up to and with its ending pair,
// opened as environ is. An iterator read, so the kernel's own reads work too.
ssize_t auxv_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(iocb->ki_filp->private_data);
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	do {
		nwords += 2;
	} while (nwords < MM_SAVED_AUXV_WORDS && mm->saved_auxv[nwords - 2] != 0);
	const size_t size = nwords * sizeof(mm->saved_auxv[0]);
	if (iocb->ki_pos < 0)
		return -EINVAL;
	const size_t pos = static_cast<size_t>(iocb->ki_pos);
	if (pos >= size)
		return 0;
	size_t want = size - pos;
	if (want > iov_iter_count(to))
		want = iov_iter_count(to);
	if (!want)
		return 0;
	const size_t n = _copy_to_iter(reinterpret_cast<const char *>(mm->saved_auxv) + pos, want, to);
	if (!n)
		return -EFAULT;
	iocb->ki_pos += static_cast<s64>(n);
	return static_cast<ssize_t>(n);
}

int mem_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

// oom_score_adj and the legacy oom_adj: the process's adjustment.
constexpr int OOM_SCORE_ADJ_MIN = -1000, OOM_SCORE_ADJ_MAX = 1000;
constexpr int OOM_ADJUST_MIN = -17, OOM_DISABLE = -17, OOM_ADJUST_MAX = 15;
DEFINE_MUTEX(oom_adj_mutex);

ssize_t read_number(struct file *file, char __user *buf, size_t count, s64 *ppos, bool legacy)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	int value = task->group->oom_score_adj;
	put_task_struct(task);
	if (legacy) {
		if (value == OOM_SCORE_ADJ_MAX)
			value = OOM_ADJUST_MAX;
		else
			value = value * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
		if (value > OOM_ADJUST_MAX)
			value = OOM_ADJUST_MAX;
	}
	char buffer[13];
	const int len = snprintf(buffer, sizeof(buffer), "%d\n", value);
	return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

int set_oom_adj(struct task_struct *task, int oom_adj, bool legacy)
{
	mutex_lock(&oom_adj_mutex);
	int err = 0;
	struct thread_group_struct *group = task->group;
	if (legacy) {
		if (oom_adj < group->oom_score_adj && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		else
			pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				     current->comm, task_pid_vnr(current), task_pid_vnr(task), task_pid_vnr(task));
	} else if (oom_adj < group->oom_score_adj_floor && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
	}
	if (!err) {
		group->oom_score_adj = static_cast<short>(oom_adj);
		if (!legacy && capable(CAP_SYS_RESOURCE))
			group->oom_score_adj_floor = static_cast<short>(oom_adj);
	}
	mutex_unlock(&oom_adj_mutex);
	return err;
}

ssize_t write_number(struct file *file, const char __user *buf, size_t count, bool legacy)
{
	char buffer[13] = {};
	const size_t n = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, n))
		return -EFAULT;
	int value;
	const int err = kstrtoint(strim(buffer), 0, &value);
	if (err)
		return err;
	if (legacy ? (value < OOM_ADJUST_MIN || value > OOM_ADJUST_MAX)
		   : (value < OOM_SCORE_ADJ_MIN || value > OOM_SCORE_ADJ_MAX))
		return -EINVAL;
	// The legacy scale: 15 is the top, the rest scales by 1000/17.
	if (legacy)
		value = value == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : value * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	const int ret = set_oom_adj(task, value, legacy);
	put_task_struct(task);
	return ret < 0 ? ret : static_cast<ssize_t>(n);
}

ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	return read_number(file, buf, count, ppos, true);
}
ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	return write_number(file, buf, count, true);
}
ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, s64 *ppos)
{
	return read_number(file, buf, count, ppos, false);
}
ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, s64 *)
{
	return write_number(file, buf, count, false);
}
} // namespace

const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

const struct file_operations proc_mem_operations = {
	.fop_flags = FOPF_NEGATIVE_POS,
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek,
	.read_iter = auxv_read_iter,
	.open = environ_open,
	.release = mem_release,
};

const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.write = comm_write,
	.read_iter = seq_read_iter,
	.open = comm_open,
	.release = single_release,
};

const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read = proc_pid_cmdline_read,
};
