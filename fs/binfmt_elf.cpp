// 32-bit x86 ELF programs: checks the file and its interpreter, commits
// the exec, maps the loadable segments, builds the initial stack with the
// argument and environment pointers and the auxiliary vector, sets the
// heap and starts the program (or its interpreter).
#include <kavro/coredump.h>
#include <kavro/binfmts.h>
#include <kavro/cred.h>
#include <kavro/elf.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/read_write.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/utsname.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <kavro/jiffies.h>
#include <x86/ptrace.h>
#include <x86/sigframe.h>
#include <x86/syscall.h>
#include <x86/vdso.h>
#include <x86/thread.h>

namespace {
// The ELF values the loader reads.
constexpr unsigned char ELFCLASS32 = 1, ELFDATA2LSB = 1, EV_CURRENT = 1;
constexpr unsigned int EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6;
constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u16 EM_386 = 3, EM_486 = 6;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
constexpr unsigned long ELF_ET_DYN_BASE = 0x400000;
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }

// The mapping calls' protection and flag values.
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr unsigned long MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20, MAP_FIXED_NOREPLACE = 0x100000;

// A bad interpreter (shared library) header.
constexpr int ELIBBAD_NR = 80;
constexpr unsigned int PERS_READ_IMPLIES_EXEC = 0x400000, PERS_NO_RANDOMIZE = 0x40000, PERS_PAGE_ZERO = 0x100000;

// The auxiliary-vector types.
enum : u32 {
	AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
	AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
	AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_HWCAP2 = 26, AT_EXECFN = 31,
	AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33, AT_MINSIGSTKSZ = 51,
};
constexpr unsigned int AT_VECTOR_WORDS = 52;


inline bool bad_addr(unsigned long v) { return v >= TASK_SIZE; }
inline bool is_err_value(unsigned long v) { return v >= static_cast<unsigned long>(-4095L); }

// The identification every file this loader runs must carry: magic, 32-bit
// class, little-endian order and the current version.
bool elf_ident_ok(const Elf32_Ehdr *eh)
{
	return !memcmp(eh->e_ident, "\177ELF", 4) && eh->e_ident[EI_CLASS] == ELFCLASS32 &&
	       eh->e_ident[EI_DATA] == ELFDATA2LSB && eh->e_ident[EI_VERSION] == EV_CURRENT;
}

bool elf_machine_ok(const Elf32_Ehdr *eh) { return eh->e_machine == EM_386 || eh->e_machine == EM_486; }

bool file_can_map(struct file *file) { return file->f_op && file->f_op->mmap; }

unsigned long make_prot(u32 p_flags)
{
	unsigned long prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

// The sizes of one loadable segment: no more file bytes than memory, at
// most the user space, a file range that does not wrap, and file and
// memory at the same offset in their pages.
bool segment_sizes_ok(const Elf32_Phdr *p)
{
	if (p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE)
		return false;
	if (static_cast<unsigned long>(p->p_offset) + p->p_filesz < p->p_offset)
		return false;
	return !p->p_filesz || ELF_PAGEOFFSET(p->p_offset) == ELF_PAGEOFFSET(p->p_vaddr);
}

// A segment placed at k lies wholly in user space.
bool segment_addr_ok(const Elf32_Phdr *p, unsigned long k) { return !bad_addr(k) && TASK_SIZE - p->p_memsz >= k; }

// Zeroes the rest of the page from addr on (user memory of the new space).
int padzero(unsigned long address)
{
	const unsigned long nbyte = ELF_PAGEOFFSET(address);
	if (!nbyte)
		return 0;
	return clear_user(reinterpret_cast<void __user *>(address), ELF_MIN_ALIGN - nbyte) ? -EFAULT : 0;
}

} // namespace

namespace {
unsigned long total_mapping_size(const Elf32_Phdr *phdr, int nr)
{
	int first = -1, last = -1;
	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type == PT_LOAD) {
			last = i;
			if (first == -1)
				first = i;
		}
	}
	if (first == -1)
		return 0;
	const unsigned long end = static_cast<unsigned long>(phdr[last].p_vaddr) + phdr[last].p_memsz;
	const unsigned long start = ELF_PAGESTART(phdr[first].p_vaddr);
	return end > start ? end - start : 0;
}

