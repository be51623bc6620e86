// The crashed kernel's ELF core header: 32- and 64-bit forms checked, note
// segments merged into one, loadable segments laid out page-aligned after
// the headers and notes.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "vmcore_parse.h"

namespace {
constexpr size_t PAGE = 4096;

size_t round_up_page(size_t n) { return (n + PAGE - 1) & ~(PAGE - 1); }
size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Where the fields lie in the two header forms.
struct elf_form {
	unsigned int class_byte;
	size_t ehdr_size, phdr_size;
	unsigned int machines[3];
	size_t e_version, e_ehsize, e_phentsize, e_phnum;
	size_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
	size_t addr_size; // of offsets, addresses and sizes
};

const struct elf_form form64 = {2, 64, 56, {3, 6, 62}, 20, 52, 54, 56, 8, 16, 24, 32, 40, 4, 48, 8};
const struct elf_form form32 = {1, 52, 32, {3, 6, 6}, 20, 40, 42, 44, 4, 8, 12, 16, 20, 24, 28, 4};

u64 get(const char *p, size_t size)
{
	if (size == 8) {
		u64 v;
		memcpy(&v, p, 8);
		return v;
	}
	if (size == 4) {
		u32 v;
		memcpy(&v, p, 4);
		return v;
	}
	u16 v;
	memcpy(&v, p, 2);
	return v;
}

void put(char *p, size_t size, u64 v)
{
	if (size == 8) {
		memcpy(p, &v, 8);
	} else if (size == 4) {
		const u32 w = static_cast<u32>(v);
		memcpy(p, &w, 4);
	} else {
		const u16 w = static_cast<u16>(v);
		memcpy(p, &w, 2);
	}
}

constexpr u32 PT_LOAD = 1, PT_NOTE = 4;

// The used length of one note segment: whole records up to a record with
// a zero name size or the segment's end.
u64 used_note_size(const char *notes, u64 max_sz)
{
	u64 used = 0;
	while (used + 12 <= max_sz) {
		u32 hdr[3];
		memcpy(hdr, notes + used, sizeof(hdr));
		if (hdr[0] == 0)
			break;
		const u64 sz = 12 + align4(hdr[0]) + align4(hdr[1]);
		if (used + sz > max_sz) {
			pr_warn("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n", hdr[0],
				hdr[1]);
			break;
		}
		used += sz;
	}
	return used;
}

int merge_note_headers(struct vmcore_layout *l, const struct vmcore_source *src, const struct elf_form *f,
		       unsigned int *phnum)
{
	char *phdrs = l->elfcorebuf + f->ehdr_size;
	unsigned int nr_ptnote = 0;
	u64 phdr_sz = 0;
	// Shrink every note segment to its used part.
	for (unsigned int i = 0; i < *phnum; i++) {
		char *ph = phdrs + i * f->phdr_size;
		if (get(ph, 4) != PT_NOTE)
			continue;
		const u64 max_sz = get(ph + f->p_memsz, f->addr_size);
		char *notes = static_cast<char *>(kzalloc(max_sz ? max_sz : 1, GFP_KERNEL));
		if (!notes)
			return -ENOMEM;
		u64 offset = get(ph + f->p_offset, f->addr_size);
		const ssize_t rc = src->read_notes(src->ctx, notes, max_sz, &offset);
		if (rc < 0) {
			kfree(notes);
			return static_cast<int>(rc);
		}
		const u64 used = used_note_size(notes, max_sz);
		kfree(notes);
		put(ph + f->p_memsz, f->addr_size, used);
		if (!used)
			pr_warn("Warning: Zero PT_NOTE entries found\n");
		nr_ptnote++;
		phdr_sz += used;
	}
	if (!nr_ptnote) {
		l->core_size = round_up_page(l->core_size);
		return 0;
	}

	// All the notes, back to back.
	l->elfnotes_sz = round_up_page(phdr_sz);
	l->elfnotes_buf = static_cast<char *>(kvzalloc(l->elfnotes_sz, GFP_KERNEL));
	if (!l->elfnotes_buf)
		return -ENOMEM;
	char *dst = l->elfnotes_buf;
	for (unsigned int i = 0; i < *phnum; i++) {
		char *ph = phdrs + i * f->phdr_size;
		if (get(ph, 4) != PT_NOTE)
			continue;
		const u64 sz = get(ph + f->p_memsz, f->addr_size);
		u64 offset = get(ph + f->p_offset, f->addr_size);
		const ssize_t rc = src->read_notes(src->ctx, dst, sz, &offset);
		if (rc < 0)
			return static_cast<int>(rc);
		dst += sz;
	}

	// One note header in place of the first n, the rest moved down.
	char merged[64] = {};
	put(merged, 4, PT_NOTE);
	put(merged + f->p_offset, f->addr_size,
	    round_up_page(f->ehdr_size + (*phnum - nr_ptnote + 1) * f->phdr_size));
	put(merged + f->p_filesz, f->addr_size, phdr_sz);
	put(merged + f->p_memsz, f->addr_size, phdr_sz);
	put(merged + f->p_align, f->addr_size, 4);
	memcpy(phdrs, merged, f->phdr_size);
	const size_t moved = (*phnum - nr_ptnote) * f->phdr_size;
	memmove(phdrs + f->phdr_size, phdrs + nr_ptnote * f->phdr_size, moved);
	const size_t dropped = (nr_ptnote - 1) * f->phdr_size;
	memset(phdrs + f->phdr_size + moved, 0, dropped);
	*phnum = *phnum - nr_ptnote + 1;
	put(l->elfcorebuf + f->e_phnum, 2, *phnum);
	l->core_size = round_up_page(l->core_size - dropped);
	return 0;
}

int parse_form(struct vmcore_layout *l, const struct vmcore_source *src, u64 hdr_addr, const struct elf_form *f)
{
	char ehdr[64];
	u64 addr = hdr_addr;
	ssize_t rc = src->read(src->ctx, ehdr, f->ehdr_size, &addr);
	if (rc < 0)
		return static_cast<int>(rc);
	const unsigned int machine = static_cast<unsigned int>(get(ehdr + 18, 2));
	const unsigned int phnum0 = static_cast<unsigned int>(get(ehdr + f->e_phnum, 2));
	const bool machine_ok = machine == f->machines[0] || machine == f->machines[1] || machine == f->machines[2];
	if (memcmp(ehdr, "\x7f" "ELF", 4) || get(ehdr + 16, 2) != 4 || !machine_ok ||
	    static_cast<unsigned char>(ehdr[4]) != f->class_byte || ehdr[6] != 1 || get(ehdr + f->e_version, 4) != 1 ||
	    get(ehdr + f->e_ehsize, 2) != f->ehdr_size || get(ehdr + f->e_phentsize, 2) != f->phdr_size ||
	    phnum0 == 0) {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	l->elfcorebuf_sz = f->ehdr_size + phnum0 * f->phdr_size;
	l->core_size = l->elfcorebuf_sz;
	l->elfcorebuf = static_cast<char *>(kzalloc(round_up_page(l->elfcorebuf_sz), GFP_KERNEL));
	if (!l->elfcorebuf)
		return -ENOMEM;
	addr = hdr_addr;
	rc = src->read(src->ctx, l->elfcorebuf, l->elfcorebuf_sz, &addr);
	if (rc < 0)
		return static_cast<int>(rc);
	unsigned int phnum = phnum0;
	int err = merge_note_headers(l, src, f, &phnum);
	if (err)
		return err;

	// The loadable segments, each from its rounded-down start.
	u64 vmcore_off = l->core_size + l->elfnotes_sz;
	char *phdrs = l->elfcorebuf + f->ehdr_size;
	for (unsigned int i = 0; i < phnum; i++) {
		char *ph = phdrs + i * f->phdr_size;
		if (get(ph, 4) != PT_LOAD)
			continue;
		const u64 paddr = get(ph + f->p_offset, f->addr_size);
		const u64 start = paddr & ~static_cast<u64>(PAGE - 1);
		const u64 end = (paddr + get(ph + f->p_memsz, f->addr_size) + PAGE - 1) & ~static_cast<u64>(PAGE - 1);
		auto *r = static_cast<struct vmcore_region *>(kzalloc(sizeof(struct vmcore_region), GFP_KERNEL));
		if (!r)
			return -ENOMEM;
		r->paddr = start;
		r->size = end - start;
		list_add_tail(&r->list, &l->regions);
		put(ph + f->p_offset, f->addr_size, vmcore_off + (paddr - start));
		vmcore_off += r->size;
	}
	// The regions' own file offsets and the file's size.
	vmcore_off = l->core_size + l->elfnotes_sz;
	struct vmcore_region *r;
	list_for_each_entry(r, &l->regions, list) {
		r->offset = vmcore_off;
		vmcore_off += r->size;
	}
	l->file_size = vmcore_off;
	return 0;
}
} // namespace

void free_vmcore_layout(struct vmcore_layout *l)
{
	while (!list_empty(&l->regions)) {
		struct vmcore_region *r = list_first_entry(&l->regions, struct vmcore_region, list);
		list_del(&r->list);
		kfree(r);
	}
	kfree(l->elfcorebuf);
	kvfree(l->elfnotes_buf);
	l->elfcorebuf = nullptr;
	l->elfnotes_buf = nullptr;
	l->elfcorebuf_sz = l->core_size = l->elfnotes_sz = 0;
	l->file_size = 0;
}

int parse_crash_elf_headers(struct vmcore_layout *l, const struct vmcore_source *src, u64 hdr_addr)
{
	*l = {};
	INIT_LIST_HEAD(&l->regions);
	unsigned char ident[16];
	u64 addr = hdr_addr;
	const ssize_t rc = src->read(src->ctx, reinterpret_cast<char *>(ident), sizeof(ident), &addr);
	if (rc < 0)
		return static_cast<int>(rc);
	if (memcmp(ident, "\x7f" "ELF", 4)) {
		pr_warn("Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	int err;
	if (ident[4] == 2) {
		err = parse_form(l, src, hdr_addr, &form64);
	} else if (ident[4] == 1) {
		err = parse_form(l, src, hdr_addr, &form32);
	} else {
		pr_warn("Warning: Core image elf header is not sane\n");
		return -EINVAL;
	}
	if (err)
		free_vmcore_layout(l);
	return err;
}
