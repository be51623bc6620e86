#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/buildid.h>
#include <kavro/errno.h>
#include <kavro/freader.h>
#include <kavro/string.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

// An ELF image built in memory: header, program headers, then notes placed
// at chosen offsets.
struct elf_image {
	std::vector<unsigned char> bytes;
	bool is64;

	template <typename T>
	void put(size_t off, T v)
	{
		if (bytes.size() < off + sizeof(T))
			bytes.resize(off + sizeof(T));
		memcpy(&bytes[off], &v, sizeof(T));
	}

	elf_image(bool wide, unsigned short type, unsigned phnum, unsigned long long phoff)
		: is64(wide)
	{
		bytes.assign(wide ? 64 : 52, 0);
		memcpy(&bytes[0], "\177ELF", 4);
		bytes[4] = wide ? 2 : 1;
		bytes[5] = 1;
		bytes[6] = 1;
		put<unsigned short>(16, type);
		if (wide) {
			put<unsigned long long>(32, phoff);
			put<unsigned short>(54, 56);
			put<unsigned short>(56, phnum);
		} else {
			put<unsigned>(28, (unsigned)phoff);
			put<unsigned short>(42, 32);
			put<unsigned short>(44, phnum);
		}
	}

	void phdr(unsigned long long phoff, unsigned i, unsigned type, unsigned long long off,
		  unsigned long long size)
	{
		size_t end = phoff + (i + 1) * (is64 ? 56 : 32);
		if (bytes.size() < end)
			bytes.resize(end);
		if (is64) {
			size_t p = phoff + i * 56;
			put<unsigned>(p, type);
			put<unsigned long long>(p + 8, off);
			put<unsigned long long>(p + 32, size);
		} else {
			size_t p = phoff + i * 32;
			put<unsigned>(p, type);
			put<unsigned>(p + 4, (unsigned)off);
			put<unsigned>(p + 16, (unsigned)size);
		}
	}
};

// Appends one note at off; returns the offset after it.
size_t note(std::vector<unsigned char> &b, size_t off, unsigned type, const char *name,
	    unsigned namesz, const std::vector<unsigned char> &desc)
{
	auto align = [](size_t x) { return (x + 3) & ~size_t(3); };
	size_t end = off + 12 + align(namesz) + align(desc.size());
	if (b.size() < end)
		b.resize(end);
	unsigned hdr[3] = {namesz, (unsigned)desc.size(), type};
	memcpy(&b[off], hdr, 12);
	memcpy(&b[off + 12], name, namesz);
	if (!desc.empty())
		memcpy(&b[off + 12 + align(namesz)], desc.data(), desc.size());
	return end;
}

std::vector<unsigned char> id_bytes(size_t n, unsigned char first)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = first + i;
	return v;
}

// A 32-bit executable whose first note is an ABI tag and whose second is
// the build ID; notes start at note_off.
elf_image two_notes(size_t note_off, bool wide = false, unsigned short type = 2)
{
	elf_image e(wide, type, 2, wide ? 64 : 52);
	size_t after = note(e.bytes, note_off, 1, "GNU", 4, id_bytes(16, 0));
	after = note(e.bytes, after, 3, "GNU", 4, id_bytes(20, 0xa0));
	e.phdr(wide ? 64 : 52, 0, 1, 0, 0); // a loadable segment first
	e.phdr(wide ? 64 : 52, 1, 4, note_off, after - note_off);
	return e;
}

struct BuildIdTest : ::testing::Test {
	unsigned char id[BUILD_ID_SIZE_MAX];
	u32 size;
	host::fake_file file;

	void use(const std::vector<unsigned char> &bytes)
	{
		file = host::fake_file{};
		file.data = bytes.data();
		file.size = bytes.size();
		file.cache_all();
	}
	void SetUp() override
	{
		memset(id, 0x55, sizeof(id));
		size = 0;
	}
	void TearDown() override
	{
		EXPECT_EQ(host::live_folios(), 0);
		EXPECT_EQ(host::live_kmaps(), 0);
	}
	void expect_id(size_t n, unsigned char first)
	{
		EXPECT_EQ(size, n);
		for (size_t i = 0; i < BUILD_ID_SIZE_MAX; i++)
			EXPECT_EQ(id[i], i < n ? (unsigned char)(first + i) : 0) << i;
	}
};