unsigned long maximum_alignment(const Elf32_Phdr *phdr, int nr)
{
	unsigned long align = 0;
	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		const unsigned long a = phdr[i].p_align;
		if (a && !(a & (a - 1)) && a > align)
			align = a;
	}
	return align < ELF_MIN_ALIGN ? ELF_MIN_ALIGN : ELF_PAGEALIGN(align);
}

// Whether addr lies inside one of the loadable segments.
bool in_some_segment(const Elf32_Phdr *phdr, int nr, unsigned long addr)
{
	for (int i = 0; i < nr; i++) {
		const Elf32_Phdr *p = &phdr[i];
		if (p->p_type == PT_LOAD && addr >= p->p_vaddr && addr - p->p_vaddr < p->p_memsz)
			return true;
	}
	return false;
}

struct elf_ctx {
	const Elf32_Ehdr *eh;
	unsigned long load_bias;
	unsigned long phdr_addr;
	unsigned long interp_load_addr;
	unsigned long e_entry;
};

// The interpreter's segments; its load address (its bias) in *interp_base.
unsigned long load_elf_interp(const Elf32_Ehdr *interp_eh, struct file *interpreter, unsigned long no_base,
			      const Elf32_Phdr *interp_phdrs, unsigned long *interp_base)
{
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long error = static_cast<unsigned long>(-EINVAL);
	if (interp_eh->e_type != ET_EXEC && interp_eh->e_type != ET_DYN)
		return error;
	if (!elf_machine_ok(interp_eh) || !file_can_map(interpreter))
		return error;
	const unsigned long total_size = total_mapping_size(interp_phdrs, interp_eh->e_phnum);
	if (!total_size)
		return error;
	unsigned long total = total_size;
	for (int i = 0; i < interp_eh->e_phnum; i++) {
		const Elf32_Phdr *p = &interp_phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		unsigned long elf_type = MAP_PRIVATE;
		const unsigned long prot = make_prot(p->p_flags);
		unsigned long vaddr = p->p_vaddr;
		if (interp_eh->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_eh->e_type == ET_DYN)
			load_addr = static_cast<unsigned long>(-static_cast<long>(vaddr));
		if (!segment_sizes_ok(p) || ((elf_type & MAP_FIXED) && !segment_addr_ok(p, load_addr + vaddr)))
			return static_cast<unsigned long>(-ENOMEM);
		const unsigned long map_addr = elf_load(interpreter, load_addr + vaddr, p, prot, elf_type, total);
		total = 0;
		error = map_addr;
		if (bad_addr(map_addr))
			return map_addr;
		if (!load_addr_set && interp_eh->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}
		if (!segment_addr_ok(p, load_addr + vaddr))
			return static_cast<unsigned long>(-ENOMEM);
	}
	*interp_base = load_addr;
	return load_addr;
}

