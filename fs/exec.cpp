// Program execution: execve, execveat and the kernel's own exec. An exec
// request opens the program, builds a new address space with a temporary
// stack holding the argument and environment strings, and offers itself to
// the registered formats; the one that accepts the file commits the exec
// (begin_new_exec, the point of no return) and starts the new program.
#include <kavro/ptrace.h>
#include <kavro/binfmts.h>
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs_struct.h>
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/posix_timers.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sprintf.h>
#include <kavro/uio.h>
#include <kavro/kthread.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <kavro/coredump.h>
#include <kavro/nsproxy.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/tlbflush.h>

int suid_dumpable;

namespace {
const struct ctl_table exec_sysctls[] = {
	{"suid_dumpable", &suid_dumpable, sizeof(int), 0644, proc_dointvec_minmax_coredump, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
};

int __init init_exec_sysctls()
{
	__register_sysctl_init("fs", exec_sysctls, "exec_sysctls", ARRAY_SIZE(exec_sysctls));
	return 0;
}
fs_initcall(init_exec_sysctls);

DEFINE_RWLOCK(binfmt_lock);
LIST_HEAD(formats);

constexpr unsigned long STACK_TOP = TASK_SIZE;
constexpr unsigned long EXEC_STACK_FLAGS_INCOMPLETE = VM_SEQ_READ | VM_RAND_READ;
constexpr unsigned long VM_STACK_BASE_FLAGS = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
					      VM_GROWSDOWN | VM_ACCOUNT;
constexpr unsigned int PERS_READ_IMPLIES_EXEC = 0x400000;
constexpr unsigned int PERS_CLEARED_BY_SETID = 0x740000;
constexpr int SIGCHLD_NR = 17;
// Restart the call unless a handler runs.
constexpr int ERESTART_NOHAND = 514;

inline bool is_err_addr(unsigned long v) { return v >= static_cast<unsigned long>(-4095L); }

// ---- The address space of the request and its argument pages ----

// The page of the new address space at pos, referenced; grows the stack
// mapping down to pos when writing below it.
struct page *get_arg_page(struct bprm *bprm, unsigned long pos, bool write)
{
	struct mm_struct *mm = bprm->new_mm;
	if (write && pos < bprm->stack_vma->start_addr) {
		mmap_write_lock(mm);
		const int ret = expand_downwards(bprm->stack_vma, pos);
		if (ret < 0) {
			mmap_write_unlock(mm);
			return nullptr;
		}
		mmap_write_downgrade(mm);
	} else {
		mmap_read_lock(mm);
	}
	struct page *page = nullptr;
	const long got = get_user_pages_remote(mm, pos, 1, write ? FOLL_WRITE : 0, &page, nullptr);
	mmap_read_unlock(mm);
	if (got <= 0)
		return nullptr;
	if (write) {
		// The stack so far counts against the caller's address space, so
		// that a huge argument set is seen before the exec commits.
		const unsigned long size = bprm->stack_vma->end_addr - bprm->stack_vma->start_addr;
		const unsigned long pages = size >> PAGE_SHIFT;
		if (current->mm && pages != bprm->stack_pages)
			add_mm_counter(current->mm, MM_ANONPAGES, static_cast<long>(pages - bprm->stack_pages));
		bprm->stack_pages = pages;
	}
	return page;
}

void take_back_arg_charge(struct bprm *bprm)
{
	if (current->mm && bprm->stack_pages)
		add_mm_counter(current->mm, MM_ANONPAGES, -static_cast<long>(bprm->stack_pages));
	bprm->stack_pages = 0;
}

int bprm_mm_init(struct bprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	bprm->new_mm = mm;
	{
		struct task_struct *leader = current->group_head ? current->group_head : current;
		const unsigned long flags = _raw_spin_lock_irqsave(&leader->attach_lock);
		bprm->stack_limit = current->group->rlimits[RLIMIT_STACK];
		_raw_spin_unlock_irqrestore(&leader->attach_lock, flags);
	}
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;
	if (mmap_write_lock_killable(mm)) {
		vm_area_free(vma);
		return -EINTR;
	}
	vma->ops = nullptr;
	vma->end_addr = STACK_TOP;
	vma->start_addr = STACK_TOP - PAGE_SIZE;
	vma->vm_flags = VM_STACK_BASE_FLAGS | EXEC_STACK_FLAGS_INCOMPLETE;
	if (current_personality() & PERS_READ_IMPLIES_EXEC)
		vma->vm_flags |= VM_EXEC;
	vma_set_page_prot(vma);
	const int err = insert_vm_struct(mm, vma);
	if (err) {
		mmap_write_unlock(mm);
		vm_area_free(vma);
		return err;
	}
	bprm->stack_vma = vma;
	mm->stack_pages = mm->total_pages = 1;
	mmap_write_unlock(mm);
	bprm->string_top = vma->end_addr - sizeof(void *);
	return 0;
}

// ---- Opening the program ----

struct file *do_open_execat(int fd, struct pathname_buffer *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_FD_ITSELF))
		return ERR_PTR<struct file>(-EINVAL);
	struct open_request op = {};
	op.open_flag = O_BIGOFFSET | O_EXEC_OPEN;
	op.acc_mode = ACC_EXEC;
	op.intent = WF_OPEN;
	op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WF_FOLLOW;
	if (flags & AT_FD_ITSELF)
		op.lookup_flags |= WF_EMPTY;
	struct file *file = do_filp_open(fd, name, &op);
	if (IS_ERR(file))
		return file;
	int err = -EACCES;
	// Only regular files on mounts that allow execution run.
	if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || path_noexec(&file->f_path))
		goto exit;
	err = exe_file_deny_write(file);
	if (err)
		goto exit;
	return file;
