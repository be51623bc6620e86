// The vDSO: the image as the kernel patched it, its dynamic symbols, its
// mapping into an address space ("[vvar]" and "[vdso]", their faults,
// mremap of the text), and its functions run in ring 3: system calls
// through __kernel_vsyscall (SYSENTER) against int $0x80, and the time
// functions against the system calls, counting every system call the
// vDSO makes.
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mm_types.h>
#include <kavro/mmzone.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/ktime.h>
#include <kavro/timer.h>
#include <kavro/vdso_time.h>
#include <x86/cpufeature.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include <x86/thread.h>
#include <x86/traps.h>
#include <x86/vdso.h>

#include "registered_sysctl.h"
#include "user_pages.h"

namespace {
// ---- The image's dynamic symbols, looked up as a C library would ----
struct elf_dyn {
	s32 tag;
	u32 val;
};
struct elf_sym {
	u32 name, value, size;
	u8 info, other;
	u16 shndx;
};

u32 rd32(const u8 *p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); }

// The value of a dynamic symbol of the image (an offset), or 0.
u32 vdso_sym(const u8 *image, const char *name)
{
	const u32 phoff = rd32(image + 28);
	const unsigned phnum = image[44] | image[45] << 8;
	const u8 *dyn = nullptr;
	for (unsigned i = 0; i < phnum; i++) {
		const u8 *ph = image + phoff + i * 32;
		if (rd32(ph) == 2) // PT_DYNAMIC
			dyn = image + rd32(ph + 4);
	}
	if (!dyn)
		return 0;
	u32 hash = 0, symtab = 0, strtab = 0;
	for (const auto *d = reinterpret_cast<const struct elf_dyn *>(dyn); d->tag; d++) {
		if (d->tag == 4)
			hash = d->val;
		else if (d->tag == 6)
			symtab = d->val;
		else if (d->tag == 5)
			strtab = d->val;
	}
	if (!hash || !symtab || !strtab)
		return 0;
	const u32 nchain = rd32(image + hash + 4);
	const auto *syms = reinterpret_cast<const struct elf_sym *>(image + symtab);
	for (u32 i = 1; i < nchain; i++)
		if (!strcmp(reinterpret_cast<const char *>(image + strtab + syms[i].name), name))
			return syms[i].value;
	return 0;
}

const u8 *image() { return static_cast<const u8 *>(vdso_image_32.data); }
} // namespace

KTEST(vdso, image_is_patched_for_this_processor)
{
	const u8 *img = image();
	KEXPECT_TRUE(img != nullptr);
	if (!img)
		return;
	KEXPECT_EQ(memcmp(img, "\177ELF", 4), 0);
	KEXPECT_EQ(vdso_image_32.size, 8192UL);
	// The entry routine: SYSENTER where the processor has it, else the
	// four filler bytes; int $0x80 ends at the landing pad either way.
	const u8 head[] = {0x51, 0x52, 0x55};
	const u8 sysenter[] = {0x89, 0xe5, 0x0f, 0x34};
	const u8 tail[] = {0xcd, 0x80, 0x5d, 0x5a, 0x59, 0xc3};
	KEXPECT_EQ(memcmp(img + 0x560, head, 3), 0);
	KEXPECT_EQ(memcmp(img + 0x563, sysenter, 4) == 0, boot_cpu_has(X86_FEATURE_SEP));
	KEXPECT_EQ(memcmp(img + 0x567, tail, 6), 0);
	const u8 sigreturn[] = {0x58, 0xb8, 119, 0, 0, 0, 0xcd, 0x80};
	const u8 rt_sigreturn[] = {0xb8, 173, 0, 0, 0, 0xcd, 0x80};
	KEXPECT_EQ(memcmp(img + 0x574, sigreturn, sizeof(sigreturn)), 0);
	KEXPECT_EQ(memcmp(img + 0x580, rt_sigreturn, sizeof(rt_sigreturn)), 0);

	const struct {
		const char *name;
		u32 value;
	} fixed[] = {{"__kernel_vsyscall", 0x560}, {"__kernel_sigreturn", 0x574}, {"__kernel_rt_sigreturn", 0x580}};
	for (const auto &f : fixed)
		KEXPECT_EQ(vdso_sym(img, f.name), f.value);
	const char *const timefns[] = {"__vdso_gettimeofday", "__vdso_time", "__vdso_clock_gettime",
				       "__vdso_clock_gettime64", "__vdso_clock_getres", "__vdso_getcpu"};
	for (const char *name : timefns) {
		const u32 v = vdso_sym(img, name);
		KEXPECT_GT(v, 0x580U);
		KEXPECT_LT(v, 8192U);
	}
	KEXPECT_EQ(vdso_sym(img, "vdso_vsyscall"), 0U); // internal names stay internal
	// The clock data lies at byte 128 of the vvar page.
	KEXPECT_EQ(reinterpret_cast<unsigned long>(vdso_time_records()),
		   reinterpret_cast<unsigned long>(vdso_vvar_page) + 128);
}