TEST_F(BuildIdTest, SecondNoteOfAnExecutableEveryWay)
{
	elf_image e = two_notes(200);
	use(e.bytes);
	host::fake_vma vma = {&file};

	ASSERT_EQ(build_id_parse_file(host::as_file(&file), id, &size), 0);
	expect_id(20, 0xa0);
	memset(id, 0x55, sizeof(id));
	ASSERT_EQ(build_id_parse(host::as_vma(&vma), id, &size), 0);
	expect_id(20, 0xa0);
	memset(id, 0x55, sizeof(id));
	int reads = file.reads;
	ASSERT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), 0);
	expect_id(20, 0xa0);
	EXPECT_EQ(file.reads, reads); // only the page cache was used

	host::fake_vma anon = {nullptr};
	EXPECT_EQ(build_id_parse(host::as_vma(&anon), id, &size), -EINVAL);
	EXPECT_EQ(build_id_parse_nofault(host::as_vma(&anon), id, &size), -EINVAL);
}

TEST_F(BuildIdTest, SharedObjectsAndBothClasses)
{
	elf_image e64 = two_notes(300, true, 3);
	use(e64.bytes);
	ASSERT_EQ(build_id_parse_file(host::as_file(&file), id, &size), 0);
	expect_id(20, 0xa0);

	const struct {
		bool wide;
		unsigned short type;
		unsigned char cls;
		int ret;
	} cases[] = {
		{false, 1, 1, -EINVAL}, // relocatable
		{false, 4, 1, -EINVAL}, // core
		{true, 2, 2, 0},
		{false, 3, 3, -EINVAL}, // unknown class
		{false, 3, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		elf_image e = two_notes(300, c.wide, c.type);
		e.bytes[4] = c.cls;
		use(e.bytes);
		EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), c.ret) << c.type << "/" << (int)c.cls;
	}
	std::vector<unsigned char> not_elf(100, 'x');
	use(not_elf);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);
}

TEST_F(BuildIdTest, NotesThatAreNotBuildIdsAreSkipped)
{
	elf_image e(false, 2, 1, 52);
	size_t off = 100;
	size_t after = note(e.bytes, off, 3, "GNU", 4, id_bytes(24, 1)); // too long
	after = note(e.bytes, after, 3, "GNU", 4, {});                    // empty
	after = note(e.bytes, after, 3, "GNUX", 5, id_bytes(8, 1));       // other name
	after = note(e.bytes, after, 3, "GNX", 4, id_bytes(8, 1));
	after = note(e.bytes, after, 2, "GNU", 4, id_bytes(8, 1));        // other type
	e.phdr(52, 0, 4, off, after - off);
	use(e.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);

	// A short ID after them is found and padded with zeros.
	after = note(e.bytes, after, 3, "GNU", 4, id_bytes(1, 0x42));
	e.phdr(52, 0, 4, off, after - off);
	use(e.bytes);
	ASSERT_EQ(build_id_parse_file(host::as_file(&file), id, &size), 0);
	expect_id(1, 0x42);
}

TEST_F(BuildIdTest, HostileHeadersFailCleanly)
{
	// A note whose sizes run past its segment, or wrap.
	elf_image e(false, 2, 1, 52);
	note(e.bytes, 100, 3, "GNU", 4, id_bytes(20, 1));
	e.put<unsigned>(104, 0xfffffffcu); // descriptor size
	e.phdr(52, 0, 4, 100, 12 + 4 + 20);
	use(e.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);

	// A note segment beyond the end of the file: its read comes up short,
	// so it holds no build ID.
	elf_image far(false, 2, 1, 52);
	far.phdr(52, 0, 4, 1u << 20, 64);
	use(far.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);
	// Program headers beyond the end: the short read's error comes back.
	elf_image nophdr(false, 2, 1, 4096);
	use(nophdr.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EIO);

	// Program headers that wrap, and a 64-bit segment whose end wraps.
	elf_image wrap(true, 2, 2, ~0ull - 60);
	use(wrap.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);
	elf_image seg(true, 2, 1, 64);
	note(seg.bytes, 200, 3, "GNU", 4, id_bytes(20, 1));
	seg.phdr(64, 0, 4, 200, ~0ull - 100);
	use(seg.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);

	// The header count is capped at 256: a note header at index 256 is
	// never looked at.
	elf_image many(false, 2, 300, 52);
	for (unsigned i = 0; i < 300; i++)
		many.phdr(52, i, 1, 0, 0);
	size_t off = 52 + 300 * 32;
	size_t after = note(many.bytes, off, 3, "GNU", 4, id_bytes(20, 1));
	many.phdr(52, 256, 4, off, after - off);
	use(many.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EINVAL);
	many.phdr(52, 255, 4, off, after - off);
	use(many.bytes);
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), 0);

	// A failing read hands its error back.
	elf_image ok = two_notes(200);
	use(ok.bytes);
	file.read_error = -EACCES;
	EXPECT_EQ(build_id_parse_file(host::as_file(&file), id, &size), -EACCES);
}