exit:
	fput(file);
	return ERR_PTR<struct file>(err);
}

void drop_exec_file(struct file *file)
{
	exe_file_allow_write(file);
	fput(file);
}

void free_bprm(struct bprm *bprm)
{
	if (bprm->new_mm) {
		take_back_arg_charge(bprm);
		mmput(bprm->new_mm);
	}
	if (bprm->new_cred) {
		struct fs_struct *fs = current->fs;
		if (fs) {
			spin_lock(&fs->lock);
			fs->in_exec = 0;
			spin_unlock(&fs->lock);
		}
		mutex_unlock(&current->group->cred_guard_mutex);
		abort_creds(bprm->new_cred);
	}
	if (bprm->exec_file)
		drop_exec_file(bprm->exec_file);
	if (bprm->passed_file)
		fput(bprm->passed_file);
	if (bprm->interp_name != bprm->display_name)
		kfree(const_cast<char *>(bprm->interp_name));
	kfree(bprm->fd_path);
	kfree(bprm);
}

struct bprm *alloc_bprm(int fd, struct pathname_buffer *filename, int flags)
{
	struct file *file = do_open_execat(fd, filename, flags);
	if (IS_ERR(file))
		return ERR_PTR<struct bprm>(PTR_ERR(file));
	auto *bprm = static_cast<struct bprm *>(kzalloc(sizeof(struct bprm), GFP_KERNEL));
	if (!bprm) {
		drop_exec_file(file);
		return ERR_PTR<struct bprm>(-ENOMEM);
	}
	bprm->exec_file = file;
	int retval = -ENOMEM;
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->display_name = filename->name;
	} else {
		if (filename->name[0] == '\0') {
			bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			bprm->name_from_dentry = 1;
		} else {
			bprm->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		}
		if (!bprm->fd_path)
			goto out_free;
		// The made-up name leads to a descriptor that the exec closes.
		if (get_close_on_exec(static_cast<unsigned int>(fd)))
			bprm->exec_flags |= EXEC_PATH_INACCESSIBLE;
		bprm->display_name = bprm->fd_path;
	}
	bprm->interp_name = bprm->display_name;
	retval = bprm_mm_init(bprm);
	if (!retval)
		return bprm;
out_free:
	free_bprm(bprm);
	return ERR_PTR<struct bprm>(retval);
}

// ---- The strings ----

// A user pointer array of argv or envp, or kernel arrays for kernel_execve.
struct user_arg_ptr {
	bool is_kernel;
	const char __user *const __user *user;
	const char *const *kern;
};

const char __user *get_user_arg_ptr(struct user_arg_ptr argv, int nr)
{
	if (argv.is_kernel)
		return reinterpret_cast<const char __user *>(argv.kern[nr]);
	unsigned long p;
	if (get_user(p, reinterpret_cast<const unsigned long __user *>(argv.user + nr)))
		return ERR_PTR<const char>(-EFAULT);
	if (is_err_addr(p))
		return ERR_PTR<const char>(-EFAULT);
	return reinterpret_cast<const char __user *>(p);
}

int count_strings(struct user_arg_ptr argv)
{
	int i = 0;
	if (argv.is_kernel ? !argv.kern : !argv.user)
		return 0;
	for (;;) {
		const char __user *p = get_user_arg_ptr(argv, i);
		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= 0x7fffffff)
			return -E2BIG;
		++i;
		if (__fatal_signal_pending(current))
			return -ERESTART_NOHAND;
		cond_resched();
	}
	return i;
}

int bprm_stack_limits(struct bprm *bprm)
{
	unsigned long limit = bprm->stack_limit.rlim_cur / 4;
	if (limit > 0x600000)
		limit = 0x600000;
	if (limit < 0x20000)
		limit = 0x20000;
	if (bprm->arg_count < 0 || bprm->env_count < 0)
		return -E2BIG;
	const u64 strings = static_cast<u64>(bprm->arg_count > 1 ? bprm->arg_count : 1) + bprm->env_count;
	if (strings >= (1ull << 30))
		return -E2BIG;
	const unsigned long ptr_size = static_cast<unsigned long>(strings) * sizeof(void *);
	if (ptr_size >= limit)
		return -E2BIG;
	limit -= ptr_size;
	if (limit > bprm->string_top)
		return -E2BIG;
	bprm->arg_floor = bprm->string_top - limit;
	return 0;
}

