// /proc/kcore: the kernel's memory as an ELF core file, built on the fly.
#include <kavro/capability.h>
#include <kavro/elf.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/maccess.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uio.h>
#include <kavro/vmalloc.h>
#include <x86/page.h>
#include <x86/pgtable.h>

#include "../../kernel/init/start_kernel.h"
#include "proc_internal.h"

namespace {
enum kcore_type { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_USER, KCORE_OTHER, KCORE_REMAP };

struct kcore_list {
	struct list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

// A program header of the core file.
struct kcore_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(struct kcore_phdr) == 32, "program header size");

constexpr u32 PT_LOAD = 1, PT_NOTE = 4;
constexpr u32 NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4;
constexpr size_t PRSTATUS_SIZE = 144, PRPSINFO_SIZE = 124;

LIST_HEAD(kclist_head);
DECLARE_RWSEM(kclist_lock);
bool kcore_need_update = true;
struct proc_dir_entry *proc_root_kcore;
struct kcore_list kcore_vmalloc;

size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void kclist_add(struct kcore_list *new_kc, void *addr, size_t size, int type)
{
	new_kc->addr = reinterpret_cast<unsigned long>(addr);
	new_kc->size = size;
	new_kc->type = type;
	list_add_tail(&new_kc->list, &kclist_head);
}

// The note sizes: four headers, three "CORE" names, one "VMCOREINFO".
size_t notes_length()
{
	return 4 * 12 + 3 * 8 + 12 + PRSTATUS_SIZE + PRPSINFO_SIZE + align4(sizeof(struct task_struct)) + align4(0);
}

size_t get_kcore_size(int *nphdr, size_t *phdrs_len, size_t *notes_len, size_t *data_offset)
{
	size_t try_size, size = 0;
	*nphdr = 1; // the notes
	struct kcore_list *m;
	list_for_each_entry(m, &kclist_head, list) {
		try_size = m->addr - PAGE_OFFSET + m->size;
		if (try_size > size)
			size = try_size;
		*nphdr = *nphdr + 1;
	}
	*phdrs_len = static_cast<size_t>(*nphdr) * sizeof(struct kcore_phdr);
	*notes_len = notes_length();
	*data_offset = (sizeof(Elf32_Ehdr) + *phdrs_len + *notes_len + PAGE_SIZE - 1) & PAGE_MASK;
	return size ? *data_offset + size : 0;
}

char *append_kcore_note(char *notes, size_t *i, const char *name, unsigned int type, const void *desc,
			size_t descsz)
{
	const u32 namesz = static_cast<u32>(strlen(name) + 1);
	const u32 hdr[3] = {namesz, static_cast<u32>(descsz), type};
	memcpy(notes + *i, hdr, sizeof(hdr));
	*i += sizeof(hdr);
	memcpy(notes + *i, name, namesz);
	*i = align4(*i + namesz);
	if (descsz)
		memcpy(notes + *i, desc, descsz);
	*i = align4(*i + descsz);
	return notes;
}

void kcore_update_ram(void)
{
	static struct kcore_list ram;
	down_write(&kclist_lock);
	if (kcore_need_update) {
		kcore_need_update = false;
		// The RAM that is always mapped: low memory from physical 0.
		struct kcore_list *pos, *tmp;
		list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
			if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
				list_del(&pos->list);
		}
		kclist_add(&ram, reinterpret_cast<void *>(PAGE_OFFSET), max_low_pfn << PAGE_SHIFT, KCORE_RAM);
		int nphdr;
		size_t phdrs_len, notes_len, data_offset;
		proc_root_kcore->size = static_cast<s64>(get_kcore_size(&nphdr, &phdrs_len, &notes_len, &data_offset));
	}
	up_write(&kclist_lock);
}

int open_kcore(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	filp->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!filp->private_data)
		return -ENOMEM;
	if (kcore_need_update)
		kcore_update_ram();
	if (inode->i_size != proc_root_kcore->size) {
		inode_lock(inode);
		inode->i_size = proc_root_kcore->size;
		inode_unlock(inode);
	}
	return 0;
}

