// The vDSO image as the kernel carries it, read on the host: its ELF
// structure, notes, symbols and versions as a dynamic loader finds them,
// its alternatives table, and its time functions run in this process
// against clock data the test writes, with the entry routine redirected to
// a recorder so that every system call they make is seen.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <kavro/string.h>
#include <kavro/vdso_clock_data.h>

namespace {
constexpr uint32_t IMAGE_SIZE = 8192, VVAR_SIZE = 4 * 4096;

std::vector<uint8_t> read_image()
{
	std::ifstream f(KAVRO_VDSO_IMAGE_FILE, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

template <typename T> T at(const std::vector<uint8_t> &img, uint32_t off)
{
	T v;
	memcpy(&v, img.data() + off, sizeof(T));
	return v;
}

struct Phdr {
	uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Dyn {
	int32_t tag;
	uint32_t val;
};
struct Sym {
	uint32_t name, value, size;
	uint8_t info, other;
	uint16_t shndx;
};

// The dynamic view of the image, found as a loader finds it.
struct Dynamic {
	const std::vector<uint8_t> &img;
	std::vector<Phdr> phdrs;
	std::vector<Dyn> dyn;
	Dynamic(const std::vector<uint8_t> &i) : img(i)
	{
		const uint32_t phoff = at<uint32_t>(img, 28);
		const uint16_t phnum = at<uint16_t>(img, 44);
		for (unsigned k = 0; k < phnum; k++)
			phdrs.push_back(at<Phdr>(img, phoff + k * 32));
		for (const Phdr &p : phdrs)
			if (p.type == 2)
				for (uint32_t o = p.offset; o < p.offset + p.filesz; o += 8)
					dyn.push_back(at<Dyn>(img, o));
	}
	uint32_t tag(int32_t t) const
	{
		for (const Dyn &d : dyn)
			if (d.tag == t)
				return d.val;
		return 0;
	}
	bool has(int32_t t) const
	{
		for (const Dyn &d : dyn)
			if (d.tag == t)
				return true;
		return false;
	}
	std::string str(uint32_t off) const { return reinterpret_cast<const char *>(img.data() + tag(5) + off); }
	Sym sym(uint32_t i) const { return at<Sym>(img, tag(6) + i * 16); }

	// Lookup through the ELF hash table: the symbol index, or 0.
	uint32_t lookup_sysv(const std::string &name) const
	{
		uint32_t h = 0;
		for (unsigned char c : name) {
			h = (h << 4) + c;
			const uint32_t g = h & 0xf0000000;
			if (g)
				h ^= g >> 24;
			h &= ~g;
		}
		const uint32_t hash = tag(4), nbucket = at<uint32_t>(img, hash);
		const uint32_t nchain = at<uint32_t>(img, hash + 4);
		for (uint32_t i = at<uint32_t>(img, hash + 8 + (h % nbucket) * 4); i && i < nchain;
		     i = at<uint32_t>(img, hash + 8 + nbucket * 4 + i * 4))
			if (str(sym(i).name) == name)
				return i;
		return 0;
	}
	// Lookup through the GNU hash table: the symbol index, or 0.
	uint32_t lookup_gnu(const std::string &name) const
	{
		uint32_t h = 5381;
		for (unsigned char c : name)
			h = h * 33 + c;
		const uint32_t gh = tag(0x6ffffef5);
		const uint32_t nbuckets = at<uint32_t>(img, gh), symoffset = at<uint32_t>(img, gh + 4);
		const uint32_t bloom_size = at<uint32_t>(img, gh + 8);
		const uint32_t buckets = gh + 16 + bloom_size * 4, chain = buckets + nbuckets * 4;
		uint32_t i = at<uint32_t>(img, buckets + (h % nbuckets) * 4);
		if (i < symoffset)
			return 0;
		for (;; i++) {
			const uint32_t ch = at<uint32_t>(img, chain + (i - symoffset) * 4);
			if ((ch | 1) == (h | 1) && str(sym(i).name) == name)
				return i;
			if (ch & 1)
				return 0;
		}
	}
	// The version name of symbol i (from its version-definition entry).
	std::string version_of(uint32_t i) const
	{
		const uint16_t ver = at<uint16_t>(img, tag(0x6ffffff0) + i * 2) & 0x7fff;
		return version_name(ver);
	}
	std::string version_name(uint16_t ndx) const
	{
		uint32_t off = tag(0x6ffffffc);
		for (uint32_t n = 0; n < tag(0x6ffffffd); n++) {
			const uint16_t vd_ndx = at<uint16_t>(img, off + 4);
			const uint32_t vd_aux = at<uint32_t>(img, off + 12), vd_next = at<uint32_t>(img, off + 16);
			if (vd_ndx == ndx)
				return str(at<uint32_t>(img, off + vd_aux));
			off += vd_next;
		}
		return "";
	}
	uint16_t version_flags(uint16_t ndx) const
	{
		uint32_t off = tag(0x6ffffffc);
		for (uint32_t n = 0; n < tag(0x6ffffffd); n++) {
			if (at<uint16_t>(img, off + 4) == ndx)
				return at<uint16_t>(img, off + 2);
			off += at<uint32_t>(img, off + 16);
		}
		return 0xffff;
	}
};

const char *const ENTRY_SYMS[] = {"__kernel_vsyscall", "__kernel_sigreturn", "__kernel_rt_sigreturn"};
const char *const TIME_SYMS[] = {"__vdso_gettimeofday", "__vdso_time", "__vdso_clock_gettime",
				 "__vdso_clock_gettime64", "__vdso_clock_getres", "__vdso_getcpu"};
} // namespace

TEST(VdsoImage, IsOneReadOnlyExecutableSegmentWithoutRelocations)
{
	const auto img = read_image();
	ASSERT_EQ(img.size(), IMAGE_SIZE);
	EXPECT_EQ(memcmp(img.data(), "\177ELF\1\1", 6), 0);
	EXPECT_EQ(at<uint16_t>(img, 16), 3);  // shared object
	EXPECT_EQ(at<uint16_t>(img, 18), 3);  // i386
	const Dynamic d(img);
	int loads = 0, notes = 0, dynamic = 0;
	for (const Phdr &p : d.phdrs) {
		if (p.type == 1) {
			loads++;
			EXPECT_EQ(p.offset, 0u);
			EXPECT_EQ(p.vaddr, 0u);
			EXPECT_EQ(p.flags, 5u); // read and execute, never write
			EXPECT_LE(p.filesz, IMAGE_SIZE);
		}
		notes += p.type == 4;
		dynamic += p.type == 2;
	}
	EXPECT_EQ(loads, 1);
	EXPECT_EQ(notes, 1);
	EXPECT_EQ(dynamic, 1);
	for (int32_t t : {7, 17, 22, 23}) // RELA, REL, TEXTREL, JMPREL
		EXPECT_FALSE(d.has(t)) << "dynamic tag " << t;
	EXPECT_EQ(d.str(d.tag(14)), "kavro-gate.so.1"); // DT_SONAME
}

TEST(VdsoImage, CarriesTheReleaseNoteTheEmptyNoteAndABuildId)
{
	const auto img = read_image();
	const Dynamic d(img);
	bool release = false, empty = false, build_id = false;
	for (const Phdr &p : d.phdrs) {
		if (p.type != 4)
			continue;
		for (uint32_t o = p.offset; o < p.offset + p.filesz;) {
			const uint32_t namesz = at<uint32_t>(img, o), descsz = at<uint32_t>(img, o + 4),
				       type = at<uint32_t>(img, o + 8);
			const std::string name(reinterpret_cast<const char *>(img.data() + o + 12));
			const uint32_t desc = o + 12 + ((namesz + 3) & ~3u);
			if (name == "Kavro" && type == 0 && descsz == 4)
				release = at<uint32_t>(img, desc) == KAVRO_VDSO_VERSION_CODE;
			if (name == "Kavro" && type == 256 && descsz == 1)
				empty = img[desc] == 0;
			if (name == "GNU" && type == 3)
				build_id = descsz == 20;
			o = desc + ((descsz + 3) & ~3u);
		}
	}
	EXPECT_TRUE(release);
	EXPECT_TRUE(empty);
	EXPECT_TRUE(build_id);
}

TEST(VdsoImage, ExportsItsEntryPointsAndClockFunctionsWithTheirVersions)
{
	const auto img = read_image();
	const Dynamic d(img);
	const uint32_t fixed[] = {0x560, 0x574, 0x580};
	for (int k = 0; k < 3; k++) {
		const uint32_t i = d.lookup_sysv(ENTRY_SYMS[k]);
		ASSERT_NE(i, 0u) << ENTRY_SYMS[k];
		EXPECT_EQ(d.lookup_gnu(ENTRY_SYMS[k]), i);
		EXPECT_EQ(d.sym(i).value, fixed[k]);
		EXPECT_EQ(d.version_of(i), "KAVRO_2.5");
	}
	for (const char *name : TIME_SYMS) {
		const uint32_t i = d.lookup_sysv(name);
		ASSERT_NE(i, 0u) << name;
		EXPECT_EQ(d.lookup_gnu(name), i);
		EXPECT_EQ(d.version_of(i), "KAVRO_2.6") << name;
		EXPECT_EQ(d.sym(i).info & 0xf, 2) << name; // a function
		EXPECT_GT(d.sym(i).value, 0x580u);
		EXPECT_LT(d.sym(i).value, IMAGE_SIZE);
	}
	EXPECT_EQ(d.lookup_sysv("vdso_vsyscall"), 0u);
	EXPECT_EQ(d.lookup_gnu("vdso_clock_data"), 0u);
	// The base version names the object.
	EXPECT_EQ(d.version_name(1), "kavro-gate.so.1");
	EXPECT_EQ(d.version_flags(1) & 1, 1); // VER_FLG_BASE
}

TEST(VdsoImage, EntryRoutineAndTrampolinesAsCarriedAndTheirAlternatives)
{
	const auto img = read_image();
	const uint8_t entry[] = {0x51, 0x52, 0x55, 0x0f, 0x1f, 0x40, 0x00, 0xcd, 0x80, 0x5d, 0x5a, 0x59, 0xc3};
	const uint8_t sigreturn[] = {0x58, 0xb8, 119, 0, 0, 0, 0xcd, 0x80};
	const uint8_t rt_sigreturn[] = {0xb8, 173, 0, 0, 0, 0xcd, 0x80};
	EXPECT_EQ(memcmp(img.data() + 0x560, entry, sizeof(entry)), 0);
	EXPECT_EQ(memcmp(img.data() + 0x574, sigreturn, sizeof(sigreturn)), 0);
	EXPECT_EQ(memcmp(img.data() + 0x580, rt_sigreturn, sizeof(rt_sigreturn)), 0);

	// Find .altinstructions through the section headers.
	const uint32_t shoff = at<uint32_t>(img, 32);
	const uint16_t shnum = at<uint16_t>(img, 48), shstrndx = at<uint16_t>(img, 50);
	const uint32_t names = at<uint32_t>(img, shoff + shstrndx * 40 + 16);
	uint32_t alt = 0, alt_len = 0;
	for (unsigned k = 0; k < shnum; k++) {
		const uint32_t sh = shoff + k * 40;
		if (std::string(reinterpret_cast<const char *>(img.data() + names + at<uint32_t>(img, sh)))
		    == ".altinstructions") {
			alt = at<uint32_t>(img, sh + 16);
			alt_len = at<uint32_t>(img, sh + 20);
		}
	}
	ASSERT_NE(alt, 0u);
	ASSERT_EQ(alt_len % 14, 0u);
	bool sep = false;
	for (uint32_t r = alt; r < alt + alt_len; r += 14) {
		const uint32_t site = r + at<int32_t>(img, r), repl = r + 4 + at<int32_t>(img, r + 4);
		const uint16_t feature = at<uint16_t>(img, r + 8);
		const uint8_t site_len = img[r + 12], repl_len = img[r + 13];
		EXPECT_LE(repl_len, site_len);
		EXPECT_LT(site + site_len, IMAGE_SIZE);
		EXPECT_LT(repl + repl_len, IMAGE_SIZE);
		EXPECT_TRUE(feature == 11 || feature == 32 + 27 || feature == 16 * 32 + 22 || feature == 20 * 32 + 2)
			<< feature;
		if (feature == 11) {
			sep = true;
			EXPECT_EQ(site, 0x563u);
			EXPECT_EQ(site_len, 4);
			const uint8_t sysenter[] = {0x89, 0xe5, 0x0f, 0x34};
			EXPECT_EQ(repl_len, 4);
			EXPECT_EQ(memcmp(img.data() + repl, sysenter, 4), 0);
		}
	}
	EXPECT_TRUE(sep);
}

// ---- The time functions, run here ----

namespace {
struct Call {
	long nr, a1, a2;
};
std::vector<Call> calls;
constexpr long FALLBACK = -1234;
} // namespace

extern "C" __attribute__((visibility("hidden"))) long vdso_host_record(long nr, long a1, long a2)
{
	calls.push_back({nr, a1, a2});
	return FALLBACK;
}
extern "C" void vdso_host_stub();
// The redirected entry routine: ecx and edx survive, as they do the real one.
asm(".text\n"
    ".globl vdso_host_stub\n"
    ".hidden vdso_host_stub\n"
    "vdso_host_stub:\n\t"
    "pushl %ecx\n\tpushl %edx\n\tsubl $8, %esp\n\t"
    "pushl %ecx\n\tpushl %ebx\n\tpushl %eax\n\t"
    "call vdso_host_record\n\t"
    "addl $20, %esp\n\tpopl %edx\n\tpopl %ecx\n\tret\n");

namespace {
struct ts32 {
	int32_t sec, nsec;
};
struct ts64 {
	int64_t sec, nsec;
};
struct tv32 {
	int32_t sec, usec;
};
struct tz32 {
	int32_t minuteswest, dsttime;
};
struct pvti {
	uint32_t version, pad0;
	uint64_t tsc_timestamp, system_time;
	uint32_t mul;
	int8_t shift;
	uint8_t flags;
} __attribute__((packed));
struct hvpage {
	uint32_t sequence, reserved;
	uint64_t scale;
	int64_t offset;
} __attribute__((packed));

inline uint64_t rdtsc()
{
	uint32_t lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (uint64_t(hi) << 32) | lo;
}

class VdsoRun : public ::testing::Test {
protected:
	uint8_t *area = nullptr;
	vdso_time_record *rec = nullptr;
	int (*clock_gettime)(int32_t, ts32 *) = nullptr;
	int (*clock_gettime64)(int32_t, ts64 *) = nullptr;
	int (*gettimeofday)(tv32 *, tz32 *) = nullptr;
	int32_t (*time)(int32_t *) = nullptr;
	int (*clock_getres)(int32_t, ts32 *) = nullptr;

	void SetUp() override
	{
		const auto img = read_image();
		ASSERT_EQ(img.size(), IMAGE_SIZE);
		void *p = mmap(nullptr, VVAR_SIZE + IMAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(p, MAP_FAILED);
		area = static_cast<uint8_t *>(p);
		uint8_t *text = area + VVAR_SIZE;
		memcpy(text, img.data(), IMAGE_SIZE);
		// The entry routine jumps to the recorder.
		const int32_t rel = int32_t(reinterpret_cast<uintptr_t>(&vdso_host_stub) -
					    reinterpret_cast<uintptr_t>(text + 0x565));
		text[0x560] = 0xe9;
		memcpy(text + 0x561, &rel, 4);
		rec = reinterpret_cast<vdso_time_record *>(area + VDSO_CLOCK_DATA_OFFSET);
		const Dynamic d(img);
		auto fn = [&](const char *name) { return text + d.sym(d.lookup_sysv(name)).value; };
		clock_gettime = reinterpret_cast<decltype(clock_gettime)>(fn("__vdso_clock_gettime"));
		clock_gettime64 = reinterpret_cast<decltype(clock_gettime64)>(fn("__vdso_clock_gettime64"));
		gettimeofday = reinterpret_cast<decltype(gettimeofday)>(fn("__vdso_gettimeofday"));
		time = reinterpret_cast<decltype(time)>(fn("__vdso_time"));
		clock_getres = reinterpret_cast<decltype(clock_getres)>(fn("__vdso_clock_getres"));
		calls.clear();
	}
	void TearDown() override
	{
		if (area)
			munmap(area, VVAR_SIZE + IMAGE_SIZE);
	}
	// Both records read by the counter (mode) with the given scaling.
	void counter(int32_t mode, uint32_t mult, uint32_t shift, uint64_t last, uint64_t max_cycles)
	{
		for (int r = 0; r < 2; r++) {
			rec[r].clock_mode = mode;
			rec[r].mult = mult;
			rec[r].shift = shift;
			rec[r].cycle_last = last;
			rec[r].max_cycles = max_cycles;
		}
	}
	pvti *pv() { return reinterpret_cast<pvti *>(area + 4096); }
	hvpage *hv() { return reinterpret_cast<hvpage *>(area + 2 * 4096); }
};
} // namespace

TEST_F(VdsoRun, WithoutAUsableClockTheSystemCallAnswers)
{
	ts32 ts{};
	ts64 t64{};
	tv32 tv{};
	tz32 tz{};
	EXPECT_EQ(clock_gettime(0, &ts), FALLBACK);
	EXPECT_EQ(clock_gettime64(1, &t64), FALLBACK);
	EXPECT_EQ(gettimeofday(&tv, &tz), FALLBACK);
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[0].nr, 265);
	EXPECT_EQ(calls[0].a1, 0);
	EXPECT_EQ(calls[0].a2, long(&ts));
	EXPECT_EQ(calls[1].nr, 403);
	EXPECT_EQ(calls[1].a1, 1);
	EXPECT_EQ(calls[1].a2, long(&t64));
	EXPECT_EQ(calls[2].nr, 78);
	EXPECT_EQ(calls[2].a1, long(&tv));
	EXPECT_EQ(calls[2].a2, long(&tz));
	// time() never calls the kernel; coarse clocks need no counter.
	rec[0].basetime[0].sec = 0x100000005ULL;
	rec[0].basetime[5] = {50, 123};
	EXPECT_EQ(time(nullptr), 5);
	EXPECT_EQ(clock_gettime(5, &ts), 0);
	EXPECT_EQ(ts.sec, 50);
	EXPECT_EQ(ts.nsec, 123);
	EXPECT_EQ(calls.size(), 3u);
}

TEST_F(VdsoRun, ClockIdsWithoutUserModeAnswersGoToTheKernel)
{
	counter(1, 0, 0, 0, ~0ULL);
	ts32 ts{};
	const int32_t ids[] = {2, 3, 8, 9, 10, 12, 13, 14, 15, 16, 100, -1, -6, INT32_MIN};
	for (int32_t id : ids) {
		calls.clear();
		EXPECT_EQ(clock_gettime(id, &ts), FALLBACK) << id;
		ASSERT_EQ(calls.size(), 1u) << id;
		EXPECT_EQ(calls[0].nr, 265);
		EXPECT_EQ(calls[0].a1, id);
		calls.clear();
		EXPECT_EQ(clock_getres(id, &ts), FALLBACK) << id;
		ASSERT_EQ(calls.size(), 1u) << id;
		EXPECT_EQ(calls[0].nr, 266);
	}
	calls.clear();
	for (int32_t id : {0, 1, 4, 5, 6, 7, 11})
		EXPECT_EQ(clock_gettime(id, &ts), 0) << id;
	EXPECT_TRUE(calls.empty());
}

TEST_F(VdsoRun, BaseTimesAreShiftedNormalisedAndTakenFromTheirRecord)
{
	counter(1, 0, 8, 0, ~0ULL); // a multiplier of 0: the base time alone
	rec[0].basetime[1] = {100, 2500000000ULL << 8};
	rec[0].basetime[0] = {0x100000007ULL, 999999999ULL << 8};
	rec[1].basetime[4] = {7, 5ULL << 8};
	rec[0].basetime[4] = {666, 666};
	rec[0].basetime[6] = {60, 999999999};
	ts32 ts{};
	ts64 t64{};
	EXPECT_EQ(clock_gettime(1, &ts), 0);
	EXPECT_EQ(ts.sec, 102);
	EXPECT_EQ(ts.nsec, 500000000);
	EXPECT_EQ(clock_gettime(4, &ts), 0); // the raw clock reads record 1
	EXPECT_EQ(ts.sec, 7);
	EXPECT_EQ(ts.nsec, 5);
	EXPECT_EQ(clock_gettime(6, &ts), 0); // coarse: plain nanoseconds
	EXPECT_EQ(ts.sec, 60);
	EXPECT_EQ(ts.nsec, 999999999);
	EXPECT_EQ(clock_gettime(0, &ts), 0); // the low 32 bits of the seconds
	EXPECT_EQ(ts.sec, 7);
	EXPECT_EQ(clock_gettime64(0, &t64), 0); // all 64
	EXPECT_EQ(t64.sec, 0x100000007LL);
	EXPECT_EQ(t64.nsec, 999999999);
	tv32 tv{};
	EXPECT_EQ(gettimeofday(&tv, nullptr), 0);
	EXPECT_EQ(tv.sec, 7);
	EXPECT_EQ(tv.usec, 999999);
	EXPECT_TRUE(calls.empty());
}

TEST_F(VdsoRun, ACounterBehindTheLastUpdateGivesTheBaseTime)
{
	counter(1, 1000, 0, rdtsc() + (1ULL << 40), 1ULL << 20);
	rec[0].basetime[0] = {10, 77};
	ts32 ts{};
	EXPECT_EQ(clock_gettime(0, &ts), 0);
	EXPECT_EQ(ts.sec, 10);
	EXPECT_EQ(ts.nsec, 77);
	EXPECT_TRUE(calls.empty());
}

TEST_F(VdsoRun, ALargeDeltaIsScaledWithTheWideProduct)
{
	// delta * 2^31 overflows 64 bits once the counter passes 2^33; the
	// result, delta / 2 nanoseconds, does not.
	counter(1, 1u << 31, 32, 0, 0);
	rec[0].basetime[1] = {0, 0};
	const uint64_t t0 = rdtsc();
	ASSERT_GT(t0, 1ULL << 33);
	ts64 t{};
	EXPECT_EQ(clock_gettime64(1, &t), 0);
	const uint64_t t1 = rdtsc();
	const uint64_t ns = uint64_t(t.sec) * 1000000000ULL + uint64_t(t.nsec);
	EXPECT_LT(t.nsec, 1000000000);
	EXPECT_GE(ns, t0 / 2);
	EXPECT_LE(ns, t1 / 2 + 1);
	// A base that carries into the product's high word: (delta * (2^32 - 1)
	// + 2^64 - 1) >> 32 is delta + 2^32 less about delta / 2^32.
	counter(1, 0xffffffffu, 32, 0, 0);
	rec[0].basetime[1] = {0, ~0ULL};
	const uint64_t t4 = rdtsc();
	EXPECT_EQ(clock_gettime64(1, &t), 0);
	const uint64_t t5 = rdtsc();
	const uint64_t ns3 = uint64_t(t.sec) * 1000000000ULL + uint64_t(t.nsec);
	EXPECT_GE(ns3, t4 + (1ULL << 32) - (t4 >> 32) - 2);
	EXPECT_LE(ns3, t5 + (1ULL << 32));
	// Within the safe bound the plain product is used: the same scale.
	counter(1, 1u << 8, 8, t1, ~0ULL);
	rec[0].basetime[1] = {0, 0};
	const uint64_t t2 = rdtsc();
	EXPECT_EQ(clock_gettime64(1, &t), 0);
	const uint64_t t3 = rdtsc();
	const uint64_t ns2 = uint64_t(t.sec) * 1000000000ULL + uint64_t(t.nsec);
	EXPECT_GE(ns2, t2 - t1);
	EXPECT_LE(ns2, t3 - t1);
	EXPECT_TRUE(calls.empty());
}

TEST_F(VdsoRun, ParavirtualAndHyperVClocks)
{
	ts32 ts{};
	// Paravirtual clock: unstable means the kernel answers.
	counter(2, 1, 0, 4000, ~0ULL);
	rec[0].basetime[0] = {0, 0};
	*pv() = {2, 0, 0, 5000, 0, 0, 0};
	EXPECT_EQ(clock_gettime(0, &ts), FALLBACK);
	EXPECT_EQ(calls.size(), 1u);
	pv()->flags = 1; // stable: system time + 0 * TSC
	EXPECT_EQ(clock_gettime(0, &ts), 0);
	EXPECT_EQ(ts.sec, 0);
	EXPECT_EQ(ts.nsec, 1000);
	// Hyper-V page: sequence 0 means not valid.
	counter(3, 1, 0, 8000, ~0ULL);
	*hv() = {0, 0, 0, 9000};
	calls.clear();
	EXPECT_EQ(clock_gettime(0, &ts), FALLBACK);
	EXPECT_EQ(calls.size(), 1u);
	hv()->sequence = 1;
	EXPECT_EQ(clock_gettime(0, &ts), 0);
	EXPECT_EQ(ts.nsec, 1000);
	EXPECT_EQ(calls.size(), 1u);
}

TEST_F(VdsoRun, TimeZoneTimeAndResolution)
{
	counter(0, 0, 0, 0, 0);
	rec[0].tz_minuteswest = -60;
	rec[0].tz_dsttime = 1;
	rec[0].hrtimer_res = 4000000;
	rec[0].basetime[0].sec = 1234;
	tz32 tz{};
	EXPECT_EQ(gettimeofday(nullptr, &tz), 0); // only the time zone, even without a clock
	EXPECT_EQ(tz.minuteswest, -60);
	EXPECT_EQ(tz.dsttime, 1);
	EXPECT_EQ(gettimeofday(nullptr, nullptr), 0);
	int32_t t = 0;
	EXPECT_EQ(time(nullptr), 1234);
	EXPECT_EQ(time(&t), 1234);
	EXPECT_EQ(t, 1234);
	ts32 res{};
	for (int32_t id : {0, 1, 4, 7, 11}) {
		res = {-1, -1};
		EXPECT_EQ(clock_getres(id, &res), 0);
		EXPECT_EQ(res.sec, 0);
		EXPECT_EQ(res.nsec, 4000000);
	}
	for (int32_t id : {5, 6}) {
		res = {-1, -1};
		EXPECT_EQ(clock_getres(id, &res), 0);
		EXPECT_EQ(res.sec, 0);
		EXPECT_EQ(res.nsec, 10000000);
		EXPECT_EQ(clock_getres(id, nullptr), 0);
	}
	EXPECT_TRUE(calls.empty());
}