// Copies len bytes from the kernel or user buffer src, which end at
// string_top + len, backwards into the new address space's pages.
int copy_bytes_down(struct bprm *bprm, const char *src, unsigned long len, bool from_user)
{
	unsigned long pos = bprm->string_top + len;
	struct page *page = nullptr;
	char *kaddr = nullptr;
	unsigned long kpos = 0;
	int ret = 0;
	while (len > 0) {
		unsigned long offset = pos % PAGE_SIZE;
		if (offset == 0)
			offset = PAGE_SIZE;
		const unsigned long bytes = len < offset ? len : offset;
		offset -= bytes;
		pos -= bytes;
		len -= bytes;
		if (__fatal_signal_pending(current)) {
			ret = -ERESTART_NOHAND;
			break;
		}
		cond_resched();
		if (!page || kpos != (pos & PAGE_MASK)) {
			if (page) {
				kunmap_local_page(kaddr);
				put_page(page);
			}
			page = get_arg_page(bprm, pos, true);
			if (!page) {
				kaddr = nullptr;
				ret = -E2BIG;
				break;
			}
			kaddr = static_cast<char *>(kmap_local_page(page));
			kpos = pos & PAGE_MASK;
		}
		if (from_user) {
			if (copy_from_user(kaddr + offset, reinterpret_cast<const char __user *>(src + len), bytes)) {
				ret = -EFAULT;
				break;
			}
		} else {
			memcpy(kaddr + offset, src + len, bytes);
		}
	}
	if (page) {
		kunmap_local_page(kaddr);
		put_page(page);
	}
	return ret;
}

int copy_strings(int argc, struct user_arg_ptr argv, struct bprm *bprm)
{
	while (argc-- > 0) {
		const char __user *str = get_user_arg_ptr(argv, argc);
		if (IS_ERR(str) || !str)
			return -EFAULT;
		const long len = strnlen_user(str, static_cast<long>(MAX_ARG_STRLEN));
		if (!len)
			return -EFAULT;
		if (len > static_cast<long>(MAX_ARG_STRLEN))
			return -E2BIG;
		if (bprm->string_top - bprm->arg_floor < static_cast<unsigned long>(len))
			return -E2BIG;
		bprm->string_top -= static_cast<unsigned long>(len);
		const int ret = copy_bytes_down(bprm, reinterpret_cast<const char *>(str), static_cast<unsigned long>(len),
						true);
		if (ret)
			return ret;
	}
	return 0;
}

int copy_strings_kernel(int argc, const char *const *argv, struct bprm *bprm)
{
	while (argc-- > 0) {
		const int ret = copy_string_kernel(argv[argc], bprm);
		if (ret < 0)
			return ret;
		if (__fatal_signal_pending(current))
			return -ERESTART_NOHAND;
		cond_resched();
	}
	return 0;
}

// ---- Running the request ----