// The initial stack below bprm->string_top and the saved auxiliary vector.
int create_elf_tables(struct bprm *bprm, const Elf32_Ehdr *exec, unsigned long interp_load_addr,
		      unsigned long e_entry, unsigned long phdr_addr, unsigned long *saved_auxv)
{
	struct mm_struct *mm = current->mm;
	unsigned long p = arch_align_stack(bprm->string_top);

	const char *platform = init_utsname()->machine;
	const size_t plen = strlen(platform) + 1;
	p -= plen;
	const unsigned long u_platform = p;
	if (copy_to_user(reinterpret_cast<void __user *>(u_platform), platform, plen))
		return -EFAULT;
	unsigned char random_bytes[16];
	get_random_bytes(random_bytes, sizeof(random_bytes));
	p -= sizeof(random_bytes);
	const unsigned long u_rand_bytes = p;
	if (copy_to_user(reinterpret_cast<void __user *>(u_rand_bytes), random_bytes, sizeof(random_bytes)))
		return -EFAULT;

	unsigned int n = 0;
	auto aux = [&](u32 id, u32 val) {
		saved_auxv[n++] = id;
		saved_auxv[n++] = val;
	};
	memset(saved_auxv, 0, AT_VECTOR_WORDS * sizeof(*saved_auxv));
	const unsigned long vdso = current_vdso_base();
	if (vdso) {
		aux(AT_SYSINFO, static_cast<u32>(vdso + vdso_image_32.sym___kernel_vsyscall));
		aux(AT_SYSINFO_EHDR, static_cast<u32>(vdso));
	}
	aux(AT_MINSIGSTKSZ, static_cast<u32>(get_sigframe_size()));
	aux(AT_HWCAP, boot_cpu_data.capability[0]);
	aux(AT_PAGESZ, PAGE_SIZE);
	aux(AT_CLKTCK, HZ);
	aux(AT_PHDR, static_cast<u32>(phdr_addr));
	aux(AT_PHENT, sizeof(Elf32_Phdr));
	aux(AT_PHNUM, exec->e_phnum);
	aux(AT_BASE, static_cast<u32>(interp_load_addr));
	aux(AT_FLAGS, (bprm->exec_flags & EXEC_PRESERVE_ARGV0) ? 1 : 0);
	aux(AT_ENTRY, static_cast<u32>(e_entry));
	const struct cred *cred = current_cred();
	aux(AT_UID, cred->uid.val);
	aux(AT_EUID, cred->euid.val);
	aux(AT_GID, cred->gid.val);
	aux(AT_EGID, cred->egid.val);
	aux(AT_SECURE, bprm->secure_exec);
	aux(AT_RANDOM, static_cast<u32>(u_rand_bytes));
	aux(AT_HWCAP2, elf_hwcap2);
	aux(AT_EXECFN, static_cast<u32>(bprm->execfn_addr));
	aux(AT_PLATFORM, static_cast<u32>(u_platform));
	if (bprm->pass_fd)
		aux(AT_EXECFD, static_cast<u32>(bprm->exec_fd));
	aux(AT_NULL, 0);
	const unsigned int ei_index = n;

	const unsigned long items = (bprm->arg_count + 1) + (bprm->env_count + 1) + 1;
	unsigned long sp = p - (ei_index + items) * sizeof(u32);
	sp &= ~0xfUL;
	bprm->string_top = sp;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	struct vm_area_struct *vma = find_extend_vma_locked(mm, bprm->string_top);
	mmap_write_unlock(mm);
	if (!vma)
		return -EFAULT;

	auto put = [](unsigned long &at, u32 v) {
		const int r = put_user(v, reinterpret_cast<u32 __user *>(at));
		at += sizeof(u32);
		return r;
	};
	unsigned long at = sp;
	if (put(at, static_cast<u32>(bprm->arg_count)))
		return -EFAULT;
	// One pointer per string, walking the strings upwards, then a null word.
	unsigned long str = mm->arg_start;
	auto put_pointers = [&](int count) {
		for (int i = 0; i < count; i++) {
			if (put(at, static_cast<u32>(str)))
				return -EFAULT;
			const long len = strnlen_user(reinterpret_cast<const char __user *>(str), MAX_ARG_STRLEN);
			if (!len || len > static_cast<long>(MAX_ARG_STRLEN))
				return -EINVAL;
			str += static_cast<unsigned long>(len);
		}
		return put(at, 0) ? -EFAULT : 0;
	};
	int ret = put_pointers(bprm->arg_count);
	if (ret)
		return ret;
	mm->arg_end = mm->env_start = str;
	ret = put_pointers(bprm->env_count);
	if (ret)
		return ret;
	mm->env_end = str;
	if (copy_to_user(reinterpret_cast<void __user *>(at), saved_auxv, ei_index * sizeof(*saved_auxv)))
		return -EFAULT;
	return 0;
}

static_assert(AT_VECTOR_WORDS == MM_SAVED_AUXV_WORDS);

struct binfmt elf_format = {
	.format_link = {},
	.owner_module = nullptr,
	.load_program = load_elf_binary,
	.unused_op = nullptr,
	.write_core = elf_core_dump,
	.min_core_size = 4096,
};

int __init init_elf_binfmt()
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall(init_elf_binfmt);
} // namespace