namespace {
struct mm_swap {
	struct task_struct *me = get_current();
	struct mm_struct *saved = me->mm;
	struct mm_struct *mm = mm_alloc();
	mm_swap()
	{
		if (mm) {
			mm->search_base = TASK_UNMAPPED_BASE;
			me->mm = mm;
		}
	}
	~mm_swap()
	{
		me->mm = saved;
		if (mm)
			mmput(mm);
	}
};

vm_fault_t fault_at(struct mm_struct *mm, unsigned long addr)
{
	mmap_read_lock(mm);
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	const vm_fault_t ret = vma ? handle_mm_fault(vma, addr, FAULT_FLAG_USER, nullptr) : VM_FAULT_SIGSEGV;
	mmap_read_unlock(mm);
	return ret;
}
} // namespace

KTEST(vdso, mapping_gives_vvar_and_vdso_and_their_faults)
{
	const int refs_before = atomic_read(&pfn_to_page(__pa(image()) >> PAGE_SHIFT)->_refcount);
	{
		mm_swap s;
		KEXPECT_TRUE(s.mm != nullptr);
		if (!s.mm)
			return;
		struct mm_struct *mm = s.mm;
		KEXPECT_EQ(vdso_mode_switch, 1U);
		KEXPECT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
		const unsigned long text = mm->context.vdso;
		KEXPECT_TRUE(mm->context.vdso_image == &vdso_image_32);
		KEXPECT_EQ(text & (PAGE_SIZE - 1), 0UL);
		KEXPECT_NE(text, 0UL);

		mmap_read_lock(mm);
		struct vm_area_struct *vvar = vma_lookup(mm, text - 0x4000);
		struct vm_area_struct *vdso = vma_lookup(mm, text);
		KEXPECT_TRUE(vvar && vdso);
		if (vvar && vdso) {
			KEXPECT_EQ(vvar->start_addr, text - 0x4000);
			KEXPECT_EQ(vvar->end_addr, text);
			KEXPECT_EQ(vdso->end_addr, text + 0x2000);
			KEXPECT_STREQ(vvar->ops->name(vvar), "[vvar]");
			KEXPECT_STREQ(vdso->ops->name(vdso), "[vdso]");
			const unsigned long vdso_bits = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
			const unsigned long vvar_bits = VM_READ | VM_MAYREAD | VM_PFNMAP | VM_IO | VM_DONTDUMP;
			KEXPECT_EQ(vdso->vm_flags & (vdso_bits | VM_WRITE), vdso_bits);
			KEXPECT_EQ(vvar->vm_flags & (vvar_bits | VM_WRITE), vvar_bits);
			// Special mappings are never cut.
			KEXPECT_EQ(vdso->ops->may_split(vdso, text + 0x1000), -EINVAL);
		}
		mmap_read_unlock(mm);

		// The text pages are the patched image's; the data page is the
		// kernel's vvar page, inserted as a raw frame.
		KEXPECT_EQ(fault_at(mm, text) & VM_FAULT_ERROR, 0U);
		KEXPECT_EQ(fault_at(mm, text + 0x1000) & VM_FAULT_ERROR, 0U);
		KEXPECT_EQ(pte_pfn(read_user_pte(mm, text)), __pa(image()) >> PAGE_SHIFT);
		KEXPECT_EQ(read_user_pte(mm, text) & _PAGE_RW, 0ULL);
		KEXPECT_EQ(fault_at(mm, text - 0x4000), VM_FAULT_NOPAGE);
		const u64 vvar_pte = read_user_pte(mm, text - 0x4000);
		KEXPECT_EQ(pte_pfn(vvar_pte), __pa(vdso_vvar_page) >> PAGE_SHIFT);
		KEXPECT_NE(vvar_pte & PTE_SPECIAL, 0ULL);
		KEXPECT_EQ(vvar_pte & _PAGE_RW, 0ULL);
		// No paravirtual clock, no Hyper-V page, never the time-namespace page.
		const unsigned long absent[] = {0x3000, 0x2000, 0x1000};
		for (unsigned long off : absent)
			KEXPECT_EQ(fault_at(mm, text - off), VM_FAULT_SIGBUS);
		KEXPECT_EQ(atomic_read(&pfn_to_page(__pa(image()) >> PAGE_SHIFT)->_refcount), refs_before + 1);

		// A fork's copy keeps the vDSO where it was, and its pages fault in.
		struct mm_struct *child = dup_mm(get_current(), mm);
		KEXPECT_TRUE(child != nullptr);
		if (child) {
			KEXPECT_EQ(child->context.vdso, text);
			KEXPECT_TRUE(child->context.vdso_image == &vdso_image_32);
			KEXPECT_EQ(fault_at(child, text) & VM_FAULT_ERROR, 0U);
			KEXPECT_EQ(pte_pfn(read_user_pte(child, text)), __pa(image()) >> PAGE_SHIFT);
			fault_at(child, text - 0x4000);
			KEXPECT_EQ(pte_pfn(read_user_pte(child, text - 0x4000)), __pa(vdso_vvar_page) >> PAGE_SHIFT);
			mmput(child);
		}
	}
	// Tearing the address space down gives the image page its reference back.
	KEXPECT_EQ(atomic_read(&pfn_to_page(__pa(image()) >> PAGE_SHIFT)->_refcount), refs_before);
}

