// Build-ID extraction: finds the GNU build-ID note of an ELF file through
// its program headers, or in a buffer of notes.
#include <kavro/bug.h>
#include <kavro/buildid.h>
#include <kavro/errno.h>
#include <kavro/freader.h>
#include <kavro/read_write.h>
#include <kavro/string.h>
#include <x86/page.h>

namespace {

// ELF layout, read by offset: fetched bytes need not be aligned.
constexpr unsigned int EI_CLASS = 4;
constexpr unsigned char ELFCLASS32 = 1, ELFCLASS64 = 2;
constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u32 PT_NOTE = 4;
constexpr u32 NT_GNU_BUILD_ID = 3;
constexpr size_t ELF32_EHDR_SIZE = 52, ELF64_EHDR_SIZE = 64;
constexpr size_t ELF32_PHDR_SIZE = 32, ELF64_PHDR_SIZE = 56;
constexpr size_t NHDR_SIZE = 12;
constexpr u32 NOTE_NAME_SZ = 4; // "GNU" and its terminator
constexpr unsigned int MAX_PHNUM = 256;

u16 rd16(const void *p, size_t off)
{
	u16 v;
	memcpy(&v, static_cast<const u8 *>(p) + off, sizeof(v));
	return v;
}
u32 rd32(const void *p, size_t off)
{
	u32 v;
	memcpy(&v, static_cast<const u8 *>(p) + off, sizeof(v));
	return v;
}
u64 rd64(const void *p, size_t off)
{
	u64 v;
	memcpy(&v, static_cast<const u8 *>(p) + off, sizeof(v));
	return v;
}

constexpr u64 align4(u64 x) { return (x + 3) & ~u64(3); }

void freader_put_folio(struct freader *r)
{
	if (!r->folio)
		return;
	if (r->addr) {
		kunmap_local(r->addr);
		r->addr = nullptr;
	}
	folio_put(r->folio);
	r->folio = nullptr;
}

// Maps the page holding file offset off, from the cached folio when it
// covers it, else from a fresh page-cache lookup. Never reads the file.
int freader_map_page(struct freader *r, u64 off)
{
	if (r->addr && off - r->page_off < PAGE_SIZE)
		return 0;

	if (r->folio) {
		u64 pos = folio_pos(r->folio);

		if (off < pos || off - pos >= folio_size(r->folio))
			freader_put_folio(r);
	}
	if (!r->folio) {
		// Indexes beyond what the page cache can hold are never cached.
		if ((off >> PAGE_SHIFT) > ~0UL)
			return -EFAULT;
		struct folio *folio = __filemap_get_folio(file_mapping(r->file), off >> PAGE_SHIFT, 0, 0);
		if (IS_ERR_OR_NULL(folio))
			return -EFAULT;
		r->folio = folio;
		if (!folio_test_uptodate(folio)) {
			freader_put_folio(r);
			return -EFAULT;
		}
	}
	if (r->addr) {
		kunmap_local(r->addr);
		r->addr = nullptr;
	}
	size_t in_folio = (off - folio_pos(r->folio)) & PAGE_MASK;
	r->addr = kmap_local_folio(r->folio, in_folio);
	r->page_off = folio_pos(r->folio) + in_folio;
	return 0;
}

const void *freader_fetch_nofault(struct freader *r, u64 file_off, size_t sz)
{
	int err = freader_map_page(r, file_off);
	if (err)
		goto fail;

	// Within one page: point into it.
	if (file_off - r->page_off + sz <= PAGE_SIZE)
		return static_cast<const u8 *>(r->addr) + (file_off - r->page_off);

	// Across pages: assemble the bytes in the buffer.
	for (size_t copied = 0; copied < sz;) {
		u64 off = file_off + copied;

		err = freader_map_page(r, off);
		if (err)
			goto fail;
		size_t in_page = off - r->page_off;
		size_t n = PAGE_SIZE - in_page;
		if (n > sz - copied)
			n = sz - copied;
		memcpy(static_cast<u8 *>(r->buf) + copied, static_cast<const u8 *>(r->addr) + in_page, n);
		copied += n;
	}
	return r->buf;
fail:
	r->err = err;
	return nullptr;
}

const void *freader_fetch_sleepable(struct freader *r, u64 file_off, size_t sz)
{
	if (file_off > static_cast<u64>(INT64_MAX)) {
		r->err = -EOVERFLOW;
		return nullptr;
	}
	loff_t pos = file_off;
	ssize_t ret = __kernel_read(r->file, r->buf, sz, &pos);
	if (ret != static_cast<ssize_t>(sz)) {
		r->err = ret < 0 ? ret : -EIO;
		return nullptr;
	}
	return r->buf;
}

// Looks through the notes in [note_off, note_off + note_size) for the GNU
// build-ID note.
int parse_build_id(struct freader *r, unsigned char *build_id, u32 *size, u64 note_off, u64 note_size)
{
	if (note_size > ~u64(0) - note_off)
		return -EINVAL;
	u64 note_end = note_off + note_size;

	while (note_end - note_off > NHDR_SIZE + NOTE_NAME_SZ) {
		const u8 *nhdr = static_cast<const u8 *>(freader_fetch(r, note_off, NHDR_SIZE + NOTE_NAME_SZ));
		if (!nhdr)
			return r->err;

		u32 name_sz = rd32(nhdr, 0), desc_sz = rd32(nhdr, 4), type = rd32(nhdr, 8);
		// 32-bit sizes rounded in 64 bits cannot wrap the sum.
		u64 next = note_off + NHDR_SIZE + align4(name_sz) + align4(desc_sz);
		if (next < note_off || next > note_end)
			break;

		if (type == NT_GNU_BUILD_ID && name_sz == NOTE_NAME_SZ &&
		    !memcmp(nhdr + NHDR_SIZE, "GNU", NOTE_NAME_SZ) && desc_sz > 0 &&
		    desc_sz <= BUILD_ID_SIZE_MAX) {
			u64 desc_off = note_off + NHDR_SIZE + align4(NOTE_NAME_SZ);
			const void *desc = freader_fetch(r, desc_off, desc_sz);
			if (!desc)
				return r->err;
			memcpy(build_id, desc, desc_sz);
			memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
			if (size)
				*size = desc_sz;
			return 0;
		}
		note_off = next;
	}
	return -EINVAL;
}

// Program headers, then their notes: the first note segment with a build
// ID wins.
int get_build_id(struct freader *r, unsigned char *build_id, u32 *size, bool is64)
{
	const void *ehdr = freader_fetch(r, 0, is64 ? ELF64_EHDR_SIZE : ELF32_EHDR_SIZE);
	if (!ehdr)
		return r->err;

	u64 phoff = is64 ? rd64(ehdr, 32) : rd32(ehdr, 28);
	unsigned int phnum = rd16(ehdr, is64 ? 56 : 44);
	size_t phsz = is64 ? ELF64_PHDR_SIZE : ELF32_PHDR_SIZE;

	if (phnum > MAX_PHNUM)
		phnum = MAX_PHNUM;
	if (phoff + static_cast<u64>(phnum) * phsz < phoff)
		return -EINVAL;

	for (unsigned int i = 0; i < phnum; i++) {
		const void *phdr = freader_fetch(r, phoff + i * phsz, phsz);
		if (!phdr)
			return r->err;
		if (rd32(phdr, 0) != PT_NOTE)
			continue;
		u64 off = is64 ? rd64(phdr, 8) : rd32(phdr, 4);
		u64 filesz = is64 ? rd64(phdr, 32) : rd32(phdr, 16);
		if (!parse_build_id(r, build_id, size, off, filesz))
			return 0;
	}
	return -EINVAL;
}

int __build_id_parse(struct freader *r, unsigned char *build_id, u32 *size)
{
	// The identification bytes and the file type.
	const u8 *hdr = static_cast<const u8 *>(freader_fetch(r, 0, 18));
	if (!hdr)
		return r->err;
	if (memcmp(hdr, "\177ELF", 4))
		return -EINVAL;
	u16 type = rd16(hdr, 16);
	if (type != ET_EXEC && type != ET_DYN)
		return -EINVAL;

	switch (hdr[EI_CLASS]) {
	case ELFCLASS32:
		return get_build_id(r, build_id, size, false);
	case ELFCLASS64:
		return get_build_id(r, build_id, size, true);
	default:
		return -EINVAL;
	}
}

// ELF parsing fetches at most a 64-byte header at a time.
constexpr u32 ELF_FETCH_MAX = 64;

int build_id_parse_from_file(struct file *file, unsigned char *build_id, u32 *size, bool may_fault)
{
	char buf[ELF_FETCH_MAX];
	struct freader r;

	freader_init_from_file(&r, buf, sizeof(buf), file, may_fault);
	int err = __build_id_parse(&r, build_id, size);
	freader_cleanup(&r);
	return err;
}

} // namespace

