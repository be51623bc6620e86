#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/string.h>
#include "../../../fs/pseudo/vmcore_parse.h"
#include "host_layer.h"

namespace {

// The crashed kernel's memory as the parser reads it: one byte image, the
// header at HDR.
constexpr u64 HDR = 0x1000;

struct old_memory {
	std::vector<unsigned char> bytes = std::vector<unsigned char>(0x10000);
	void put(u64 at, const void *p, size_t n) { memcpy(bytes.data() + at, p, n); }
	template <typename T> void put_int(u64 at, T v) { put(at, &v, sizeof(v)); }
};

ssize_t read_image(void *ctx, char *buf, size_t count, u64 *ppos)
{
	auto *m = static_cast<old_memory *>(ctx);
	if (*ppos + count > m->bytes.size())
		return -EFAULT;
	memcpy(buf, m->bytes.data() + *ppos, count);
	*ppos += count;
	return static_cast<ssize_t>(count);
}

// One note record: "CORE" and desc bytes; its length.
size_t put_note(old_memory &m, u64 at, u32 descsz, u32 type)
{
	m.put_int<u32>(at, 5);
	m.put_int<u32>(at + 4, descsz);
	m.put_int<u32>(at + 8, type);
	m.put(at + 12, "CORE", 5);
	for (u32 i = 0; i < descsz; i++)
		m.bytes[at + 20 + i] = static_cast<unsigned char>(0xa0 + i);
	return 12 + 8 + ((descsz + 3) & ~3u);
}

struct phdr_spec {
	u32 type;
	u64 offset; // the physical address for loads
	u64 memsz;
};

// An ELF core header (64- or 32-bit) with the given program headers.
void put_header(old_memory &m, bool is64, const std::vector<phdr_spec> &phdrs, u16 machine = 3)
{
	const size_t ehsz = is64 ? 64 : 52, phsz = is64 ? 56 : 32;
	m.put(HDR, "\x7f" "ELF", 4);
	m.bytes[HDR + 4] = is64 ? 2 : 1;
	m.bytes[HDR + 5] = 1;
	m.bytes[HDR + 6] = 1;
	m.put_int<u16>(HDR + 16, 4);
	m.put_int<u16>(HDR + 18, machine);
	m.put_int<u32>(HDR + 20, 1);
	m.put_int<u16>(HDR + (is64 ? 52 : 40), static_cast<u16>(ehsz));
	m.put_int<u16>(HDR + (is64 ? 54 : 42), static_cast<u16>(phsz));
	m.put_int<u16>(HDR + (is64 ? 56 : 44), static_cast<u16>(phdrs.size()));
	for (size_t i = 0; i < phdrs.size(); i++) {
		const u64 at = HDR + ehsz + i * phsz;
		m.put_int<u32>(at, phdrs[i].type);
		if (is64) {
			m.put_int<u64>(at + 8, phdrs[i].offset);
			m.put_int<u64>(at + 32, phdrs[i].memsz);
			m.put_int<u64>(at + 40, phdrs[i].memsz);
		} else {
			m.put_int<u32>(at + 4, static_cast<u32>(phdrs[i].offset));
			m.put_int<u32>(at + 16, static_cast<u32>(phdrs[i].memsz));
			m.put_int<u32>(at + 20, static_cast<u32>(phdrs[i].memsz));
		}
	}
}

u64 field(const char *p, size_t size)
{
	u64 v = 0;
	memcpy(&v, p, size);
	return v;
}

struct VmcoreParse : ::testing::Test {
	old_memory mem;
	struct vmcore_source src = {read_image, read_image, &mem};
	struct vmcore_layout l = {};
	void SetUp() override { host::printk_clear(); }
	void TearDown() override { free_vmcore_layout(&l); }
};

} // namespace