KTEST(vdso, mremap_moves_the_text_and_a_task_returning_from_its_int80)
{
	mm_swap s;
	KEXPECT_TRUE(s.mm != nullptr);
	if (!s.mm)
		return;
	struct mm_struct *mm = s.mm;
	KEXPECT_EQ(map_vdso(&vdso_image_32, 0), 0);
	const unsigned long old_text = mm->context.vdso;
	const unsigned long target = 0x50000000;
	struct pt_regs *regs = task_pt_regs(get_current());
	const unsigned long saved_ip = regs->ip;
	regs->ip = old_text + 0x569;
	const unsigned long moved = mm_mremap(mm, old_text, 0x2000, 0x2000, 0x3 /* may move, fixed */, target);
	KEXPECT_EQ(moved, target);
	KEXPECT_EQ(mm->context.vdso, target);
	KEXPECT_EQ(regs->ip, target + 0x569);
	// Any other ip stays where it was.
	regs->ip = 0x12345678;
	KEXPECT_EQ(mm_mremap(mm, target, 0x2000, 0x2000, 0x3, target + 0x100000), target + 0x100000);
	KEXPECT_EQ(regs->ip, 0x12345678UL);
	KEXPECT_EQ(mm->context.vdso, target + 0x100000);
	regs->ip = saved_ip;
}

KTEST(vdso, sigreturn_landing_points_are_recognised_only_in_the_vdso)
{
	struct mm_struct *mm = get_current()->active_mm;
	const unsigned long saved = mm->context.vdso;
	const struct vdso_image *saved_image = mm->context.vdso_image;
	struct pt_regs regs = {};
	mm->context.vdso = 0x40000000;
	mm->context.vdso_image = nullptr;
	regs.ip = 0x4000057c;
	KEXPECT_FALSE(arch_syscall_is_vdso_sigreturn(&regs)); // no image in use
	mm->context.vdso_image = &vdso_image_32;
	const struct {
		unsigned long ip;
		bool is;
	} rows[] = {{0x4000057c, true}, {0x40000587, true}, {0x40000569, false}, {0x4000057a, false}, {0x587, false}};
	for (const auto &r : rows) {
		regs.ip = r.ip;
		KEXPECT_EQ(arch_syscall_is_vdso_sigreturn(&regs), r.is);
	}
	// The image has no exception table: nothing is fixed up.
	regs.ip = 0x40000600;
	KEXPECT_EQ(fixup_vdso_exception(&regs, 14, 4, 0x1000), 0);
	KEXPECT_EQ(regs.ip, 0x40000600UL);
	mm->context.vdso = saved;
	mm->context.vdso_image = saved_image;
}