int release_kcore(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

// Copies len bytes of a built buffer from offset off to the caller.
bool copy_part(struct iov_iter *iter, const void *buf, size_t len)
{
	return _copy_to_iter(buf, len, iter) == len;
}

ssize_t read_kcore_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	char *buf = static_cast<char *>(file->private_data);
	s64 fpos = iocb->ki_pos;
	size_t buflen = iov_iter_count(iter);
	const size_t orig_buflen = buflen;
	int nphdr;
	size_t phdrs_len, notes_len, data_offset;
	ssize_t ret = 0;

	down_read(&kclist_lock);
	get_kcore_size(&nphdr, &phdrs_len, &notes_len, &data_offset);
	const size_t phdrs_offset = sizeof(Elf32_Ehdr);
	const size_t notes_offset = phdrs_offset + phdrs_len;

	// The ELF header.
	if (buflen && fpos < static_cast<s64>(sizeof(Elf32_Ehdr))) {
		Elf32_Ehdr ehdr = {};
		memcpy(ehdr.e_ident, "\x7f" "ELF", 4);
		ehdr.e_ident[4] = 1; // 32-bit
		ehdr.e_ident[5] = 1; // little-endian
		ehdr.e_ident[6] = 1;
		ehdr.e_type = 4;     // core
		ehdr.e_machine = 3;  // i386
		ehdr.e_version = 1;
		ehdr.e_phoff = sizeof(Elf32_Ehdr);
		ehdr.e_ehsize = sizeof(Elf32_Ehdr);
		ehdr.e_phentsize = sizeof(struct kcore_phdr);
		ehdr.e_phnum = static_cast<Elf32_Half>(nphdr);
		size_t tsz = sizeof(Elf32_Ehdr) - static_cast<size_t>(fpos);
		if (buflen < tsz)
			tsz = buflen;
		if (!copy_part(iter, reinterpret_cast<char *>(&ehdr) + fpos, tsz)) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += static_cast<s64>(tsz);
	}

	// The program headers.
	if (buflen && fpos < static_cast<s64>(phdrs_offset + phdrs_len)) {
		auto *phdrs = static_cast<struct kcore_phdr *>(kzalloc(phdrs_len, GFP_KERNEL));
		if (!phdrs) {
			ret = -ENOMEM;
			goto out;
		}
		phdrs[0].p_type = PT_NOTE;
		phdrs[0].p_offset = static_cast<u32>(notes_offset);
		phdrs[0].p_filesz = static_cast<u32>(notes_len);
		struct kcore_phdr *phdr = &phdrs[1];
		struct kcore_list *m;
		list_for_each_entry(m, &kclist_head, list) {
			phdr->p_type = PT_LOAD;
			phdr->p_flags = 7;
			phdr->p_offset = static_cast<u32>(m->addr - PAGE_OFFSET + data_offset);
			phdr->p_vaddr = static_cast<u32>(m->addr);
			phdr->p_paddr = (m->type == KCORE_RAM || m->type == KCORE_TEXT)
						? static_cast<u32>(m->addr - PAGE_OFFSET)
						: 0xffffffffu;
			phdr->p_filesz = phdr->p_memsz = static_cast<u32>(m->size);
			phdr->p_align = PAGE_SIZE;
			phdr++;
		}
		size_t tsz = phdrs_offset + phdrs_len - static_cast<size_t>(fpos);
		if (buflen < tsz)
			tsz = buflen;
		const bool ok = copy_part(iter, reinterpret_cast<char *>(phdrs) + (fpos - phdrs_offset), tsz);
		kfree(phdrs);
		if (!ok) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += static_cast<s64>(tsz);
	}

	// The notes.
	if (buflen && fpos < static_cast<s64>(notes_offset + notes_len)) {
		char *notes = static_cast<char *>(kzalloc(notes_len, GFP_KERNEL));
		if (!notes) {
			ret = -ENOMEM;
			goto out;
		}
		size_t i = 0;
		static const char prstatus[PRSTATUS_SIZE] = {};
		append_kcore_note(notes, &i, "CORE", NT_PRSTATUS, prstatus, sizeof(prstatus));
		char prpsinfo[PRPSINFO_SIZE] = {};
		prpsinfo[1] = 'R';
		strscpy(prpsinfo + 28, "vmkavro", 16);
		strscpy(prpsinfo + 44, get_saved_command_line(), 80);
		append_kcore_note(notes, &i, "CORE", NT_PRPSINFO, prpsinfo, sizeof(prpsinfo));
		append_kcore_note(notes, &i, "CORE", NT_TASKSTRUCT, current, sizeof(struct task_struct));
		// No vmcoreinfo text is kept yet: the note is empty.
		append_kcore_note(notes, &i, "VMCOREINFO", 0, nullptr, 0);
		size_t tsz = notes_offset + notes_len - static_cast<size_t>(fpos);
		if (buflen < tsz)
			tsz = buflen;
		const bool ok = copy_part(iter, notes + (fpos - notes_offset), tsz);
		kfree(notes);
		if (!ok) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += static_cast<s64>(tsz);
	}

	// Between the notes and the data: zeros.
	if (buflen && fpos < static_cast<s64>(data_offset)) {
		size_t tsz = data_offset - static_cast<size_t>(fpos);
		if (buflen < tsz)
			tsz = buflen;
		if (iov_iter_zero(tsz, iter) != tsz) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += static_cast<s64>(tsz);
	}

	// Memory, a page at a time; anything unreadable reads as zeros.
	{
		unsigned long start = static_cast<unsigned long>(fpos - static_cast<s64>(data_offset)) + PAGE_OFFSET;
		size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
		if (buflen < tsz)
			tsz = buflen;
		struct kcore_list *m = nullptr;
		unsigned int page_count = 1;
		while (buflen && fpos >= static_cast<s64>(data_offset)) {
			if (!m || start < m->addr || start >= m->addr + m->size) {
				struct kcore_list *pos;
				m = nullptr;
				list_for_each_entry(pos, &kclist_head, list) {
					if (start >= pos->addr && start < pos->addr + pos->size) {
						m = pos;
						break;
					}
				}
			}
			if (page_count++ % 1024 == 0)
				cond_resched();
			if (!m) {
				if (iov_iter_zero(tsz, iter) != tsz) {
					ret = -EFAULT;
					goto out;
				}
			} else if (m->type == KCORE_VMALLOC) {
				const long got = vread_iter(iter, reinterpret_cast<const char *>(start), tsz);
				if (got < 0 || static_cast<size_t>(got) != tsz) {
					ret = -EFAULT;
					goto out;
				}
			} else {
				const unsigned long pfn = (start - PAGE_OFFSET) >> PAGE_SHIFT;
				if (m->type == KCORE_RAM && pfn >= max_low_pfn) {
					if (iov_iter_zero(tsz, iter) != tsz) {
						ret = -EFAULT;
						goto out;
					}
				} else {
					if (copy_from_kernel_nofault(buf, reinterpret_cast<const void *>(start), tsz))
						memset(buf, 0, tsz);
					if (!copy_part(iter, buf, tsz)) {
						ret = -EFAULT;
						goto out;
					}
				}
			}
			buflen -= tsz;
			fpos += static_cast<s64>(tsz);
			start += tsz;
			tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
		}
	}
out:
	up_read(&kclist_lock);
	if (ret)
		return ret;
	iocb->ki_pos = fpos;
	return static_cast<ssize_t>(orig_buflen - buflen);
}

const struct proc_file_operations kcore_proc_ops = {
	.proc_flags = 0,
	.proc_open = open_kcore,
	.proc_read_iter = read_kcore_iter,
	.proc_lseek = default_llseek,
	.proc_release = release_kcore,
};

int proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", 0400, nullptr, &kcore_proc_ops);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	// The vmalloc window: from 8 MiB above the direct map's end.
	const unsigned long vmalloc_start = reinterpret_cast<unsigned long>(high_memory) + 0x800000;
	kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(vmalloc_start), VMALLOC_END() - vmalloc_start,
		   KCORE_VMALLOC);
	kcore_update_ram();
	return 0;
}
fs_initcall(proc_kcore_init);
} // namespace