TEST_F(VmcoreParse, NotesMergeAndRegionsFollowInBothForms)
{
	for (bool is64 : {true, false}) {
		mem = old_memory();
		src.ctx = &mem;
		// Two note segments, the first padded with zeros after its records;
		// then two loadable segments, the first not page-aligned.
		const size_t used1 = put_note(mem, 0x3000, 8, 1) + put_note(mem, 0x3000 + 28, 6, 3);
		const size_t used2 = put_note(mem, 0x4000, 4, 1);
		put_header(mem, is64, {{4, 0x3000, 200}, {4, 0x4000, used2}, {1, 0x100800, 0x1000}, {1, 0x200000, 0x3000}});
		ASSERT_EQ(parse_crash_elf_headers(&l, &src, HDR), 0);
		const size_t ehsz = is64 ? 64 : 52, phsz = is64 ? 56 : 32, asz = is64 ? 8 : 4;
		const size_t off = is64 ? 8 : 4, memsz = is64 ? 40 : 20, filesz = is64 ? 32 : 16;
		// One note header first, its notes right after the headers.
		EXPECT_EQ(field(l.elfcorebuf + (is64 ? 56 : 44), 2), 3u);
		EXPECT_EQ(l.core_size, 4096u);
		EXPECT_EQ(l.elfnotes_sz, 4096u);
		const char *ph = l.elfcorebuf + ehsz;
		EXPECT_EQ(field(ph, 4), 4u);
		EXPECT_EQ(field(ph + off, asz), l.core_size);
		EXPECT_EQ(field(ph + memsz, asz), used1 + used2);
		EXPECT_EQ(field(ph + filesz, asz), used1 + used2);
		EXPECT_EQ(memcmp(l.elfnotes_buf, mem.bytes.data() + 0x3000, used1), 0);
		EXPECT_EQ(memcmp(l.elfnotes_buf + used1, mem.bytes.data() + 0x4000, used2), 0);
		// Loads point into their regions, after the headers and notes.
		EXPECT_EQ(field(ph + phsz + off, asz), 8192u + 0x800);
		EXPECT_EQ(field(ph + 2 * phsz + off, asz), 8192u + 0x2000);
		ASSERT_FALSE(list_empty(&l.regions));
		auto *r = list_first_entry(&l.regions, struct vmcore_region, list);
		EXPECT_EQ(r->paddr, 0x100000u);
		EXPECT_EQ(r->size, 0x2000u);
		EXPECT_EQ(r->offset, 8192u);
		EXPECT_EQ(l.file_size, 8192u + 0x2000 + 0x3000);
		// The table's freed tail is zero.
		for (size_t i = ehsz + 3 * phsz; i < ehsz + 4 * phsz; i++)
			EXPECT_EQ(l.elfcorebuf[i], 0);
		free_vmcore_layout(&l);
	}
}

TEST_F(VmcoreParse, BrokenNotesAreCutOrReported)
{
	// A record running past its segment is dropped with what follows; an
	// empty segment stays with size 0.
	const size_t used = put_note(mem, 0x3000, 8, 1);
	put_note(mem, 0x3000 + used, 64, 1);
	put_header(mem, true, {{4, 0x3000, used + 40}, {4, 0x4000, 64}, {1, 0x100000, 0x1000}});
	ASSERT_EQ(parse_crash_elf_headers(&l, &src, HDR), 0);
	const char *log = host::printk_log();
	EXPECT_NE(strstr(log, "Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x5, n_descsz=0x40"), nullptr);
	EXPECT_NE(strstr(log, "Warning: Zero PT_NOTE entries found"), nullptr);
	EXPECT_EQ(field(l.elfcorebuf + 64 + 40, 8), used);
}

TEST_F(VmcoreParse, BadHeadersAreRefused)
{
	static const struct {
		int what; // 0 magic, 1 class, 2 machine, 3 no program headers, 4 type
		const char *message;
	} cases[] = {
		{0, "Warning: Core image elf header not found"},
		{1, "Warning: Core image elf header is not sane"},
		{2, "Warning: Core image elf header is not sane"},
		{3, "Warning: Core image elf header is not sane"},
		{4, "Warning: Core image elf header is not sane"},
	};
	for (const auto &c : cases) {
		mem = old_memory();
		src.ctx = &mem;
		host::printk_clear();
		put_header(mem, true, c.what == 3 ? std::vector<phdr_spec>{} : std::vector<phdr_spec>{{1, 0x100000, 0x1000}},
			   c.what == 2 ? 62 + 1 : 3);
		if (c.what == 0)
			mem.bytes[HDR + 1] = 'X';
		if (c.what == 1)
			mem.bytes[HDR + 4] = 3;
		if (c.what == 4)
			mem.put_int<u16>(HDR + 16, 2);
		EXPECT_EQ(parse_crash_elf_headers(&l, &src, HDR), -EINVAL);
		EXPECT_NE(strstr(host::printk_log(), c.message), nullptr) << c.what;
		EXPECT_TRUE(l.elfcorebuf == nullptr);
	}
	// A 32-bit header may not claim the 64-bit machine.
	mem = old_memory();
	src.ctx = &mem;
	put_header(mem, false, {{1, 0x100000, 0x1000}}, 62);
	EXPECT_EQ(parse_crash_elf_headers(&l, &src, HDR), -EINVAL);
	// Unreadable memory is the reader's error.
	EXPECT_EQ(parse_crash_elf_headers(&l, &src, 0xfff8), -EFAULT);
}