// ---- Ring 3 ----
//
// The test maps two copies of the image into the kernel's address space
// (which its user threads run on), each with the vvar data page below it.
// Copy A is the process's vDSO (SYSENTER returns into it). In copy B the
// entry routine jumps to a counting stub, so every system call a time
// function makes is counted.
namespace vdso_ring3 {
constexpr unsigned long CODE = 0x40200000, DATA = 0x40201000, RES = 0x40202000, STACK_TOP = 0x40204000;
constexpr unsigned long A_TEXT = 0x40214000, B_TEXT = 0x40224000, STUB = CODE + 0xc00;
// DATA: the functions (absolute addresses), the counter, the done marker.
constexpr unsigned D_VSYSCALL = 0x00, D_GETTIME = 0x04, D_GTOD = 0x08, D_TIME = 0x0c, D_GETRES = 0x10,
		   D_GETCPU = 0x14, D_GETTIME64 = 0x18, D_COUNT = 0x1c, D_DONE = 0x20, D_LOOPS = 0x24,
		   D_TS = 0x28;
constexpr int NCLOCKS = 7; // 0, 1, 4, 5, 6, 7, 11
// RES: results.
constexpr unsigned R_PAIRS = 0x00;  // 5 pairs: int80, vsyscall
constexpr unsigned R_CLOCKS = 0x100; // per clock 0x20: ret, ts(8)
constexpr unsigned R_GTOD = 0x300;   // s1(8), ret, v(8), s2(8)
constexpr unsigned R_TZ = 0x330;     // ret, tz(8)
constexpr unsigned R_TIME = 0x340;   // t(null), t(ptr), stored
constexpr unsigned R_RES = 0x350;    // ret, res(8), ret null
constexpr unsigned R_COUNT1 = 0x360;
constexpr unsigned R_CPU2 = 0x370;   // vdso ret, count, int80 ret
constexpr unsigned R_RES16 = 0x380;  // vdso ret, count
constexpr unsigned R_GETCPU = 0x390; // ret, cpu, node
constexpr unsigned R_GT64 = 0x3a0;   // ret, ts(16)
constexpr unsigned R_SCRATCH = 0x400;

#define VU __attribute__((always_inline)) inline
template <typename T> VU volatile T *at(unsigned long a) { return reinterpret_cast<volatile T *>(a); }
VU long int80(long nr, long a, long b)
{
	long r;
	asm volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a), "c"(b) : "memory");
	return r;
}
VU long vsys(long nr, long a, long b)
{
	long r;
	asm volatile("call *%c4" : "=a"(r) : "0"(nr), "b"(a), "c"(b), "i"(DATA + D_VSYSCALL) : "memory");
	return r;
}
VU void pair(unsigned i, long nr, long b)
{
	*at<long>(RES + R_PAIRS + i * 8) = int80(nr, 0, b);
	*at<long>(RES + R_PAIRS + i * 8 + 4) = vsys(nr, 0, b);
}
using fn2 = int (*)(long, long);
using fn3 = int (*)(long, long, long);
VU fn2 f2(unsigned off) { return reinterpret_cast<fn2>(*at<unsigned long>(DATA + off)); }
VU void clock_round(unsigned i, long id)
{
	const unsigned long r = RES + R_CLOCKS + i * 0x20;
	*at<long>(r) = f2(D_GETTIME)(id, static_cast<long>(r + 4));
}
} // namespace vdso_ring3

