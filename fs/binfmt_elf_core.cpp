// The ELF core writer: an ELF header, a note segment (the thread's status
// and registers, the process, the signal, the auxiliary vector and the
// mapped files), a loadable segment per mapping, then the mappings'
// contents from the next page boundary on.
#include <kavro/binfmts.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/elf.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm_types.h>
#include <kavro/pid.h>
#include <kavro/printk.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/fpu.h>

namespace {
constexpr u32 NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6, NT_SIGINFO = 0x53494749,
	      NT_FILE = 0x46494c45;
constexpr u32 PT_LOAD = 1, PT_NOTE = 4;
constexpr u16 ET_CORE = 4;
constexpr unsigned long CORE_PAGE = 4096;

struct elf_prstatus {
	s32 si_signo, si_code, si_errno;
	s16 cursig;
	u16 pad;
	u32 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	s32 utime[2], stime[2], cutime[2], cstime[2];
	u32 regs[17];
	s32 fpvalid;
};
static_assert(sizeof(elf_prstatus) == 144);

struct elf_prpsinfo {
	u8 state;
	char sname;
	u8 zomb;
	s8 nice;
	u32 flag;
	u16 uid, gid;
	s32 pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 124);

struct core_note {
	const char *name;
	u32 type;
	u32 size;
	void *data;
};

// The notes in file order, and the buffers they own.
struct core_notes {
	core_note *note;
	void **owned;
	unsigned int count, owned_count, capacity;
	void add(const char *name, u32 type, u32 size, void *data)
	{
		if (count < capacity)
			note[count++] = {name, type, size, data};
	}
	void own(void *p)
	{
		if (owned_count < capacity)
			owned[owned_count++] = p;
	}
};

u32 pad4(u32 n) { return (n + 3) & ~3u; }

u32 notesize(const core_note *n) { return 12 + pad4(static_cast<u32>(strlen(n->name)) + 1) + pad4(n->size); }

int writenote(const core_note *n, struct dump_request *req)
{
	const u32 namesz = static_cast<u32>(strlen(n->name)) + 1;
	const u32 header[3] = {namesz, n->size, n->type};
	return dump_emit(req, header, sizeof(header)) && dump_emit(req, n->name, namesz) && dump_align(req, 4) &&
	       dump_emit(req, n->data, n->size) && dump_align(req, 4);
}

void ns_to_timeval(u64 ns, s32 tv[2])
{
	tv[0] = static_cast<s32>(ns / 1000000000ull);
	tv[1] = static_cast<s32>((ns % 1000000000ull) / 1000);
}

struct pid_namespace *dump_ns() { return task_active_pid_ns(current); }

void fill_prstatus(struct elf_prstatus *s, struct task_struct *p, int signr)
{
	struct pid_namespace *ns = dump_ns();
	s->si_signo = signr;
	s->cursig = static_cast<s16>(signr);
	s->sigpend = static_cast<u32>(p->private_pending.signal.sig);
	s->sighold = static_cast<u32>(p->blocked_mask);
	s->pid = __task_pid_nr_ns(p, PID_THREAD, ns);
	s->ppid = __task_pid_nr_ns(p->birth_parent, PID_THREAD, ns);
	s->pgrp = __task_pid_nr_ns(p, PID_PGROUP, ns);
	s->sid = __task_pid_nr_ns(p, PID_SESSION, ns);
	u64 ut, st;
	if (thread_group_leader(p))
		thread_group_cputime_adjusted(p, &ut, &st);
	else
		task_cputime_adjusted(p, &ut, &st);
	ns_to_timeval(ut, s->utime);
	ns_to_timeval(st, s->stime);
	ns_to_timeval(p->group->reaped_user_time, s->cutime);
	ns_to_timeval(p->group->reaped_system_time, s->cstime);
}

// A thread's status note (its general registers inside), and its other
// register sets, which follow the process notes for the dumping thread.
struct elf_prstatus *add_status_note(core_notes *notes, struct task_struct *t, int signr,
				     const struct register_set_view *view)
{
	auto *status = static_cast<struct elf_prstatus *>(kzalloc(sizeof(elf_prstatus), GFP_KERNEL));
	if (!status)
		return nullptr;
	notes->own(status);
	fill_prstatus(status, t, signr);
	regset_get(t, &view->sets[0], sizeof(status->regs), status->regs);
	notes->add("CORE", NT_PRSTATUS, sizeof(*status), status);
	return status;
}

void add_regset_notes(core_notes *notes, struct task_struct *t, struct elf_prstatus *status,
		      const struct register_set_view *view)
{
	for (unsigned int i = 1; i < view->set_count; i++) {
		const struct register_set *set = &view->sets[i];
		if (!set->note_type || (set->active_op && set->active_op(t, set) <= 0))
			continue;
		void *data;
		const int n = regset_get_alloc(t, set, set->unit_count * set->unit_size, &data);
		if (n <= 0)
			continue;
		notes->own(data);
		if (set->note_type == NT_PRFPREG)
			status->fpvalid = 1;
		notes->add(set->note_type == NT_PRFPREG ? "CORE" : "KAVRO", set->note_type, static_cast<u32>(n), data);
	}
}

u16 narrow_id(u32 id) { return static_cast<u16>(id > 0xffff ? 65534 : id); }

void fill_psinfo(struct elf_prpsinfo *ps, struct task_struct *p, struct mm_struct *mm)
{
	char args[80] = {};
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len > sizeof(args) - 1)
		len = sizeof(args) - 1;
	if (copy_from_user(args, reinterpret_cast<const void __user *>(mm->arg_start), len))
		return; // unreadable arguments: the record stays zero
	for (unsigned long i = 0; i < len; i++)
		if (!args[i])
			args[i] = ' ';
	args[len] = '\0';
	memcpy(ps->psargs, args, sizeof(ps->psargs));
	struct pid_namespace *ns = dump_ns();
	ps->pid = __task_pid_nr_ns(p, PID_THREAD, ns);
	ps->ppid = __task_pid_nr_ns(p->birth_parent, PID_THREAD, ns);
	ps->pgrp = __task_pid_nr_ns(p, PID_PGROUP, ns);
	ps->sid = __task_pid_nr_ns(p, PID_SESSION, ns);
	const unsigned int state = READ_ONCE(p->__state) & 0x7f;
	const unsigned int i = state ? static_cast<unsigned int>(__builtin_ctz(state)) + 1 : 0;
	ps->state = static_cast<u8>(i);
	ps->sname = i > 5 ? '.' : "RSDTZW"[i];
	ps->zomb = ps->sname == 'Z';
	ps->nice = static_cast<s8>(p->static_prio - 120);
	ps->flag = p->flags;
	const struct cred *cred = get_task_cred(p);
	ps->uid = narrow_id(from_kuid_munged(cred->user_ns, cred->uid));
	ps->gid = narrow_id(from_kgid_munged(cred->user_ns, cred->gid));
	put_cred(cred);
	memcpy(ps->fname, p->comm, sizeof(ps->fname));
}