void unsafe_checks(struct bprm *bprm)
{
	struct task_struct *p = current;
	if (task_ptrace_flags(p))
		bprm->unsafe_bits |= UNSAFE_TRACED;
	if ((__atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1)
		bprm->unsafe_bits |= UNSAFE_NO_NEW_PRIVS;
	struct fs_struct *fs = p->fs;
	if (!fs)
		return;
	int n_fs = 1;
	spin_lock(&fs->lock);
	read_lock(&tasklist_lock);
	struct task_struct *t;
	list_for_each_entry(t, &p->group->thread_list, group_link)
		if (t != p && t->fs == fs)
			n_fs++;
	read_unlock(&tasklist_lock);
	if (fs->users > n_fs)
		bprm->unsafe_bits |= UNSAFE_SHARED_FS;
	else
		fs->in_exec = 1;
	spin_unlock(&fs->lock);
}

int search_binary_handler(struct bprm *bprm)
{
	int retval = -ENOENT;
	read_lock(&binfmt_lock);
	struct binfmt *fmt;
	list_for_each_entry(fmt, &formats, format_link) {
		read_unlock(&binfmt_lock);
		retval = fmt->load_program(bprm);
		read_lock(&binfmt_lock);
		if (bprm->no_return || retval != -ENOEXEC) {
			read_unlock(&binfmt_lock);
			return retval;
		}
	}
	read_unlock(&binfmt_lock);
	// No module loader exists to ask for another format.
	return retval;
}

int exec_binprm(struct bprm *bprm)
{
	// The tracer learns the thread's pid from before the exec.
	const int old_vpid = task_pid_vnr(current);
	for (int depth = 0;; depth++) {
		if (depth >= EXEC_MAX_SEARCHES)
			return -ELOOP;
		memset(bprm->header, 0, sizeof(bprm->header));
		s64 pos = 0;
		const ssize_t got = kernel_read(bprm->exec_file, bprm->header, BINPRM_BUF_SIZE, &pos);
		if (got < 0)
			return static_cast<int>(got);
		const int ret = search_binary_handler(bprm);
		if (ret < 0)
			return ret;
		if (!bprm->next_file) {
			ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
			return 0;
		}
		struct file *exec = bprm->exec_file;
		bprm->exec_file = bprm->next_file;
		bprm->next_file = nullptr;
		exe_file_allow_write(exec);
		if (bprm->pass_fd) {
			if (bprm->passed_file) {
				fput(exec);
				return -ENOEXEC;
			}
			bprm->passed_file = exec;
		} else {
			fput(exec);
		}
	}
}

int bprm_execve(struct bprm *bprm)
{
	if (mutex_lock_interruptible(&current->group->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->new_cred = prepare_exec_creds();
	if (!bprm->new_cred) {
		mutex_unlock(&current->group->cred_guard_mutex);
		return -ENOMEM;
	}
	unsafe_checks(bprm);
	return exec_binprm(bprm);
}

int do_execveat(int fd, struct pathname_buffer *filename, struct user_arg_ptr argv, struct user_arg_ptr envp,
		int flags)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    is_rlimit_overlimit(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC, task_rlimit(current, RLIMIT_NPROC))) {
		putname(filename);
		return -EAGAIN;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;
	struct bprm *bprm = alloc_bprm(fd, filename, flags);
	bool killed = false;
	int retval;
	if (IS_ERR(bprm)) {
		retval = static_cast<int>(PTR_ERR(bprm));
		goto out_name;
	}
	retval = count_strings(argv);
	if (retval < 0)
		goto out_free;
	bprm->arg_count = retval;
	if (!retval) {
		if (argv.is_kernel) {
			retval = -EINVAL;
			goto out_free;
		}
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm,
			     bprm->display_name);
	}
	retval = count_strings(envp);
	if (retval < 0)
		goto out_free;
	bprm->env_count = retval;
	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_string_kernel(bprm->display_name, bprm);
	if (retval < 0)
		goto out_free;
	bprm->execfn_addr = bprm->string_top;
	if (envp.is_kernel)
		retval = copy_strings_kernel(bprm->env_count, envp.kern, bprm);
	else
		retval = copy_strings(bprm->env_count, envp, bprm);
	if (retval < 0)
		goto out_free;
	if (argv.is_kernel)
		retval = copy_strings_kernel(bprm->arg_count, argv.kern, bprm);
	else
		retval = copy_strings(bprm->arg_count, argv, bprm);
	if (retval < 0)
		goto out_free;
	if (bprm->arg_count == 0) {
		retval = copy_string_kernel("", bprm);
		if (retval < 0)
			goto out_free;
		bprm->arg_count = 1;
	}
	retval = bprm_execve(bprm);
	// Past the point of no return the old program is gone: the task dies.
	killed = retval < 0 && bprm->no_return;
out_free:
	free_bprm(bprm);
out_name:
	putname(filename);
	if (killed && !__fatal_signal_pending(current))
		force_fatal_sig(SIGSEGV);
	return retval;
}

// ---- Becoming the new program ----

// Puts entry into a list where old is; readers under RCU that stand on
// old still find their way on.
void put_in_place_of(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	__atomic_store_n(&entry->prev->next, entry, __ATOMIC_RELEASE);
	entry->next->prev = entry;
}

// The task that executes takes over the identity of the old leader, a
// zombie by now: the thread ids are exchanged, the process's ids, its place
// among all processes and among its parent's children pass to the task.
// Both hold the task-list lock for writing.
void take_over_leader(struct task_struct *tsk, struct task_struct *leader)
{
	tsk->start_time_ns = leader->start_time_ns;
	tsk->start_boottime_ns = leader->start_boottime_ns;
	// Thread ids: each task's own pid changes hands.
	__hlist_del(&tsk->pid_hooks[PID_THREAD]);
	__hlist_del(&leader->pid_hooks[PID_THREAD]);
	INIT_HLIST_NODE(&tsk->pid_hooks[PID_THREAD]);
	INIT_HLIST_NODE(&leader->pid_hooks[PID_THREAD]);
	struct pid *own = tsk->own_pid;
	tsk->own_pid = leader->own_pid;
	leader->own_pid = own;
	const int nr = tsk->pid;
	tsk->pid = leader->pid;
	leader->pid = nr;
	attach_pid(tsk, PID_THREAD);
	attach_pid(leader, PID_THREAD);
	// The process's, process group's and session's links.
	static const enum pid_type group_types[] = {PID_TGROUP, PID_PGROUP, PID_SESSION};
	for (enum pid_type type : group_types) {
		__hlist_del(&leader->pid_hooks[type]);
		INIT_HLIST_NODE(&leader->pid_hooks[type]);
		attach_pid(tsk, type);
	}
	put_in_place_of(&leader->all_tasks_link, &tsk->all_tasks_link);
	put_in_place_of(&leader->sibling_link, &tsk->sibling_link);
	INIT_LIST_HEAD(&leader->sibling_link);
	tsk->birth_parent = leader->birth_parent;
	tsk->report_parent = leader->report_parent;
	tsk->group_head = tsk;
	leader->group_head = tsk;
	if (tsk->group->signal_target == leader)
		tsk->group->signal_target = tsk;
	tsk->death_signal = SIGCHLD_NR;
	leader->death_signal = -1;
	leader->exit_state = EXIT_DEAD;
}

// Ends the other threads of the group (as the only thread, a task other
// than the leader takes over the leader's identity).
int de_thread(struct task_struct *tsk)
{
	struct thread_group_struct *sig = tsk->group;
	if (thread_group_empty(tsk) && thread_group_leader(tsk))
		goto no_thread_group;
	{
		struct sighand_table *sighand = tsk->handlers;
		_raw_spin_lock_irq(&sighand->lock);
		if ((sig->group_flags & GF_GROUP_EXIT) || sig->exec_waiter) {
			_raw_spin_unlock_irq(&sighand->lock);
			return -EAGAIN;
		}
		sig->exec_waiter = tsk;
		// Every other thread is released as it dies, except an old
		// leader, which stays a zombie until this task takes its place.
		sig->exec_notify_count = zap_other_threads(tsk);
		if (!thread_group_leader(tsk))
			sig->exec_notify_count--;
		while (sig->exec_notify_count) {
			__set_current_state(TASK_KILLABLE);
			_raw_spin_unlock_irq(&sighand->lock);
			schedule();
			if (__fatal_signal_pending(tsk))
				goto killed;
			_raw_spin_lock_irq(&sighand->lock);
		}
		_raw_spin_unlock_irq(&sighand->lock);
	}
	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_head;
		for (;;) {
			_raw_write_lock_irq(&tasklist_lock);
			// The leader's exit wakes this task once it is a zombie.
			sig->exec_notify_count = -1;
			if (leader->exit_state == EXIT_ZOMBIE)
				break;
			__set_current_state(TASK_KILLABLE);
			_raw_write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk))
				goto killed;
		}
		take_over_leader(tsk, leader);
		sig->exec_notify_count = 0;
		_raw_write_unlock_irq(&tasklist_lock);
		release_task(leader);
	}
	WRITE_ONCE(sig->exec_waiter, nullptr);
	sig->exec_notify_count = 0;