TEST_F(BuildIdTest, NoFaultReadsOnlyCachedUpToDatePages)
{
	// The notes straddle the first page boundary.
	elf_image e = two_notes(4096 - 30);
	e.bytes.resize(3 * 4096);
	use(e.bytes);
	host::fake_vma vma = {&file};

	ASSERT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), 0);
	expect_id(20, 0xa0);

	// The same with two-page folios: the straddle lies inside one folio.
	file.folio_pages = 2;
	memset(id, 0x55, sizeof(id));
	ASSERT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), 0);
	expect_id(20, 0xa0);
	file.folio_pages = 1;

	// Notes that cannot be read count as no build ID; a header that
	// cannot be read gives the reader's error.
	file.cached[1] = false;
	EXPECT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), -EINVAL);
	file.cached[1] = true;
	file.stale[1] = true;
	EXPECT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), -EINVAL);
	file.cached[0] = false;
	EXPECT_EQ(build_id_parse_nofault(host::as_vma(&vma), id, &size), -EFAULT);
	// The sleeping form reads the file instead.
	ASSERT_EQ(build_id_parse(host::as_vma(&vma), id, &size), 0);
	expect_id(20, 0xa0);
}

TEST_F(BuildIdTest, NoteBuffers)
{
	std::vector<unsigned char> b;
	size_t after = note(b, 0, 1, "GNU", 4, id_bytes(4, 0));
	after = note(b, after, 3, "GNU", 4, id_bytes(8, 0x10));
	// An exact-size copy: nothing beyond it may be read.
	std::vector<unsigned char> copy(b);
	ASSERT_EQ(build_id_parse_buf(copy.data(), id, copy.size()), 0);
	for (size_t i = 0; i < BUILD_ID_SIZE_MAX; i++)
		EXPECT_EQ(id[i], i < 8 ? 0x10 + i : 0);

	// Cut inside the descriptor, or with no room for a whole note header.
	EXPECT_EQ(build_id_parse_buf(copy.data(), id, copy.size() - 1), -EINVAL);
	EXPECT_EQ(build_id_parse_buf(copy.data(), id, 16), -EINVAL);
	EXPECT_EQ(build_id_parse_buf(copy.data(), id, 0), -EINVAL);

	// A name size so large that the note runs off the buffer.
	std::vector<unsigned char> bad;
	note(bad, 0, 3, "GNU", 4, id_bytes(20, 1));
	unsigned huge = 0xfffffff0u;
	memcpy(&bad[0], &huge, 4);
	EXPECT_EQ(build_id_parse_buf(bad.data(), id, bad.size()), -EINVAL);
}

TEST_F(BuildIdTest, ReaderErrors)
{
	struct freader r;
	const char mem[8] = "abcdefg";
	freader_init_from_mem(&r, mem, sizeof(mem));
	EXPECT_EQ(freader_fetch(&r, 2, 6), mem + 2);
	EXPECT_EQ(freader_fetch(&r, 2, 7), nullptr);
	EXPECT_EQ(r.err, -ERANGE);
	EXPECT_EQ(freader_fetch(&r, ~0ull, 2), nullptr);
	EXPECT_EQ(r.err, -EOVERFLOW);
	freader_cleanup(&r);

	char buf[16];
	elf_image e = two_notes(200);
	use(e.bytes);
	host::printk_clear();
	freader_init_from_file(&r, buf, sizeof(buf), host::as_file(&file), false);
	EXPECT_EQ(freader_fetch(&r, 0, 17), nullptr);
	EXPECT_EQ(r.err, -E2BIG);
	EXPECT_EQ(host::warn_count(), 1);
	const void *p = freader_fetch(&r, 1, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(memcmp(p, "ELF", 3), 0);
	freader_cleanup(&r);
}

} // namespace
