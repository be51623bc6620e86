// Core dumps: when a core-dump-class signal kills a process, the other
// threads are told to die, the core name is built from core_pattern, the
// layout of the address space is taken, and the program's format writes
// the core through the dump writers here.
#include <kavro/binfmts.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mm_page.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/pipe_fs.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sort.h>
#include <kavro/sprintf.h>
#include <kavro/timekeeping.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/umh.h>
#include <kavro/user_namespace.h>
#include <kavro/string_helpers.h>
#include <kavro/utsname.h>

char core_pattern[128] = "core";
int core_uses_pid;
int core_pipe_limit;
unsigned int core_file_note_size_limit = 4194304;
unsigned int core_sort_vma;

namespace {
constexpr unsigned long DUMP_PAGE = 4096;
// Dump-filter bits of mm_flags.
constexpr unsigned int MMF_DUMP_ANON_PRIVATE = 2, MMF_DUMP_ANON_SHARED = 3, MMF_DUMP_MAPPED_PRIVATE = 4,
		       MMF_DUMP_MAPPED_SHARED = 5, MMF_DUMP_ELF_HEADERS = 6;
// Mappings that would be too large to hold regions for are not dumped.
constexpr int MAX_DUMP_REGIONS = 65536;

const unsigned int note_limit_min = 4194304, note_limit_max = 16777216, sort_min = 0, sort_max = 1;
const struct ctl_table coredump_table[] = {
	{"core_pattern", core_pattern, sizeof(core_pattern), 0644, proc_dostring_coredump, nullptr, nullptr, nullptr},
	{"core_uses_pid", &core_uses_pid, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
	{"core_pipe_limit", &core_pipe_limit, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
	{"core_file_note_size_limit", &core_file_note_size_limit, sizeof(unsigned int), 0644, proc_douintvec_minmax,
	 nullptr, const_cast<unsigned int *>(&note_limit_min), const_cast<unsigned int *>(&note_limit_max)},
	{"core_sort_vma", &core_sort_vma, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr,
	 const_cast<unsigned int *>(&sort_min), const_cast<unsigned int *>(&sort_max)},
};

int __init coredump_sysctls_init()
{
	__register_sysctl_init("kernel", coredump_table, "coredump_table", ARRAY_SIZE(coredump_table));
	return 0;
}

// The core name being built: a buffer that grows as needed and, for a
// pipe pattern, where each argument of the handler starts.
constexpr int CORE_MAX_ARGS = 64;
unsigned int core_name_size = 128; // the largest size needed so far (a hint)

struct core_name {
	char *buf;
	size_t size, len;
	int argc;
	size_t arg_start[CORE_MAX_ARGS];
	bool has_pid;
	bool want_pidfd;
	bool grow()
	{
		const size_t want = size * 2;
		char *p = static_cast<char *>(krealloc_noprof(buf, want, GFP_KERNEL));
		if (!p)
			return false;
		buf = p;
		size = want;
		if (want > core_name_size)
			core_name_size = static_cast<unsigned int>(want);
		return true;
	}
	bool vadd(const char *fmt, va_list ap)
	{
		for (;;) {
			va_list aq;
			va_copy(aq, ap);
			const int n = vsnprintf(buf + len, size - len, fmt, aq);
			va_end(aq);
			if (n < 0)
				return false;
			if (static_cast<size_t>(n) < size - len) {
				len += static_cast<size_t>(n);
				return true;
			}
			if (!grow())
				return false;
		}
	}
	bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		const bool ok = vadd(fmt, ap);
		va_end(ap);
		return ok;
	}
	// Makes the text added since start safe as one path component: no
	// slashes, never "." or "..", never empty.
	bool escape(size_t start)
	{
		const size_t n = len - start;
		if (!n)
			return add("!");
		if ((n == 1 && buf[start] == '.') || (n == 2 && buf[start] == '.' && buf[start + 1] == '.'))
			buf[start] = '!';
		for (size_t i = start; i < len; i++)
			if (buf[i] == '/')
				buf[i] = '!';
		return true;
	}
};

// The executable's name (last component, or the whole path).
bool add_exe_name(struct core_name *cn, bool full_path)
{
	struct file *exe = current->mm ? current->mm->exec_file : nullptr;
	const size_t start = cn->len;
	bool ok = false;
	char *pathbuf = exe ? static_cast<char *>(kmalloc(4096, GFP_KERNEL)) : nullptr;
	if (pathbuf) {
		const char *path = file_path(exe, pathbuf, 4096);
		if (!IS_ERR(path)) {
			const char *base = path;
			if (!full_path)
				for (const char *q = path; *q; q++)
					if (*q == '/')
						base = q + 1;
			ok = cn->add("%s", base);
		}
		kfree(pathbuf);
		if (ok)
			return cn->escape(start);
	}
	return cn->add("%s (path unknown)", current->comm) && cn->escape(start);
}

// The core name from core_pattern (see the sysctl's documentation for the
// % codes). For a pipe pattern ("|command args") the leading bar is
// skipped and white space outside expansions splits the handler's
// arguments; expanded values stay inside their argument whatever they
// contain.
int format_corename(struct core_name *cn, const struct dump_request *req)
{
	const bool ispipe = core_pattern[0] == '|';
	const char *pat = core_pattern + (ispipe ? 1 : 0);
	cn->size = core_name_size;
	cn->len = 0;
	cn->argc = 0;
	cn->has_pid = false;
	cn->want_pidfd = false;
	cn->buf = static_cast<char *>(kmalloc(cn->size, GFP_KERNEL));
	if (!cn->buf)
		return -ENOMEM;
	cn->buf[0] = '\0';
	if (ispipe) {
		while (*pat == ' ' || *pat == '\t')
			pat++;
		if (!*pat)
			return -EINVAL;
		cn->arg_start[cn->argc++] = 0;
	}
	const struct cred *cred = current_cred();
	bool was_space = false;
	for (const char *p = pat; *p; p++) {
		bool ok = true;
		if (ispipe && (*p == ' ' || *p == '\t')) {
			was_space = true;
			continue;
		}
		if (was_space) {
			was_space = false;
			if (cn->len && cn->argc < CORE_MAX_ARGS) {
				ok = cn->add("%c", '\0');
				cn->arg_start[cn->argc++] = cn->len;
			}
		}
		if (!ok)
			return -ENOMEM;
		if (*p != '%') {
			ok = cn->add("%c", *p);
		} else {
			size_t start = cn->len;
			switch (*++p) {
			case '\0':
				p--;
				break;
			case '%':
				ok = cn->add("%%");
				break;
			case 'p':
				cn->has_pid = true;
				ok = cn->add("%d", task_tgid_vnr(current));
				break;
			case 'P':
				ok = cn->add("%d", __task_pid_nr_ns(current, PID_TGROUP, &init_pid_ns));
				break;
			case 'i':
				ok = cn->add("%d", task_pid_vnr(current));
				break;
			case 'I':
				ok = cn->add("%d", __task_pid_nr_ns(current, PID_THREAD, &init_pid_ns));
				break;
			case 'u':
				ok = cn->add("%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				ok = cn->add("%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				ok = cn->add("%d", get_dumpable(current->mm));
				break;
			case 's':
				ok = cn->add("%d", req->sig_info->si_signo);
				break;
			case 't':
				ok = cn->add("%lld", static_cast<long long>(ktime_get_real_seconds()));
				break;
			case 'h':
				ok = cn->add("%s", utsname()->nodename) && cn->escape(start);
				break;
			case 'e':
				ok = cn->add("%s", current->comm) && cn->escape(start);
				break;
			case 'f':
			case 'E':
				ok = add_exe_name(cn, *p == 'E');
				break;
			case 'c':
				ok = cn->add("%lu", static_cast<unsigned long>(task_rlimit(current, RLIMIT_CORE)));
				break;
			case 'C':
				ok = cn->add("%d", req->dump_cpu);
				break;
			case 'F':
				// The handler's descriptor 3: a pidfd of the dumping process.
				if (ispipe) {
					cn->want_pidfd = true;
					ok = cn->add("%d", 3);
				}
				break;
			default:
				break;
			}
		}
		if (!ok)
			return -ENOMEM;
	}
	if (!ispipe && !cn->has_pid && core_uses_pid && !cn->add(".%d", task_tgid_vnr(current)))
		return -ENOMEM;
	return ispipe ? 1 : 0;
}

bool elf_header_page(struct vm_area_struct *vma)
{
	if (vma->page_offset || !(vma->vm_flags & VM_READ))
		return false;
	u32 magic = 0;
	return !copy_from_user(&magic, reinterpret_cast<const void __user *>(vma->start_addr), 4) &&
	       magic == 0x464c457f;
}

// How much of a mapping the dump filter asks for.
unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	auto filter = [mm_flags](unsigned int bit) { return (mm_flags >> bit) & 1; };
	const unsigned long whole = vma->end_addr - vma->start_addr;
	if (vma->vm_flags & (VM_DONTDUMP | VM_IO | VM_PFNMAP))
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		// Shared memory without a name counts as anonymous.
		const bool anon = !vma->file || inode_nlink(file_inode(vma->file)) == 0;
		return filter(anon ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED) ? whole : 0;
	}
	if ((!vma->file || vma->anon_vma) && filter(MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->file)
		return 0;
	if (filter(MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	if (filter(MMF_DUMP_ELF_HEADERS) && elf_header_page(vma))
		return DUMP_PAGE;
	return 0;
}

// The layout snapshot, in address order.
int snapshot_regions(struct dump_request *req)
{
	struct mm_struct *mm = current->mm;
	mmap_read_lock(mm);
	int n = 0;
	for (struct vm_area_struct *v = find_vma(mm, 0); v; v = find_vma(mm, v->end_addr))
		n++;
	if (n > MAX_DUMP_REGIONS) {
		mmap_read_unlock(mm);
		return -ENOMEM;
	}
	req->regions = static_cast<struct dump_region *>(kvzalloc(sizeof(struct dump_region) * (n ? n : 1), GFP_KERNEL));
	if (!req->regions) {
		mmap_read_unlock(mm);
		return -ENOMEM;
	}
	int i = 0;
	for (struct vm_area_struct *v = find_vma(mm, 0); v && i < n; v = find_vma(mm, v->end_addr), i++) {
		struct dump_region *r = &req->regions[i];
		r->region_start = v->start_addr;
		r->region_end = v->end_addr;
		r->region_flags = v->vm_flags;
		r->dump_len = vma_dump_size(v, req->flags_snapshot);
		r->file_page = v->page_offset;
		r->region_file = v->file ? get_file(v->file) : nullptr;
		req->region_bytes += r->dump_len;
	}
	req->region_count = i;
	mmap_read_unlock(mm);
	// Smallest first, if asked: a cut-off core then keeps the most mappings.
	if (READ_ONCE(core_sort_vma))
		sort(req->regions, static_cast<size_t>(req->region_count), sizeof(struct dump_region),
		     [](const void *a, const void *b) {
			     const unsigned long x = static_cast<const struct dump_region *>(a)->dump_len,
						 y = static_cast<const struct dump_region *>(b)->dump_len;
			     return x < y ? -1 : x > y ? 1 : 0;
		     },
		     nullptr);
	return 0;
}

void free_regions(struct dump_request *req)
{
	for (int i = 0; i < req->region_count; i++)
		if (req->regions[i].region_file)
			fput(req->regions[i].region_file);
	kvfree(req->regions);
}

// The core file: an existing one is removed first, then created anew
// (exclusively, so a file put there meanwhile is not written through).
struct file *open_core_file(const char *name)
{
	do_unlinkat(AT_FDCWD, getname_kernel(name));
	return filp_open(name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
}

// A pending hole at the end of the file needs its last byte written.
void finish_file(struct dump_request *req)
{
	if (!req->pending_fill)
		return;
	req->pending_fill--;
	static const char zero = 0;
	dump_emit(req, &zero, 1);
}

void log_dump(struct task_struct *tsk, const char *fmt, const char *arg = "")
	__attribute__((format(printf, 2, 0)));
void log_dump(struct task_struct *tsk, const char *fmt, const char *arg)
{
	char msg[160];
	snprintf(msg, sizeof(msg), fmt, arg);
	if (printk_ratelimit())
		pr_warn("coredump: %d(%s): %s\n", task_tgid_vnr(tsk), tsk->comm, msg);
}

// Runs in the new handler process before it executes: its standard input
// is the read end of a pipe whose write end the dump writes into, it may
// get a pidfd of the dumping process as descriptor 3, and its own core
// limit is 1 so that a crashing handler never starts another one.
int umh_coredump_setup(struct umh_request *info, struct cred *)
{
	auto *req = static_cast<struct dump_request *>(info->data);
	if (req->pidfd_target) {
		struct file *pidfs = nullptr;
		const int fd = pidfd_prepare(req->pidfd_target, 0, &pidfs);
		if (fd < 0)
			return fd;
		put_unused_fd(static_cast<unsigned int>(fd));
		const int err = replace_fd(3, pidfs, 0);
		fput(pidfs);
		if (err)
			return err;
	}
	struct file *files[2];
	int err = create_pipe_files(files, 0);
	if (err)
		return err;
	req->dest_file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	if (err)
		return err;
	struct rlimit *core = &current->group->rlimits[RLIMIT_CORE];
	core->rlim_cur = core->rlim_max = 1;
	return 0;
}

// With kernel.core_pipe_limit set, the dumper waits for the handler to
// close its end: counted as a reader, it sleeps until it is the last one.
void wait_for_dump_helpers(struct file *file)
{
	struct pipe_info *pipe = get_pipe_info(file);
	if (!pipe)
		return;
	pipe_lock(pipe);
	pipe->readers++;
	pipe->writers--;
	wake_up_interruptible(&pipe->rd_wait);
	pipe_unlock(pipe);
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_event(&pipe->rd_wait, &wait, TASK_INTERRUPTIBLE);
		if (READ_ONCE(pipe->readers) == 1 || signal_pending(current))
			break;
		schedule();
	}
	finish_wait(&pipe->rd_wait, &wait);
	pipe_lock(pipe);
	pipe->readers--;
	pipe->writers++;
	pipe_unlock(pipe);
}

atomic_t core_dump_pipes = ATOMIC_INIT(0);

// Starts the handler of a pipe pattern with its standard input connected
// to the dump: the pipe's write end, or null (logged) when it cannot run.
struct file *start_pipe_handler(struct task_struct *tsk, struct core_name *cn, struct dump_request *req,
				char ***argvp)
{
	if (req->size_limit == 1) {
		log_dump(tsk, "RLIMIT_CORE is set to 1, aborting core");
		return nullptr;
	}
	req->size_limit = ~0ull;
	char **argv = static_cast<char **>(kmalloc(sizeof(char *) * (cn->argc + 1), GFP_KERNEL));
	if (!argv) {
		log_dump(tsk, "%s failed to allocate memory", "do_coredump");
		return nullptr;
	}
	for (int i = 0; i < cn->argc; i++)
		argv[i] = cn->buf + cn->arg_start[i];
	argv[cn->argc] = nullptr;
	*argvp = argv;
	if (cn->want_pidfd)
		req->pidfd_target = task_pid(tsk->group_head);
	static char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=linux"),
			       const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};
	struct umh_request *sub = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, umh_coredump_setup,
							    nullptr, req);
	const int err = sub ? call_usermodehelper_exec(sub, UMH_WAIT_EXEC) : -ENOMEM;
	if (err) {
		log_dump(tsk, "|%s pipe failed", argv[0]);
		if (req->dest_file) {
			fput(req->dest_file);
			req->dest_file = nullptr;
		}
		return nullptr;
	}
	if (!req->dest_file)
		log_dump(tsk, "Core dump to |%s disabled", argv[0]);
	return req->dest_file;
}

// A core file must be the fresh regular file just made for the dumper:
// one link, still in its directory, owned by the dumper, mode 0600 (the
// owner's execute bit aside), writable and emptied.
bool core_file_usable(struct task_struct *tsk, struct file *file, const char *name)
{
	struct inode *inode = file_inode(file);
	struct dentry *dentry = file->f_path.dentry;
	if (inode_nlink(inode) > 1 || d_unhashed(dentry) || !S_ISREG(inode->i_mode))
		return false;
	if (!uid_eq(inode->i_uid, current_cred()->fsuid)) {
		log_dump(tsk, "Core dump to %s aborted: cannot preserve file owner", name);
		return false;
	}
	if ((inode->i_mode & 0677) != 0600) {
		log_dump(tsk, "Core dump to %s aborted: cannot preserve file permissions", name);
		return false;
	}
	if (!(file->f_mode & FM_CAN_WRITE))
		return false;
	return do_truncate(mnt_idmap(file->f_path.mnt), dentry, 0, 0, file) == 0;
}

// The dump proper, once every other thread waits: name, destination,
// snapshot and the format's writer; a written core marks the exit status.
void write_core(struct task_struct *tsk, struct binfmt *fmt, struct dump_request *reqp)
{
	struct dump_request &req = *reqp;
	struct thread_group_struct *sig = tsk->group;
	struct core_name cn = {};
	char **argv = nullptr;
	const int ispipe = format_corename(&cn, &req);
	struct file *file = nullptr;
	bool counted = false;
	if (ispipe < 0) {
		log_dump(tsk, "format_corename failed, aborting core");
	} else if (ispipe) {
		counted = true;
		const int n = atomic_inc_return(&core_dump_pipes);
		const int limit = READ_ONCE(core_pipe_limit);
		if (limit && n > limit)
			log_dump(tsk, "over core_pipe_limit, skipping core dump");
		else
			file = start_pipe_handler(tsk, &cn, &req, &argv);
	} else if (req.size_limit >= fmt->min_core_size) {
		file = open_core_file(cn.buf);
		if (IS_ERR(file)) {
			file = nullptr;
		} else if (!core_file_usable(tsk, file, cn.buf)) {
			fput(file);
			file = nullptr;
		}
	}
	req.dest_file = file;
	if (file && !fatal_signal_pending(current) && snapshot_regions(&req) == 0) {
		if (fmt->write_core(&req)) {
			finish_file(&req);
			_raw_spin_lock_irq(&tsk->handlers->lock);
			if (!fatal_signal_pending(current) || (current->flags & PF_DUMPCORE))
				sig->group_exit_status |= 0x80;
			_raw_spin_unlock_irq(&tsk->handlers->lock);
		}
		free_regions(&req);
	}
	if (file && ispipe > 0 && READ_ONCE(core_pipe_limit))
		wait_for_dump_helpers(file);
	if (file)
		fput(file);
	if (counted)
		atomic_dec(&core_dump_pipes);
	kfree(argv);
	kfree(cn.buf);
}

} // namespace

late_initcall(coredump_sysctls_init);

namespace {
bool dump_interrupted() { return fatal_signal_pending(current) && !(current->flags & PF_DUMPCORE); }

// The pending fill: a hole where the file can seek, zeros written where it
// cannot (a pipe).
bool dump_fill(struct dump_request *req)
{
	if (!req->pending_fill)
		return true;
	struct file *file = req->dest_file;
	if (!get_pipe_info(file) && !(file->f_mode & FM_STREAM)) {
		if (dump_interrupted())
			return false;
		req->logical_pos += req->pending_fill;
		req->pending_fill = 0;
		return true;
	}
	static const char zeros[DUMP_PAGE] = {};
	while (req->pending_fill) {
		const size_t n = req->pending_fill < DUMP_PAGE ? static_cast<size_t>(req->pending_fill) : DUMP_PAGE;
		if (dump_interrupted() || req->bytes_written + n > req->size_limit)
			return false;
		s64 fpos = static_cast<s64>(req->logical_pos);
		if (kernel_write(file, zeros, n, &fpos) != static_cast<ssize_t>(n))
			return false;
		req->logical_pos += n;
		req->bytes_written += n;
		req->pending_fill -= n;
	}
	return true;
}
} // namespace

int dump_emit(struct dump_request *req, const void *addr, size_t len)
{
	if (!dump_fill(req))
		return 0;
	if (dump_interrupted())
		return 0;
	const u64 pos = req->logical_pos;
	if (req->bytes_written + len > req->size_limit || pos + len > req->size_limit)
		return 0;
	s64 fpos = static_cast<s64>(pos);
	const ssize_t n = kernel_write(req->dest_file, addr, len, &fpos);
	if (n < 0 || static_cast<size_t>(n) != len)
		return 0;
	req->logical_pos = pos + len;
	req->bytes_written += len;
	return 1;
}

void dump_skip(struct dump_request *req, size_t n) { req->pending_fill += n; }

void dump_skip_to(struct dump_request *req, u64 pos)
{
	req->pending_fill = pos > req->logical_pos ? pos - req->logical_pos : 0;
}

int dump_align(struct dump_request *req, unsigned int align)
{
	if (!align || (align & (align - 1)))
		return 0;
	const u64 at = req->logical_pos + req->pending_fill;
	req->pending_fill += (align - (at & (align - 1))) & (align - 1);
	return 1;
}

int dump_user_range(struct dump_request *req, unsigned long start, unsigned long len)
{
	for (unsigned long addr = start; addr < start + len; addr += DUMP_PAGE) {
		// Pages never touched (and the zero page) stay holes.
		struct page *page = get_dump_page(addr);
		if (!page) {
			dump_skip(req, DUMP_PAGE);
			continue;
		}
		void *kaddr = kmap_local_page(page);
		const int ok = dump_emit(req, kaddr, DUMP_PAGE);
		kunmap_local_page(kaddr);
		put_page(page);
		if (!ok)
			return 0;
		cond_resched();
	}
	return 1;
}

void do_coredump(const struct siginfo *info)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct dump_request req = {};
	req.sig_info = info;
	req.size_limit = task_rlimit(tsk, RLIMIT_CORE);
	if (req.size_limit == RLIM_INFINITY)
		req.size_limit = ~0ull;
	if (!mm)
		return;
	req.flags_snapshot = mm->mm_flags;
	req.dump_cpu = static_cast<int>(smp_processor_id());
	struct binfmt *fmt = mm->binfmt;
	if (!fmt || !fmt->write_core || get_dumpable(mm) == DUMPABLE_NO)
		return;
	// A set-id program's core goes only to a pipe handler: a root-owned
	// file opened from the first process's root is not offered here.
	if (get_dumpable(mm) != DUMPABLE_USER && core_pattern[0] != '|') {
		if (printk_ratelimit())
			pr_warn("coredump: %d(%s): this process can only dump core to a fully qualified path, skipping core dump\n",
				task_tgid_vnr(tsk), tsk->comm);
		return;
	}