// The mapped-files note: count, page size, (start, end, page) per file
// mapping, then their paths. The space for the paths is guessed and grown
// by a quarter until they fit, up to kernel.core_file_note_size_limit.
// Null when it cannot be built.
void *fill_files_note(struct dump_request *req, u32 *size_out)
{
	unsigned int files = 0;
	for (int i = 0; i < req->region_count; i++)
		if (req->regions[i].region_file)
			files++;
	if (files > 67108863u)
		return nullptr;
	size_t estimate = 64ul * files;
	for (;;) {
		if (estimate >= core_file_note_size_limit) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("coredump Note size too large: %u (does kernel.core_file_note_size_limit sysctl need adjustment?\n",
					static_cast<unsigned int>(estimate));
			}
			return nullptr;
		}
		const size_t size = (estimate + CORE_PAGE - 1) & ~static_cast<size_t>(CORE_PAGE - 1);
		if (!size)
			return nullptr;
		u32 *data = static_cast<u32 *>(kvzalloc(size, GFP_KERNEL));
		if (!data)
			return nullptr;
		const size_t head = 8 + 12ul * files;
		if (head > size) {
			kvfree(data);
			estimate = estimate * 5 / 4 + 1;
			continue;
		}
		char *first_name = reinterpret_cast<char *>(data) + head;
		char *names = first_name;
		char *end = reinterpret_cast<char *>(data) + size;
		u32 *slot = data + 2;
		unsigned int count = 0;
		bool grow = false;
		for (int i = 0; i < req->region_count && !grow; i++) {
			const struct dump_region *r = &req->regions[i];
			if (!r->region_file)
				continue;
			// The path is built at the end of the space left.
			const char *p = d_path(&r->region_file->f_path, names, static_cast<int>(end - names));
			if (IS_ERR(p)) {
				grow = PTR_ERR(p) == -ENAMETOOLONG;
				continue;
			}
			const size_t n = strlen(p) + 1;
			memmove(names, p, n);
			names += n;
			slot[0] = static_cast<u32>(r->region_start);
			slot[1] = static_cast<u32>(r->region_end);
			slot[2] = static_cast<u32>(r->file_page);
			slot += 3;
			count++;
		}
		if (grow) {
			kvfree(data);
			estimate = estimate * 5 / 4 + 1;
			continue;
		}
		data[0] = count;
		data[1] = CORE_PAGE;
		// Records skipped above leave unused slots: the names move down.
		char *packed = reinterpret_cast<char *>(slot);
		const size_t names_len = static_cast<size_t>(names - first_name);
		memmove(packed, first_name, names_len);
		*size_out = static_cast<u32>(packed + names_len - reinterpret_cast<char *>(data));
		return data;
	}
}