no_thread_group:
	tsk->death_signal = SIGCHLD_NR;
	return 0;
killed:
	__set_current_state(TASK_RUNNING);
	_raw_read_lock(&tasklist_lock);
	WRITE_ONCE(sig->exec_waiter, nullptr);
	sig->exec_notify_count = 0;
	_raw_read_unlock(&tasklist_lock);
	return -EAGAIN;
}

int exec_unshare_files()
{
	struct files_struct *old = current->files;
	if (old && atomic_read(&old->count) == 1)
		return 0;
	// A kernel thread becoming a process (the first one, user-mode helpers)
	// has used the first task's table: the program gets a copy of its own,
	// so that its descriptors are not every kernel thread's.
	struct files_struct *copy = dup_fd(old ? old : current_files(), nullptr);
	if (IS_ERR_OR_NULL(copy))
		return copy ? static_cast<int>(PTR_ERR(copy)) : -ENOMEM;
	const unsigned long flags = _raw_spin_lock_irqsave(&current->attach_lock);
	current->files = copy;
	_raw_spin_unlock_irqrestore(&current->attach_lock, flags);
	if (old)
		put_files_struct(old);
	return 0;
}

// Installs the new address space: the task's own and the loaded one.
int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = tsk->mm;
	if (old_mm) {
		futex_exec_release(tsk);
		mm_release(tsk, old_mm);
	}
	int ret = down_write_killable(&tsk->group->exec_update_lock);
	if (ret)
		return ret;
	if (old_mm) {
		ret = mmap_read_lock_killable(old_mm);
		if (ret) {
			up_write(&tsk->group->exec_update_lock);
			return ret;
		}
	}
	struct mm_struct *active_mm;
	membarrier_exec_mmap(mm);
	{
		const unsigned long flags = _raw_spin_lock_irqsave(&tsk->attach_lock);
		active_mm = tsk->active_mm;
		tsk->active_mm = mm;
		tsk->mm = mm;
		// The new tables go in with interrupts off: the scheduler reads
		// mm and active_mm of a task it switches to or from.
		switch_mm_irqs_off(active_mm, mm, tsk);
		_raw_spin_unlock_irqrestore(&tsk->attach_lock, flags);
	}
	if (old_mm) {
		mmap_read_unlock(old_mm);
		update_peak_rss(old_mm);
		if (tsk->group->max_rss < old_mm->peak_rss)
			tsk->group->max_rss = old_mm->peak_rss;
		mmput(old_mm);
	} else if (active_mm) {
		// A kernel thread gives back the address space it borrowed.
		mmdrop(active_mm);
	}
	return 0;
}