void freader_init_from_file(struct freader *r, void *buf, u32 buf_sz, struct file *file, bool may_fault)
{
	*r = freader{};
	r->buf = buf;
	r->buf_sz = buf_sz;
	r->file = file;
	r->may_fault = may_fault;
}

void freader_init_from_mem(struct freader *r, const char *data, u64 data_sz)
{
	*r = freader{};
	r->data = data;
	r->data_sz = data_sz;
}

const void *freader_fetch(struct freader *r, u64 file_off, size_t sz)
{
	if (r->buf && WARN_ON(sz > r->buf_sz)) {
		r->err = -E2BIG;
		return nullptr;
	}
	if (sz > ~u64(0) - file_off) {
		r->err = -EOVERFLOW;
		return nullptr;
	}
	if (!r->buf) {
		if (file_off + sz > r->data_sz) {
			r->err = -ERANGE;
			return nullptr;
		}
		return r->data + file_off;
	}
	if (r->may_fault)
		return freader_fetch_sleepable(r, file_off, sz);
	return freader_fetch_nofault(r, file_off, sz);
}

void freader_cleanup(struct freader *r)
{
	if (r->buf)
		freader_put_folio(r);
}

int build_id_parse(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	struct file *file = vma_file(vma);

	if (!file)
		return -EINVAL;
	return build_id_parse_from_file(file, build_id, size, true);
}

int build_id_parse_nofault(struct vm_area_struct *vma, unsigned char *build_id, u32 *size)
{
	struct file *file = vma_file(vma);

	if (!file)
		return -EINVAL;
	return build_id_parse_from_file(file, build_id, size, false);
}

int build_id_parse_file(struct file *file, unsigned char *build_id, u32 *size)
{
	return build_id_parse_from_file(file, build_id, size, true);
}

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
	struct freader r;

	freader_init_from_mem(&r, static_cast<const char *>(buf), buf_size);
	return parse_build_id(&r, build_id, nullptr, 0, buf_size);
}