// Runs in ring 3 from its copy in CODE: everything it needs is inlined,
// and it reaches memory only through absolute user addresses.
extern "C" noinline __section(".text.vdso_ring3_blob") void vdso_ring3_blob()
{
	using namespace vdso_ring3;
	// System calls both ways: getpid, getppid, a number without a call,
	// time(NULL), clock_getres(CLOCK_REALTIME). No table: constant data
	// would lie in kernel memory.
	pair(0, 20, 0);
	pair(1, 64, 0);
	pair(2, 17, 0);
	pair(3, 13, 0);
	pair(4, 266, static_cast<long>(RES + R_SCRATCH));
	// Each clock through the vDSO.
	clock_round(0, 0);
	clock_round(1, 1);
	clock_round(2, 4);
	clock_round(3, 5);
	clock_round(4, 6);
	clock_round(5, 7);
	clock_round(6, 11);
	int80(78, static_cast<long>(RES + R_GTOD), 0);
	*at<long>(RES + R_GTOD + 8) = f2(D_GTOD)(static_cast<long>(RES + R_GTOD + 12), 0);
	int80(78, static_cast<long>(RES + R_GTOD + 20), 0);
	*at<long>(RES + R_TZ) = f2(D_GTOD)(0, static_cast<long>(RES + R_TZ + 4));
	*at<long>(RES + R_TIME) = f2(D_TIME)(0, 0);
	*at<long>(RES + R_TIME + 4) = f2(D_TIME)(static_cast<long>(RES + R_TIME + 8), 0);
	*at<long>(RES + R_RES) = f2(D_GETRES)(5, static_cast<long>(RES + R_RES + 4));
	*at<long>(RES + R_RES + 12) = f2(D_GETRES)(5, 0);
	*at<long>(RES + R_COUNT1) = *at<long>(DATA + D_COUNT);
	// A per-process CPU clock and an unknown clock go to the kernel.
	*at<long>(RES + R_CPU2) = f2(D_GETTIME)(2, static_cast<long>(RES + R_SCRATCH));
	*at<long>(RES + R_CPU2 + 4) = *at<long>(DATA + D_COUNT);
	*at<long>(RES + R_CPU2 + 8) = int80(265, 2, static_cast<long>(RES + R_SCRATCH));
	*at<long>(RES + R_RES16) = f2(D_GETRES)(16, static_cast<long>(RES + R_SCRATCH));
	*at<long>(RES + R_RES16 + 4) = *at<long>(DATA + D_COUNT);
	*at<long>(RES + R_GETCPU) = reinterpret_cast<fn3>(*at<unsigned long>(DATA + D_GETCPU))(
		static_cast<long>(RES + R_GETCPU + 4), static_cast<long>(RES + R_GETCPU + 8), 0);
	*at<long>(RES + R_GT64) = f2(D_GETTIME64)(0, static_cast<long>(RES + R_GT64 + 4));
	*at<u32>(DATA + D_DONE) = 0x600dcafe;
	for (;;) {
		*at<u32>(DATA + D_LOOPS) = *at<u32>(DATA + D_LOOPS) + 1;
		int80(162, static_cast<long>(DATA + D_TS), 0);
	}
}