void reset_signal_handlers(struct task_struct *t)
{
	const unsigned long flags = _raw_spin_lock_irqsave(&t->handlers->lock);
	for (auto &ka : t->handlers->actions) {
		if (ka.handler != SIG_IGN_HANDLER)
			ka.handler = SIG_DFL_HANDLER;
		ka.flags = 0;
		ka.restorer = 0;
		sigemptyset(&ka.mask);
	}
	_raw_spin_unlock_irqrestore(&t->handlers->lock, flags);
}

// Set-id bits of the program's file go into the new credentials.
void bprm_fill_uid(struct bprm *bprm, struct file *file)
{
	struct cred *new_cred = bprm->new_cred;
	new_cred->euid = current_cred()->uid;
	new_cred->egid = current_cred()->gid;
	if (file->f_path.mnt->mnt_flags & MNTF_NOSUID)
		return;
	if (bprm->unsafe_bits & UNSAFE_NO_NEW_PRIVS)
		return;
	struct inode *inode = file_inode(file);
	umode_t mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;
	inode_lock(inode);
	mode = inode->i_mode;
	const kuid_t uid = inode->i_uid;
	const kgid_t gid = inode->i_gid;
	const int err = inode_permission(mnt_idmap(file->f_path.mnt), inode, ACC_EXEC);
	inode_unlock(inode);
	if (err)
		return;
	if (mode & S_ISUID) {
		bprm->personality_clear |= PERS_CLEARED_BY_SETID;
		new_cred->euid = uid;
	}
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->personality_clear |= PERS_CLEARED_BY_SETID;
		new_cred->egid = gid;
	}
}

const char *last_component(const char *name)
{
	const char *tail = name;
	for (const char *p = name; *p; p++)
		if (*p == '/')
			tail = p + 1;
	return tail;
}
} // namespace

// ---- Interfaces ----

void __register_binfmt(struct binfmt *fmt, bool insert)
{
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->format_link, &formats);
	else
		list_add_tail(&fmt->format_link, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->format_link);
	write_unlock(&binfmt_lock);
}

void set_binfmt(struct binfmt *fmt) { current->mm->binfmt = fmt; }

bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNTF_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SBIF_NOEXEC);
}

