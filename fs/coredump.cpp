// Core dumps: when a core-dump-class signal kills a process, the other
// threads are told to die, the core name is built from core_pattern, the
// layout of the address space is taken, and the program's format writes
// the core through the dump writers here.
#include <kavro/binfmts.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/namei.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/timekeeping.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/utsname.h>

char core_pattern[128] = "core";
int core_uses_pid;

namespace {
constexpr unsigned long DUMP_PAGE = 4096;
// Dump-filter bits of mm_flags.
constexpr unsigned int MMF_DUMP_ANON_PRIVATE = 2, MMF_DUMP_ANON_SHARED = 3, MMF_DUMP_MAPPED_PRIVATE = 4,
		       MMF_DUMP_MAPPED_SHARED = 5, MMF_DUMP_ELF_HEADERS = 6;
// Mappings that would be too large to hold regions for are not dumped.
constexpr int MAX_DUMP_REGIONS = 65536;

const struct ctl_table coredump_table[] = {
	{"core_pattern", core_pattern, sizeof(core_pattern), 0644, proc_dostring, nullptr, nullptr, nullptr},
	{"core_uses_pid", &core_uses_pid, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init coredump_sysctls_init()
{
	__register_sysctl_init("kernel", coredump_table, "coredump_table", ARRAY_SIZE(coredump_table));
	return 0;
}

// Appends to the core name; false when it does not fit.
struct name_builder {
	char *buf;
	size_t size, len;
	bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		const int n = vsnprintf(buf + len, size - len, fmt, ap);
		va_end(ap);
		if (n < 0 || static_cast<size_t>(n) >= size - len)
			return false;
		len += static_cast<size_t>(n);
		return true;
	}
};

// The core name from the pattern: %p/%P process id, %i/%I thread id, %u
// and %g the ids, %s the signal, %t the time, %h the host name, %e the
// command name, %c the core limit, %% a percent sign; a slash in an
// inserted name becomes '!'. Without %p, core_uses_pid appends ".pid".
bool format_corename(char *buf, size_t size, const struct dump_request *req)
{
	name_builder nb = {buf, size, 0};
	bool has_pid = false;
	buf[0] = '\0';
	const struct cred *cred = current_cred();
	for (const char *p = core_pattern; *p; p++) {
		bool ok = true;
		if (*p != '%') {
			ok = nb.add("%c", *p);
		} else {
			switch (*++p) {
			case '\0':
				p--;
				break;
			case '%':
				ok = nb.add("%%");
				break;
			case 'p':
				has_pid = true;
				[[fallthrough]];
			case 'P':
				ok = nb.add("%d", task_tgid_vnr(current));
				break;
			case 'i':
			case 'I':
				ok = nb.add("%d", task_pid_vnr(current));
				break;
			case 'u':
				ok = nb.add("%u", cred->uid.val);
				break;
			case 'g':
				ok = nb.add("%u", cred->gid.val);
				break;
			case 's':
				ok = nb.add("%d", req->sig_info->si_signo);
				break;
			case 't':
				ok = nb.add("%lld", static_cast<long long>(ktime_get_real_seconds()));
				break;
			case 'h':
				ok = nb.add("%s", utsname()->nodename);
				break;
			case 'e': {
				const size_t start = nb.len;
				ok = nb.add("%s", current->comm);
				for (size_t i = start; ok && i < nb.len; i++)
					if (buf[i] == '/')
						buf[i] = '!';
				break;
			}
			case 'c':
				ok = nb.add("%llu", static_cast<unsigned long long>(req->size_limit));
				break;
			default:
				break;
			}
		}
		if (!ok)
			return false;
	}
	if (!has_pid && core_uses_pid)
		return nb.add(".%d", task_tgid_vnr(current));
	return true;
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

// The dump proper, once every other thread waits: name, file, snapshot and
// the format's writer; a written core marks the exit status.
void write_core(struct task_struct *tsk, struct binfmt *fmt, struct dump_request *reqp)
{
	struct dump_request &req = *reqp;
	struct thread_group_struct *sig = tsk->group;
	// A limit below the smallest core the format writes: nothing.
	if (req.size_limit < fmt->min_core_size)
		return;
	if (core_pattern[0] == '|') {
		pr_info("coredump: %d(%s): |%s pipe failed\n", task_tgid_vnr(tsk), tsk->comm, core_pattern + 1);
		return;
	}
	char *name = static_cast<char *>(kmalloc(256, GFP_KERNEL));
	if (!name)
		return;
	if (!format_corename(name, 256, &req)) {
		pr_info("coredump: %d(%s): format_corename failed, aborting core\n", task_tgid_vnr(tsk), tsk->comm);
		kfree(name);
		return;
	}
	struct file *file = open_core_file(name);
	kfree(name);
	if (IS_ERR(file))
		return;
	req.dest_file = file;
	if (snapshot_regions(&req) == 0) {
		if (fmt->write_core(&req)) {
			finish_file(&req);
			_raw_spin_lock_irq(&tsk->handlers->lock);
			sig->group_exit_status |= 0x80;
			_raw_spin_unlock_irq(&tsk->handlers->lock);
		}
		free_regions(&req);
	}
	fput(file);
}

} // namespace

late_initcall(coredump_sysctls_init);

int dump_emit(struct dump_request *req, const void *addr, size_t len)
{
	if (fatal_signal_pending(current) && !(current->flags & PF_DUMPCORE))
		return 0;
	const u64 pos = req->logical_pos + req->pending_fill;
	if (pos + len > req->size_limit)
		return 0;
	s64 fpos = static_cast<s64>(pos);
	const ssize_t n = kernel_write(req->dest_file, addr, len, &fpos);
	if (n < 0 || static_cast<size_t>(n) != len)
		return 0;
	req->logical_pos = pos + len;
	req->pending_fill = 0;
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
	void *page = kmalloc(DUMP_PAGE, GFP_KERNEL);
	if (!page)
		return 0;
	int ok = 1;
	for (unsigned long addr = start; ok && addr < start + len; addr += DUMP_PAGE) {
		if (copy_from_user(page, reinterpret_cast<const void __user *>(addr), DUMP_PAGE))
			dump_skip(req, DUMP_PAGE);
		else
			ok = dump_emit(req, page, DUMP_PAGE);
		cond_resched();
	}
	kfree(page);
	return ok;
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
	// A set-id program's core would need a safe, root-owned destination,
	// which is not offered here: such a process does not dump.
	if (get_dumpable(mm) != DUMPABLE_USER) {
		pr_info("coredump: %d(%s): Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified core dump path required. Set kernel.core_pattern before fs.suid_dumpable.\n",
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