u32 phdr_flags(unsigned long vm_flags)
{
	return ((vm_flags & VM_READ) ? 4u : 0u) | ((vm_flags & VM_WRITE) ? 2u : 0u) | ((vm_flags & VM_EXEC) ? 1u : 0u);
}
} // namespace

int elf_core_dump(void *request)
{
	auto *req = static_cast<struct dump_request *>(request);
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	const struct register_set_view *view = task_user_regset_view(tsk);
	if (!view->set_count || view->sets[0].note_type != NT_PRSTATUS) {
		WARN_ON_ONCE(1);
		return 0;
	}

	// The other threads, in the order they arrived (the rendezvous list
	// has the latest first).
	struct dump_rendezvous *rdv = tsk->group->core_dump_state;
	unsigned int nthreads = 0;
	for (struct core_thread *ct = rdv ? rdv->dumper.next : nullptr; ct; ct = ct->next)
		nthreads++;
	const unsigned int capacity = 8 + (nthreads + 1) * (view->set_count + 1);
	core_notes notes = {};
	notes.capacity = capacity;
	notes.note = static_cast<core_note *>(kvzalloc(sizeof(core_note) * capacity, GFP_KERNEL));
	notes.owned = static_cast<void **>(kvzalloc(sizeof(void *) * capacity, GFP_KERNEL));
	struct task_struct **others = static_cast<struct task_struct **>(kvzalloc(sizeof(void *) * (nthreads + 1), GFP_KERNEL));
	auto *psinfo = static_cast<struct elf_prpsinfo *>(kzalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
	u8 *siginfo = static_cast<u8 *>(kzalloc(128, GFP_KERNEL));
	int ret = 0;
	struct elf_prstatus *status = nullptr;
	if (!notes.note || !notes.owned || !others || !psinfo || !siginfo)
		goto out;
	{
		unsigned int k = nthreads;
		for (struct core_thread *ct = rdv ? rdv->dumper.next : nullptr; ct; ct = ct->next)
			others[--k] = ct->task;
	}

	// The dumping thread's status, the process notes, its other register
	// sets, then each other thread's status and register sets.
	status = add_status_note(&notes, tsk, req->sig_info->si_signo, view);
	if (!status)
		goto out;
	fill_psinfo(psinfo, tsk->group_head, mm);
	notes.add("CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);
	memcpy(siginfo, req->sig_info, sizeof(struct siginfo));
	notes.add("CORE", NT_SIGINFO, 128, siginfo);
	{
		unsigned int words = 0;
		while (words + 2 <= MM_SAVED_AUXV_WORDS) {
			words += 2;
			if (!mm->saved_auxv[words - 2])
				break;
		}
		notes.add("CORE", NT_AUXV, words * sizeof(unsigned long), mm->saved_auxv);
	}
	{
		u32 size = 0;
		if (void *files = fill_files_note(req, &size)) {
			notes.own(files);
			notes.add("CORE", NT_FILE, size, files);
		}
	}
	add_regset_notes(&notes, tsk, status, view);
	for (unsigned int k = 0; k < nthreads; k++) {
		struct elf_prstatus *st = add_status_note(&notes, others[k], req->sig_info->si_signo, view);
		if (!st)
			goto out;
		add_regset_notes(&notes, others[k], st, view);
	}
	ret = 1;
	{
		const u32 segs = static_cast<u32>(req->region_count) + 1;
		const bool overflow = segs >= 0xffff;
		u32 notes_size = 0;
		for (unsigned int i = 0; i < notes.count; i++)
			notes_size += notesize(&notes.note[i]);
		// The processor layer's note of the extended-state layout ends
		// the note segment.
		notes_size += static_cast<u32>(elf_coredump_extra_notes_size());
		const u32 notes_off = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) * segs;
		const u64 data_off = (static_cast<u64>(notes_off) + notes_size + CORE_PAGE - 1) & ~(CORE_PAGE - 1);

		Elf32_Ehdr eh = {};
		memcpy(eh.e_ident, "\x7f" "ELF", 4);
		eh.e_ident[4] = 1; // 32-bit
		eh.e_ident[5] = 1; // little-endian
		eh.e_ident[6] = 1;
		eh.e_ident[7] = view->ei_osabi;
		eh.e_type = ET_CORE;
		eh.e_machine = view->e_machine;
		eh.e_version = 1;
		eh.e_phoff = sizeof(Elf32_Ehdr);
		eh.e_flags = view->e_flags;
		eh.e_ehsize = sizeof(Elf32_Ehdr);
		eh.e_phentsize = sizeof(Elf32_Phdr);
		eh.e_phnum = static_cast<Elf32_Half>(overflow ? 0xffff : segs);
		if (overflow) {
			eh.e_shoff = static_cast<Elf32_Off>(data_off + req->region_bytes);
			eh.e_shentsize = sizeof(Elf32_Shdr);
			eh.e_shnum = 1;
		}
		if (!dump_emit(req, &eh, sizeof(eh)))
			goto out;
		Elf32_Phdr ph = {};
		ph.p_type = PT_NOTE;
		ph.p_offset = notes_off;
		ph.p_filesz = notes_size;
		ph.p_align = 4;
		if (!dump_emit(req, &ph, sizeof(ph)))
			goto out;
		u64 off = data_off;
		for (int i = 0; i < req->region_count; i++) {
			const struct dump_region *r = &req->regions[i];
			ph = {};
			ph.p_type = PT_LOAD;
			ph.p_offset = static_cast<Elf32_Off>(off);
			ph.p_vaddr = static_cast<Elf32_Addr>(r->region_start);
			ph.p_filesz = static_cast<Elf32_Word>(r->dump_len);
			ph.p_memsz = static_cast<Elf32_Word>(r->region_end - r->region_start);
			ph.p_flags = phdr_flags(r->region_flags);
			ph.p_align = CORE_PAGE;
			off += r->dump_len;
			if (!dump_emit(req, &ph, sizeof(ph)))
				goto out;
		}
		for (unsigned int i = 0; i < notes.count; i++)
			if (!writenote(&notes.note[i], req))
				goto out;
		if (elf_coredump_extra_notes_write(req))
			goto out;
		dump_skip_to(req, data_off);
		for (int i = 0; i < req->region_count; i++)
			if (!dump_user_range(req, req->regions[i].region_start, req->regions[i].dump_len))
				goto out;
		if (overflow) {
			Elf32_Shdr sh = {};
			sh.sh_size = 1;
			sh.sh_info = segs;
			dump_emit(req, &sh, sizeof(sh));
		}
	}
out:
	for (unsigned int i = 0; i < notes.owned_count; i++)
		kvfree(notes.owned[i]);
	kvfree(notes.note);
	kvfree(notes.owned);
	kvfree(others);
	kfree(psinfo);
	kfree(siginfo);
	return ret;
}