struct file *open_exec(const char *name)
{
	struct pathname_buffer *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return ERR_PTR<struct file>(PTR_ERR(filename));
	struct file *f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

int read_exec_bytes(struct file *file, void *buf, size_t count, s64 pos)
{
	const ssize_t got = kernel_read(file, buf, count, &pos);
	if (got < 0)
		return static_cast<int>(got);
	return static_cast<size_t>(got) == count ? 0 : -EIO;
}

int bprm_change_interp(const char *interp, struct bprm *bprm)
{
	char *copy = kstrdup(interp, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (bprm->interp_name != bprm->display_name)
		kfree(const_cast<char *>(bprm->interp_name));
	bprm->interp_name = copy;
	return 0;
}

int copy_string_kernel(const char *arg, struct bprm *bprm)
{
	const unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	if (bprm->string_top - bprm->arg_floor < len)
		return -E2BIG;
	bprm->string_top -= len;
	const int ret = copy_bytes_down(bprm, arg, len, false);
	return ret == -EFAULT ? -E2BIG : ret;
}

int remove_arg_zero(struct bprm *bprm)
{
	if (!bprm->arg_count)
		return 0;
	unsigned long pos = bprm->string_top;
	for (;;) {
		struct page *page = get_arg_page(bprm, pos, false);
		if (!page)
			return -EFAULT;
		const char *kaddr = static_cast<const char *>(kmap_local_page(page));
		const unsigned long offset = pos & ~PAGE_MASK;
		bool found = false;
		unsigned long i = offset;
		for (; i < PAGE_SIZE; i++) {
			if (!kaddr[i]) {
				found = true;
				break;
			}
		}
		kunmap_local_page(kaddr);
		put_page(page);
		if (found) {
			pos += i - offset + 1;
			break;
		}
		pos += PAGE_SIZE - offset;
		if (pos >= STACK_TOP)
			return -EFAULT;
	}
	bprm->string_top = pos;
	bprm->arg_count--;
	return 0;
}

void would_dump(struct bprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);
	if (inode_permission(mnt_idmap(file->f_path.mnt), inode, ACC_READ) < 0)
		bprm->exec_flags |= EXEC_ENFORCE_NONDUMP;
}

void set_dumpable(struct mm_struct *mm, int mode)
{
	if (WARN_ON(static_cast<unsigned int>(mode) > DUMPABLE_ROOT))
		return;
	unsigned long old = READ_ONCE(mm->mm_flags), upd;
	do {
		upd = (old & ~3UL) | static_cast<unsigned long>(mode);
	} while (!__atomic_compare_exchange_n(&mm->mm_flags, &old, upd, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm) { return static_cast<int>(READ_ONCE(mm->mm_flags) & 3); }

int begin_new_exec(struct bprm *bprm)
{
	struct task_struct *me = current;
	struct file *cred_file = bprm->creds_from_passed ? bprm->passed_file : bprm->exec_file;
	bprm_fill_uid(bprm, cred_file);
	bool effective = false;
	int retval = cap_bprm_creds_from_file(bprm->new_cred, current_cred(), &effective);
	if (retval)
		return retval;
	const struct cred *old = current_cred();
	if (!uid_eq(bprm->new_cred->euid, old->uid) || !gid_eq(bprm->new_cred->egid, old->gid) ||
	    bprm->new_cred->caps_permitted & ~old->caps_permitted)
		bprm->secure_exec = 1;

	bprm->no_return = 1;

	retval = de_thread(me);
	if (retval)
		goto out;
	// The old program's CPU-time and POSIX timers go, with their queued
	// signals.
	posix_cpu_timers_exit(me);
	exit_itimers(me);
	flush_itimer_signals();
	if (me->fs) {
		spin_lock(&me->fs->lock);
		me->fs->in_exec = 0;
		spin_unlock(&me->fs->lock);
	}
	retval = exec_unshare_files();
	if (retval)
		goto out;
	// Likewise its root, working directory and umask become its own.
	if (!me->fs) {
		struct fs_struct *fs = copy_fs_struct(current_fs());
		if (!fs) {
			retval = -ENOMEM;
			goto out;
		}
		const unsigned long flags = _raw_spin_lock_irqsave(&me->attach_lock);
		me->fs = fs;
		_raw_spin_unlock_irqrestore(&me->attach_lock, flags);
	}
	do_close_on_exec(me->files ? me->files : current_files());

	bprm->new_mm->exec_file = get_file(bprm->exec_file);
	would_dump(bprm, bprm->exec_file);
	if (bprm->pass_fd && bprm->passed_file)
		would_dump(bprm, bprm->passed_file);

	take_back_arg_charge(bprm);
	retval = exec_mmap(bprm->new_mm);
	if (retval)
		goto out;
	bprm->new_mm = nullptr;

	retval = exec_task_namespaces();
	if (retval)
		goto out_unlock;
	retval = unshare_sighand(me);
	if (retval)
		goto out_unlock;

	me->flags &= ~(PF_FORKNOEXEC | PF_NOFREEZE | PF_RANDOMIZE | PF_NO_SETAFFINITY);
	flush_thread();
	me->personality &= ~bprm->personality_clear;
	if (bprm->secure_exec) {
		me->parent_death_signal = 0;
		struct task_struct *leader = me->group_head ? me->group_head : me;
		const unsigned long flags = _raw_spin_lock_irqsave(&leader->attach_lock);
		if (bprm->stack_limit.rlim_cur > 0x800000)
			bprm->stack_limit.rlim_cur = 0x800000;
		_raw_spin_unlock_irqrestore(&leader->attach_lock, flags);
	}
	// The alternate signal stack was the old program's.
	me->altstack_sp = 0;
	me->altstack_size = 0;
	if ((bprm->exec_flags & EXEC_ENFORCE_NONDUMP) || !uid_eq(old->uid, old->euid) || !gid_eq(old->gid, old->egid))
		set_dumpable(me->mm, suid_dumpable);
	else
		set_dumpable(me->mm, DUMPABLE_USER);

	if (bprm->name_from_dentry) {
		const struct qstr *n = &bprm->exec_file->f_path.dentry->d_name;
		char name[16];
		const size_t len = n->len < sizeof(name) - 1 ? n->len : sizeof(name) - 1;
		memcpy(name, n->name, len);
		name[len] = '\0';
		__set_task_comm(me, name, true);
	} else {
		__set_task_comm(me, last_component(bprm->display_name), true);
	}
	me->exec_id_self++;
	reset_signal_handlers(me);

	retval = set_cred_ucounts(bprm->new_cred);
	if (retval < 0)
		goto out_unlock;
	commit_creds(bprm->new_cred);
	bprm->new_cred = nullptr;

	if (bprm->pass_fd) {
		retval = get_unused_fd_flags(0);
		if (retval < 0)
			goto out_unlock;
		fd_install(static_cast<unsigned int>(retval), bprm->passed_file);
		bprm->passed_file = nullptr;
		bprm->exec_fd = retval;
	}
	return 0;

out_unlock:
	up_write(&me->group->exec_update_lock);
	if (!bprm->new_cred)
		mutex_unlock(&me->group->cred_guard_mutex);
out:
	return retval;
}

void setup_new_exec(struct bprm *bprm)
{
	struct task_struct *me = current;
	mm_pick_mmap_layout(me->mm, bprm->stack_limit.rlim_cur, me->flags & PF_RANDOMIZE, false);
	arch_setup_new_exec();
	up_write(&me->group->exec_update_lock);
	mutex_unlock(&me->group->cred_guard_mutex);
}

int setup_arg_pages(struct bprm *bprm, unsigned long stack_top, int exec_stack_mode)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->stack_vma;
	stack_top = arch_align_stack(stack_top);
	stack_top = (stack_top + PAGE_SIZE - 1) & PAGE_MASK;
	const unsigned long size = vma->end_addr - vma->start_addr;
	if (stack_top < mmap_min_addr || size >= stack_top - mmap_min_addr)
		return -ENOMEM;
	const unsigned long shift = vma->end_addr - stack_top;
	bprm->string_top -= shift;
	if (bprm->loader_addr)
		bprm->loader_addr -= shift;
	bprm->execfn_addr -= shift;
	mm->arg_start = bprm->string_top;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long flags = VM_STACK_BASE_FLAGS;
	if (exec_stack_mode == 2 || (exec_stack_mode == 0 && (current_personality() & PERS_READ_IMPLIES_EXEC)))
		flags |= VM_EXEC;
	flags |= mm->default_vm_flags | EXEC_STACK_FLAGS_INCOMPLETE;
	int ret;
	{
		MA_STATE(mas, &mm->vma_tree, vma->start_addr, vma->start_addr);
		struct vm_area_struct *prev = nullptr;
		ret = mprotect_fixup(&mas, vma, &prev, vma->start_addr, vma->end_addr, flags);
		if (ret)
			goto out_unlock;
		vma = prev ? prev : vma;
	}
	if (flags & VM_EXEC)
		pr_warn_once("process '%pD4' started with executable stack\n", bprm->exec_file);
	if (shift) {
		ret = relocate_vma_down(vma, shift);
		if (ret)
			goto out_unlock;
		vma = find_vma(mm, stack_top - PAGE_SIZE);
		bprm->stack_vma = vma;
	}
	vma->vm_flags &= ~EXEC_STACK_FLAGS_INCOMPLETE;
	mm->stack_start = bprm->string_top;
	{
		unsigned long stack_expand = 131072UL;
		const unsigned long stack_size = vma->end_addr - vma->start_addr;
		const unsigned long rlim_stack = bprm->stack_limit.rlim_cur & PAGE_MASK;
		unsigned long stack_base;
		if (stack_size + stack_expand > rlim_stack)
			stack_base = vma->end_addr - rlim_stack;
		else
			stack_base = vma->start_addr - stack_expand;
		if (stack_base > vma->start_addr)
			stack_base = vma->start_addr;
		ret = expand_stack_locked(vma, stack_base);
		if (ret)
			ret = -EFAULT;
	}
out_unlock:
	mmap_write_unlock(mm);
	return ret;
}

void finalize_exec(struct bprm *bprm)
{
	struct task_struct *leader = current->group_head ? current->group_head : current;
	const unsigned long flags = _raw_spin_lock_irqsave(&leader->attach_lock);
	current->group->rlimits[RLIMIT_STACK] = bprm->stack_limit;
	_raw_spin_unlock_irqrestore(&leader->attach_lock, flags);
}

int do_execveat_common(int fd, struct pathname_buffer *filename, const char __user *const __user *argv,
		       const char __user *const __user *envp, int flags)
{
	return do_execveat(fd, filename, {false, argv, nullptr}, {false, envp, nullptr}, flags);
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
		return -EINVAL;
	if (WARN_ON_ONCE(!argv || !argv[0]))
		return -EINVAL;
	struct pathname_buffer *filename = getname_kernel(kernel_filename);
	return do_execveat(AT_FDCWD, filename, {true, nullptr, argv}, {true, nullptr, envp}, 0);
}

long __ia32_sys_execve(const struct pt_regs *regs)
{
	return do_execveat_common(AT_FDCWD, getname(reinterpret_cast<const char __user *>(regs->bx)),
				  reinterpret_cast<const char __user *const __user *>(regs->cx),
				  reinterpret_cast<const char __user *const __user *>(regs->dx), 0);
}

long __ia32_sys_execveat(const struct pt_regs *regs)
{
	const int flags = static_cast<int>(regs->di);
	return do_execveat_common(static_cast<int>(regs->bx),
				  getname_uflags(reinterpret_cast<const char __user *>(regs->cx), flags),
				  reinterpret_cast<const char __user *const __user *>(regs->dx),
				  reinterpret_cast<const char __user *const __user *>(regs->si), flags);
}