Elf32_Phdr *load_elf_phdrs(const Elf32_Ehdr *eh, struct file *file)
{
	if (eh->e_phentsize != sizeof(Elf32_Phdr))
		return nullptr;
	const unsigned long size = static_cast<unsigned long>(eh->e_phnum) * sizeof(Elf32_Phdr);
	if (size == 0 || size > 4096)
		return nullptr;
	auto *phdrs = static_cast<Elf32_Phdr *>(kmalloc(size, GFP_KERNEL));
	if (!phdrs)
		return nullptr;
	if (read_exec_bytes(file, phdrs, size, eh->e_phoff)) {
		kfree(phdrs);
		return nullptr;
	}
	return phdrs;
}

unsigned long elf_load(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, unsigned long prot,
		       unsigned long type, unsigned long total_size)
{
	unsigned long map_addr = addr;
	if (eppnt->p_filesz) {
		const unsigned long size = ELF_PAGEALIGN(eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr));
		const unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
		const unsigned long start = ELF_PAGESTART(addr);
		if (total_size) {
			total_size = ELF_PAGEALIGN(total_size);
			map_addr = vm_mmap(filep, start, total_size, prot, type, off);
			if (!is_err_value(map_addr) && total_size > size)
				vm_munmap(map_addr + size, total_size - size);
		} else {
			map_addr = vm_mmap(filep, start, size, prot, type, off);
		}
		if ((type & MAP_FIXED_NOREPLACE) && map_addr == static_cast<unsigned long>(-EEXIST))
			pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
				current->pid, current->comm, reinterpret_cast<void *>(start));
		if (is_err_value(map_addr) || !map_addr)
			return map_addr;
		map_addr += ELF_PAGEOFFSET(addr);
		if (eppnt->p_memsz > eppnt->p_filesz) {
			const unsigned long zero_start = map_addr + eppnt->p_filesz;
			const unsigned long zero_end = map_addr + eppnt->p_memsz;
			if (padzero(zero_start) && (prot & PROT_WRITE))
				return static_cast<unsigned long>(-EFAULT);
			const unsigned long zs = ELF_PAGEALIGN(zero_start), ze = ELF_PAGEALIGN(zero_end);
			if (ze > zs) {
				const int err = vm_brk_flags(zs, ze - zs, (prot & PROT_EXEC) ? static_cast<unsigned long>(VM_EXEC) : 0UL);
				if (err)
					map_addr = static_cast<unsigned long>(err);
			}
		}
		return map_addr;
	}
	// Only zero memory: an anonymous range at the page-aligned address.
	const unsigned long zs = ELF_PAGESTART(addr), ze = ELF_PAGEALIGN(addr + eppnt->p_memsz);
	if (ze > zs) {
		const int err = vm_brk_flags(zs, ze - zs, (prot & PROT_EXEC) ? static_cast<unsigned long>(VM_EXEC) : 0UL);
		if (err)
			return static_cast<unsigned long>(err);
	}
	return zs;
}