	// The whole group goes: the other threads get SIGKILL and wait in
	// their exit, with their registers saved, until the dump is written.
	struct thread_group_struct *sig = tsk->group;
	struct dump_rendezvous rdv = {};
	rdv.dumper.task = tsk;
	init_completion(&rdv.startup);
	_raw_spin_lock_irq(&tsk->handlers->lock);
	// The group already exits, or another thread executes a program (it
	// ends the others itself): no dump.
	if ((sig->group_flags & GF_GROUP_EXIT) || sig->exec_waiter) {
		_raw_spin_unlock_irq(&tsk->handlers->lock);
		return;
	}
	sig->group_flags = GF_GROUP_EXIT;
	sig->group_exit_status = info->si_signo;
	sig->group_stop_count = 0;
	zap_other_threads(tsk);
	int waiting = 0;
	struct task_struct *t;
	list_for_each_entry(t, &sig->thread_list, group_link)
		if (t != tsk && !t->exit_state && !(t->flags & PF_POSTCOREDUMP))
			waiting++;
	atomic_set(&rdv.nr_threads, waiting);
	sig->core_dump_state = &rdv;
	tsk->flags |= PF_DUMPCORE;
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	if (waiting) {
		wait_for_completion(&rdv.startup);
		for (struct core_thread *ct = rdv.dumper.next; ct; ct = ct->next)
			wait_task_inactive(ct->task, TASK_UNINTERRUPTIBLE);
	}
	write_core(tsk, fmt, &req);
	// The waiting threads go on with their exit.
	_raw_spin_lock_irq(&tsk->handlers->lock);
	sig->core_dump_state = nullptr;
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	for (struct core_thread *ct = rdv.dumper.next, *next; ct; ct = next) {
		next = ct->next;
		struct task_struct *task = ct->task;
		WRITE_ONCE(ct->task, nullptr);
		wake_up_process(task);
	}
}

void coredump_task_exit(struct task_struct *tsk)
{
	struct core_thread self = {tsk, nullptr};
	_raw_spin_lock_irq(&tsk->handlers->lock);
	tsk->flags |= PF_POSTCOREDUMP;
	struct dump_rendezvous *rdv = tsk->group->core_dump_state;
	if (rdv && !(tsk->flags & PF_DUMPCORE)) {
		self.next = rdv->dumper.next;
		rdv->dumper.next = &self;
		if (atomic_dec_and_test(&rdv->nr_threads))
			complete(&rdv->startup);
	} else {
		rdv = nullptr;
	}
	_raw_spin_unlock_irq(&tsk->handlers->lock);
	if (!rdv)
		return;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}


void validate_coredump_safety(void)
{
	if (READ_ONCE(suid_dumpable) == DUMPABLE_ROOT && core_pattern[0] != '|' && core_pattern[0] != '/' &&
	    printk_ratelimit())
		pr_warn("coredump: %d(%s): Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified core dump path required. Set kernel.core_pattern before fs.suid_dumpable.\n",
			task_tgid_vnr(current), current->comm);
}

int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (!err && write)
		validate_coredump_safety();
	return err;
}

int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	const int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!err && write)
		validate_coredump_safety();
	return err;
}