namespace {
using namespace vdso_ring3;
using ktest_user::map_user_frame;
using ktest_user::map_user_page;

// Copies the patched image to text, with the vvar data page below it.
bool place_copy(unsigned long text)
{
	for (unsigned long off = 0; off < vdso_image_32.size; off += PAGE_SIZE) {
		void *page = map_user_page(text + off);
		if (!page)
			return false;
		memcpy(page, image() + off, PAGE_SIZE);
	}
	return map_user_frame(text - 0x4000, __pa(vdso_vvar_page) >> PAGE_SHIFT, false);
}

int enter_blob(void *)
{
	start_thread(task_pt_regs(get_current()), CODE, STACK_TOP);
	return 0;
}

u32 word(const u8 *p, unsigned off)
{
	u32 v;
	memcpy(&v, p + off, 4);
	return v;
}
s64 ts_ns(const struct timespec64 &ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

void kernel_clocks(s64 out[NCLOCKS])
{
	struct timespec64 ts;
	out[0] = ktime_get_real();
	out[1] = ktime_get();
	out[2] = ktime_get_raw();
	ktime_get_coarse_real_ts64(&ts);
	out[3] = ts_ns(ts);
	ktime_get_coarse_ts64(&ts);
	out[4] = ts_ns(ts);
	out[5] = ktime_get_boottime();
	out[6] = ktime_get_clocktai();
}

s64 ns_of(const u8 *p, unsigned off)
{
	return static_cast<s64>(static_cast<s32>(word(p, off))) * 1000000000LL + static_cast<s32>(word(p, off + 4));
}
} // namespace

KTEST(vdso, ring3_system_calls_and_time_functions)
{
	auto *code = static_cast<u8 *>(map_user_page(CODE));
	auto *data = static_cast<u8 *>(map_user_page(DATA));
	auto *res = static_cast<u8 *>(map_user_page(RES));
	void *stack = map_user_page(STACK_TOP - PAGE_SIZE);
	KEXPECT_TRUE(code && data && res && stack && place_copy(A_TEXT) && place_copy(B_TEXT));
	if (!code || !data || !res || !stack)
		return;
	memcpy(code, reinterpret_cast<const void *>(&vdso_ring3_blob), 0xc00);
	// The counting stub: incl DATA+D_COUNT, then the int $0x80 entry.
	const u8 stub[] = {0xff, 0x05, 0, 0, 0, 0, 0x51, 0x52, 0x55, 0xcd, 0x80, 0x5d, 0x5a, 0x59, 0xc3};
	memcpy(code + 0xc00, stub, sizeof(stub));
	const u32 counter = DATA + D_COUNT;
	memcpy(code + 0xc02, &counter, 4);
	// Copy B's entry routine jumps to the stub.
	u8 *b_entry = static_cast<u8 *>(map_user_page(B_TEXT)) + 0x560;
	const s32 rel = static_cast<s32>(STUB - (B_TEXT + 0x565));
	b_entry[0] = 0xe9;
	memcpy(b_entry + 1, &rel, 4);

	memset(data, 0, PAGE_SIZE);
	memset(res, 0xee, PAGE_SIZE);
	const u32 fns[] = {A_TEXT + 0x560,
			   B_TEXT + vdso_sym(image(), "__vdso_clock_gettime"),
			   B_TEXT + vdso_sym(image(), "__vdso_gettimeofday"),
			   B_TEXT + vdso_sym(image(), "__vdso_time"),
			   B_TEXT + vdso_sym(image(), "__vdso_clock_getres"),
			   B_TEXT + vdso_sym(image(), "__vdso_getcpu"),
			   B_TEXT + vdso_sym(image(), "__vdso_clock_gettime64")};
	memcpy(data, fns, sizeof(fns));
	const s32 ts[2] = {0, 2000000};
	memcpy(data + D_TS, ts, sizeof(ts));

	// The kernel's clocks before and after, for clock ids 0, 1, 4, 5, 6, 7, 11.
	s64 before[NCLOCKS], after[NCLOCKS];
	kernel_clocks(before);
	// The threads run on the kernel's address space: its vDSO is copy A.
	init_mm.context.vdso = A_TEXT;
	init_mm.context.vdso_image = &vdso_image_32;
	KEXPECT_GT(user_mode_thread(enter_blob, nullptr, 0), 0);
	for (int i = 0; i < 500 && (word(data, D_DONE) != 0x600dcafe || word(data, D_LOOPS) < 2); i++)
		msleep(10);
	kernel_clocks(after);
	init_mm.context.vdso = 0;
	init_mm.context.vdso_image = nullptr;
	KEXPECT_EQ(word(data, D_DONE), 0x600dcafeU);

	// SYSENTER through __kernel_vsyscall and int $0x80 agree.
	for (unsigned i = 0; i < 5; i++)
		KEXPECT_EQ(word(res, R_PAIRS + i * 8 + 4), word(res, R_PAIRS + i * 8));
	KEXPECT_EQ(static_cast<s32>(word(res, R_PAIRS + 2 * 8)), -ENOSYS);

	// The clock mode the kernel publishes lets every clock be read in
	// user mode: no system call was made for any of them.
	KEXPECT_EQ(vdso_time_records()[0].clock_mode, 1);
	KEXPECT_EQ(word(res, R_COUNT1), 0U);
	constexpr s64 tick = 10000000;
	for (int i = 0; i < NCLOCKS; i++) {
		const unsigned r = R_CLOCKS + static_cast<unsigned>(i) * 0x20;
		KEXPECT_EQ(word(res, r), 0U);
		KEXPECT_LT(word(res, r + 8), 1000000000U);
		const s64 v = ns_of(res, r + 4);
		KEXPECT_GE(v, before[i] - tick);
		KEXPECT_LE(v, after[i] + tick);
	}
	KEXPECT_EQ(word(res, R_GTOD + 8), 0U);
	const s64 g1 = static_cast<s64>(word(res, R_GTOD)) * 1000000 + word(res, R_GTOD + 4);
	const s64 gv = static_cast<s64>(word(res, R_GTOD + 12)) * 1000000 + word(res, R_GTOD + 16);
	const s64 g2 = static_cast<s64>(word(res, R_GTOD + 20)) * 1000000 + word(res, R_GTOD + 24);
	KEXPECT_GE(gv, g1 - tick / 1000);
	KEXPECT_LE(gv, g2 + tick / 1000);
	KEXPECT_LT(word(res, R_GTOD + 16), 1000000U);
	// gettimeofday(NULL, tz) fills only the time zone.
	KEXPECT_EQ(word(res, R_TZ), 0U);
	KEXPECT_EQ(static_cast<s32>(word(res, R_TZ + 4)), vdso_time_records()[0].tz_minuteswest);
	KEXPECT_EQ(static_cast<s32>(word(res, R_TZ + 8)), vdso_time_records()[0].tz_dsttime);
	KEXPECT_GE(word(res, R_TIME), word(res, R_GTOD));
	KEXPECT_LE(word(res, R_TIME), word(res, R_GTOD + 20));
	KEXPECT_EQ(word(res, R_TIME + 4), word(res, R_TIME + 8));
	KEXPECT_EQ(word(res, R_RES), 0U);
	KEXPECT_EQ(word(res, R_RES + 4), 0U);
	KEXPECT_EQ(word(res, R_RES + 8), 10000000U);
	KEXPECT_EQ(word(res, R_RES + 12), 0U);
	// Clock 2 went to the kernel once, with the kernel's own answer; clock
	// id 16 once more.
	KEXPECT_EQ(word(res, R_CPU2 + 4), 1U);
	KEXPECT_EQ(word(res, R_CPU2), word(res, R_CPU2 + 8));
	KEXPECT_EQ(word(res, R_RES16 + 4), 2U);
	KEXPECT_NE(word(res, R_RES16), 0U); // the kernel refuses clock id 16
	KEXPECT_EQ(word(res, R_GETCPU), 0U);
	KEXPECT_LT(word(res, R_GETCPU + 4), 4U);
	KEXPECT_EQ(word(res, R_GETCPU + 8), 0U);
	KEXPECT_EQ(word(res, R_GT64), 0U);
	KEXPECT_GE(word(res, R_GT64 + 4), word(res, R_GTOD));
	KEXPECT_EQ(word(res, R_GT64 + 8), 0U); // seconds' high word
}

// Booted with "vdso32=0" or "vdso32=2": new programs get no vDSO.
KTEST(vdso_off, no_vdso_for_new_programs)
{
	KEXPECT_EQ(vdso_mode_switch, 0U);
	mm_swap s;
	KEXPECT_TRUE(s.mm != nullptr);
	if (!s.mm)
		return;
	KEXPECT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
	KEXPECT_EQ(s.mm->context.vdso, 0UL);
	KEXPECT_EQ(s.mm->mapping_count, 0);
}

// vm.vdso_enabled takes 0 and 1 only.
KTEST(vdso, the_sysctl_switches_the_vdso)
{
	const struct ctl_table *t = ktest_registered_sysctl("vm", "vdso_enabled");
	KEXPECT_TRUE(t != nullptr);
	if (!t)
		return;
	auto write = [t](const char *text) {
		char buf[8];
		strscpy(buf, text);
		size_t len = strlen(text);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	};
	const unsigned int saved = vdso_mode_switch;
	KEXPECT_EQ(write("0"), 0);
	KEXPECT_EQ(vdso_mode_switch, 0U);
	KEXPECT_NE(write("2"), 0);
	KEXPECT_EQ(vdso_mode_switch, 0U);
	KEXPECT_EQ(write("1"), 0);
	KEXPECT_EQ(vdso_mode_switch, 1U);
	vdso_mode_switch = saved;
}