int load_elf_binary(struct bprm *bprm)
{
	struct file *interpreter = nullptr;
	Elf32_Phdr *elf_phdata = nullptr, *interp_phdata = nullptr;
	Elf32_Ehdr *interp_eh = nullptr;
	char *interp_path = nullptr;
	int retval = -ENOEXEC;
	int executable_stack = 0;
	const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(bprm->header);

	if (!elf_ident_ok(eh))
		goto out;
	if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)
		goto out;
	if (!elf_machine_ok(eh) || !file_can_map(bprm->exec_file))
		goto out;
	elf_phdata = load_elf_phdrs(eh, bprm->exec_file);
	if (!elf_phdata)
		goto out;
	// An entry point outside every segment could only fault.
	if (!in_some_segment(elf_phdata, eh->e_phnum, eh->e_entry))
		goto out_free_ph;

	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf32_Phdr *p = &elf_phdata[i];
		if (p->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (p->p_filesz > 4096 || p->p_filesz < 2)
			goto out_free_ph;
		retval = -ENOMEM;
		interp_path = static_cast<char *>(kmalloc(p->p_filesz, GFP_KERNEL));
		if (!interp_path)
			goto out_free_ph;
		retval = read_exec_bytes(bprm->exec_file, interp_path, p->p_filesz, p->p_offset);
		if (retval < 0)
			goto out_free_interp;
		retval = -ENOEXEC;
		if (interp_path[p->p_filesz - 1] != '\0')
			goto out_free_interp;
		interpreter = open_exec(interp_path);
		kfree(interp_path);
		interp_path = nullptr;
		retval = static_cast<int>(PTR_ERR(interpreter));
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_interp;
		}
		would_dump(bprm, interpreter);
		retval = -ENOMEM;
		interp_eh = static_cast<Elf32_Ehdr *>(kmalloc(sizeof(*interp_eh), GFP_KERNEL));
		if (!interp_eh)
			goto out_free_dentry;
		retval = read_exec_bytes(interpreter, interp_eh, sizeof(*interp_eh), 0);
		if (retval < 0)
			goto out_free_dentry;
		break;
	}

	for (int i = 0; i < eh->e_phnum; i++)
		if (elf_phdata[i].p_type == PT_GNU_STACK)
			executable_stack = (elf_phdata[i].p_flags & PF_X) ? 2 : 1;

	if (interpreter) {
		retval = -ELIBBAD_NR;
		if (!elf_ident_ok(interp_eh) || !elf_machine_ok(interp_eh))
			goto out_free_dentry;
		interp_phdata = load_elf_phdrs(interp_eh, interpreter);
		if (!interp_phdata)
			goto out_free_dentry;
		if (!in_some_segment(interp_phdata, interp_eh->e_phnum, interp_eh->e_entry))
			goto out_free_dentry;
	}

	retval = begin_new_exec(bprm);
	if (retval)
		goto out_free_dentry;

	{
		const int randomize = READ_ONCE(randomize_va_space);
		// A program without a stack marker gets readable memory that is
		// also executable, its stack included.
		if (executable_stack == 0)
			current->personality |= PERS_READ_IMPLIES_EXEC;
		const unsigned int pers = current_personality();
		if (!(pers & PERS_NO_RANDOMIZE) && randomize)
			current->flags |= PF_RANDOMIZE;
		setup_new_exec(bprm);
		retval = setup_arg_pages(bprm, randomize_stack_top(TASK_SIZE), executable_stack);
		if (retval < 0)
			goto out_free_dentry;

		unsigned long load_bias = 0, phdr_addr = 0;
		unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0, elf_brk = 0;
		bool first_pt_load = true;
		const unsigned long total_size_all = total_mapping_size(elf_phdata, eh->e_phnum);
		for (int i = 0; i < eh->e_phnum; i++) {
			const Elf32_Phdr *p = &elf_phdata[i];
			if (p->p_type != PT_LOAD)
				continue;
			const unsigned long prot = make_prot(p->p_flags);
			unsigned long elf_flags = MAP_PRIVATE;
			const unsigned long vaddr = p->p_vaddr;
			unsigned long total_size = 0;
			if (!first_pt_load) {
				elf_flags |= MAP_FIXED;
			} else if (eh->e_type == ET_EXEC) {
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else {
				total_size = total_size_all;
				retval = -EINVAL;
				if (!total_size)
					goto out_free_dentry;
				const unsigned long alignment = maximum_alignment(elf_phdata, eh->e_phnum);
				if (interpreter) {
					load_bias = ELF_ET_DYN_BASE;
					if (current->flags & PF_RANDOMIZE)
						load_bias += arch_mmap_rnd(true);
					if (alignment)
						load_bias &= ~(alignment - 1);
					elf_flags |= MAP_FIXED_NOREPLACE;
				} else if (alignment > ELF_MIN_ALIGN) {
					const unsigned long probe = vm_mmap(nullptr, 0, ELF_PAGEALIGN(total_size),
									    PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
					if (is_err_value(probe)) {
						retval = static_cast<int>(probe);
						goto out_free_dentry;
					}
					vm_munmap(probe, ELF_PAGEALIGN(total_size));
					load_bias = probe & ~(alignment - 1);
					elf_flags |= MAP_FIXED_NOREPLACE;
				} else {
					load_bias = 0;
				}
				load_bias = ELF_PAGESTART(load_bias - vaddr);
			}
			// A bad segment ends here, before anything of it is mapped.
			if (!segment_sizes_ok(p) ||
			    ((elf_flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) && !segment_addr_ok(p, load_bias + vaddr))) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			const unsigned long error = elf_load(bprm->exec_file, load_bias + vaddr, p, prot, elf_flags,
							     total_size);
			if (bad_addr(error)) {
				retval = is_err_value(error) ? static_cast<int>(error) : -EINVAL;
				goto out_free_dentry;
			}
			if (first_pt_load) {
				first_pt_load = false;
				if (eh->e_type == ET_DYN)
					load_bias += error - ELF_PAGESTART(load_bias + vaddr);
			}
			if (!segment_addr_ok(p, load_bias + vaddr)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			if (p->p_offset <= eh->e_phoff && eh->e_phoff < p->p_offset + p->p_filesz)
				phdr_addr = eh->e_phoff - p->p_offset + p->p_vaddr;
			const unsigned long k = p->p_vaddr;
			if ((p->p_flags & PF_X) && k < start_code)
				start_code = k;
			if (start_data < k)
				start_data = k;
			unsigned long e = k + p->p_filesz;
			if ((p->p_flags & PF_X) && end_code < e)
				end_code = e;
			if (end_data < e)
				end_data = e;
			e = k + p->p_memsz;
			if (e > elf_brk)
				elf_brk = e;
		}
		const unsigned long e_entry = eh->e_entry + load_bias;
		phdr_addr += load_bias;
		elf_brk += load_bias;
		start_code += load_bias;
		end_code += load_bias;
		start_data += load_bias;
		end_data += load_bias;

		unsigned long elf_entry = e_entry, interp_load_addr = 0;
		if (interpreter) {
			elf_entry = load_elf_interp(interp_eh, interpreter, load_bias, interp_phdata, &interp_load_addr);
			if (!is_err_value(elf_entry) && !bad_addr(elf_entry)) {
				interp_load_addr = elf_entry;
				elf_entry += interp_eh->e_entry;
			}
			if (bad_addr(elf_entry)) {
				retval = is_err_value(elf_entry) ? static_cast<int>(elf_entry) : -EINVAL;
				goto out_free_dentry;
			}
			exe_file_allow_write(interpreter);
			fput(interpreter);
			interpreter = nullptr;
			kfree(interp_eh);
			interp_eh = nullptr;
		} else {
			if (bad_addr(elf_entry)) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}
		kfree(interp_phdata);
		interp_phdata = nullptr;
		kfree(elf_phdata);
		elf_phdata = nullptr;
		set_binfmt(&elf_format);
		retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
		if (retval < 0)
			goto out;
		retval = create_elf_tables(bprm, eh, interp_load_addr, e_entry, phdr_addr, current->mm->saved_auxv);
		if (retval < 0)
			goto out;

		struct mm_struct *mm = current->mm;
		mm->code_start = start_code;
		mm->code_end = end_code;
		mm->data_start = start_data;
		mm->data_end = end_data;
		mm->stack_start = bprm->string_top;
		if (eh->e_type == ET_DYN && !interp_load_addr) {
			mm->brk_start = mm->brk_end = ELF_ET_DYN_BASE;
		} else {
			mm->brk_start = mm->brk_end = ELF_PAGEALIGN(elf_brk);
			if ((current->flags & PF_RANDOMIZE) && randomize > 1)
				mm->brk_start = mm->brk_end = mm->brk_end + PAGE_SIZE;
		}
		if ((current->flags & PF_RANDOMIZE) && randomize > 1)
			mm->brk_start = mm->brk_end = randomize_page(mm->brk_end, 0x2000000);
		if (pers & PERS_PAGE_ZERO)
			vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);

		struct pt_regs *regs = task_pt_regs(current);
		regs->ax = regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = 0;
		finalize_exec(bprm);
		start_thread(regs, elf_entry, bprm->string_top);
		return 0;
	}

out_free_dentry:
	kfree(interp_phdata);
	kfree(interp_eh);
	if (interpreter) {
		exe_file_allow_write(interpreter);
		fput(interpreter);
	}
out_free_interp:
	kfree(interp_path);
out_free_ph:
	kfree(elf_phdata);
out:
	return retval;
}
