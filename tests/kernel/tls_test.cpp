// Thread-local-storage descriptors: set_thread_area and get_thread_area on
// descriptors in a user page, the GDT entries of the running task, and
// user threads whose %gs-based thread pointers survive being switched
// against each other.
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <x86/desc.h>
#include <x86/page.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/thread.h>
#include <x86/tls.h>

#include "user_pages.h"

using ktest_user::map_user_page;
using ktest_user::unmap_user_page;

namespace {
constexpr unsigned long TLS_DESC_PAGE = 0x40104000;
constexpr unsigned long TLS_UNMAPPED = 0x40107000;

struct user_desc *desc_page()
{
	return static_cast<struct user_desc *>(map_user_page(TLS_DESC_PAGE));
}

long set_area(const struct user_desc &d)
{
	*desc_page() = d;
	return do_set_thread_area(get_current(), -1, TLS_DESC_PAGE, 1);
}

void clear_slots()
{
	const struct user_desc empty = {0, 0, 0, UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT};
	set_tls_desc(get_current(), GDT_ENTRY_TLS_MIN, (const struct user_desc[3]){empty, empty, empty}, 3);
}

const u64 *this_gdt() { return get_cpu_gdt_rw(smp_processor_id()); }
} // namespace

KTEST(tls, entry_minus_one_takes_the_free_slots_in_order_then_esrch)
{
	KEXPECT_TRUE(desc_page() != nullptr);
	clear_slots();
	for (int want = 6; want <= 8; want++) {
		KEXPECT_EQ(set_area({0xffffffffu, 0x1000u * want, 0xfff, UDESC_SEG_32BIT}), 0);
		KEXPECT_EQ(desc_page()->entry_number, static_cast<u32>(want));
	}
	KEXPECT_EQ(set_area({0xffffffffu, 0x9000, 0xfff, UDESC_SEG_32BIT}), -ESRCH);
	// Freeing the middle slot makes it the next one taken.
	KEXPECT_EQ(set_area({7, 0, 0, UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT}), 0);
	KEXPECT_EQ(task_thread(get_current())->tls_slots[1], 0ULL);
	KEXPECT_EQ(set_area({0xffffffffu, 0xa000, 0xfff, UDESC_SEG_32BIT}), 0);
	KEXPECT_EQ(desc_page()->entry_number, 7U);
	// Without allocation, entry -1 is just an invalid index.
	*desc_page() = {0xffffffffu, 0xb000, 0xfff, UDESC_SEG_32BIT};
	KEXPECT_EQ(do_set_thread_area(get_current(), -1, TLS_DESC_PAGE, 0), -EINVAL);
	clear_slots();
}

KTEST(tls, descriptors_are_validated_and_empty_or_zero_ones_clear_the_slot)
{
	KEXPECT_TRUE(desc_page() != nullptr);
	struct row {
		u32 entry, base, limit, flags;
		long result;
		bool slot_set;
	};
	const row rows[] = {
		{6, 0x1000, 0xfff, UDESC_SEG_32BIT, 0, true},
		{6, 0x1000, 0xfff, UDESC_SEG_32BIT | (1u << UDESC_CONTENTS_SHIFT), 0, true}, // expand-down data
		{6, 0x1000, 0xfff, 0, -EINVAL, false},                                      // 16-bit
		{6, 0x1000, 0xfff, UDESC_SEG_32BIT | (2u << UDESC_CONTENTS_SHIFT), -EINVAL, false}, // code
		{6, 0x1000, 0xfff, UDESC_SEG_32BIT | UDESC_SEG_NOT_PRESENT, -EINVAL, false},
		// Marked not present, but empty: accepted, and the slot is cleared.
		{6, 0, 0, UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT, 0, false},
		{6, 0, 0, 0, 0, false}, // zero
		{5, 0x1000, 0xfff, UDESC_SEG_32BIT, -EINVAL, false},
		{9, 0x1000, 0xfff, UDESC_SEG_32BIT, -EINVAL, false},
	};
	for (const row &r : rows) {
		clear_slots();
		// A slot in use shows that empty and zero descriptors clear it.
		if (r.result == 0 && !r.slot_set)
			KEXPECT_EQ(set_area({6, 0x5000, 0xfff, UDESC_SEG_32BIT}), 0);
		KEXPECT_EQ(set_area({r.entry, r.base, r.limit, r.flags}), r.result);
		KEXPECT_EQ(task_thread(get_current())->tls_slots[0] != 0, r.slot_set);
		KEXPECT_EQ(this_gdt()[6], task_thread(get_current())->tls_slots[0]);
	}
	clear_slots();
	KEXPECT_EQ(do_set_thread_area(get_current(), -1, TLS_UNMAPPED, 1), -EFAULT);
	KEXPECT_EQ(do_get_thread_area(get_current(), 6, TLS_UNMAPPED), -EFAULT);
	KEXPECT_EQ(do_get_thread_area(get_current(), -1, TLS_UNMAPPED), -EFAULT);
}

KTEST(tls, the_gdt_descriptor_and_get_thread_area_round_trip)
{
	KEXPECT_TRUE(desc_page() != nullptr);
	clear_slots();
	const u32 flags = UDESC_SEG_32BIT | UDESC_LIMIT_IN_PAGES | UDESC_USEABLE;
	KEXPECT_EQ(set_area({6, 0x12345678, 0xabcde, flags}), 0);
	// Present ring-3 writable data, 32-bit, page granular, available bit set.
	KEXPECT_EQ(this_gdt()[6], 0x12daf3345678bcdeULL);
	KEXPECT_EQ(task_thread(get_current())->tls_slots[0], 0x12daf3345678bcdeULL);

	const u32 flags2 = UDESC_SEG_32BIT | UDESC_READ_EXEC_ONLY | (1u << UDESC_CONTENTS_SHIFT);
	KEXPECT_EQ(set_area({8, 0xfedcba98, 0x00fff, flags2}), 0);
	struct row {
		int idx;
		u32 base, limit, flags;
	};
	const row rows[] = {
		{6, 0x12345678, 0xabcde, flags},
		{8, 0xfedcba98, 0x00fff, flags2},
		// A free slot reads back as the empty descriptor.
		{7, 0, 0, UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT},
	};
	for (const row &r : rows) {
		memset(desc_page(), 0xaa, sizeof(struct user_desc));
		KEXPECT_EQ(do_get_thread_area(get_current(), r.idx, TLS_DESC_PAGE), 0);
		KEXPECT_EQ(desc_page()->entry_number, static_cast<u32>(r.idx));
		KEXPECT_EQ(desc_page()->base_addr, r.base);
		KEXPECT_EQ(desc_page()->limit, r.limit);
		KEXPECT_EQ(desc_page()->flags, r.flags);
	}
	// Entry -1 reads the entry number from the descriptor.
	desc_page()->entry_number = 8;
	KEXPECT_EQ(do_get_thread_area(get_current(), -1, TLS_DESC_PAGE), 0);
	KEXPECT_EQ(desc_page()->base_addr, 0xfedcba98U);
	desc_page()->entry_number = 9;
	KEXPECT_EQ(do_get_thread_area(get_current(), -1, TLS_DESC_PAGE), -EINVAL);
	KEXPECT_EQ(do_get_thread_area(get_current(), 5, TLS_DESC_PAGE), -EINVAL);
	clear_slots();
	KEXPECT_EQ(this_gdt()[6] | this_gdt()[7] | this_gdt()[8], 0ULL);
}

namespace {
u16 gs_now()
{
	u16 sel;
	asm volatile("movw %%gs, %0" : "=r"(sel));
	return sel;
}
} // namespace

// Changing the slot the loaded selector names reloads it; clearing it
// leaves the null selector instead of a fault.
KTEST(tls, the_loaded_selector_follows_its_slot)
{
	KEXPECT_TRUE(desc_page() != nullptr);
	clear_slots();
	// The kernel reads through the segment: its base is kernel memory
	// (a user page would be refused to the kernel).
	static u32 block[2] = {0x11111111, 0x22222222};
	const u32 base = reinterpret_cast<u32>(block);
	KEXPECT_EQ(set_area({6, base, 0xfff, UDESC_SEG_32BIT}), 0);
	load_gs_or_null(6 * 8 + 3);
	KEXPECT_EQ(gs_now(), 6U * 8 + 3);
	u32 v;
	asm volatile("movl %%gs:0, %0" : "=r"(v));
	KEXPECT_EQ(v, 0x11111111U);
	// A new base for the same slot takes effect at once.
	KEXPECT_EQ(set_area({6, base + 4, 0xfff, UDESC_SEG_32BIT}), 0);
	asm volatile("movl %%gs:0, %0" : "=r"(v));
	KEXPECT_EQ(v, 0x22222222U);
	// Cleared: the selector can no longer be loaded, and null replaces it.
	KEXPECT_EQ(set_area({6, 0, 0, UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT}), 0);
	KEXPECT_EQ(gs_now(), 0U);
	load_gs_or_null(0);
	clear_slots();
}

// Two user threads install a TLS descriptor with set_thread_area, load
// its selector into %gs, store their own marker through %gs, and then
// sleep in a loop; each time round they record the selector and what
// %gs:0 reads. The threads use the same GDT entry with different bases,
// so a switch that failed to load the next thread's slots would show the
// other thread's marker.
#define TLS_CODE 0x40100000
#define TLS_STACK_TOP 0x40103000
#define TLS_DATA_A 0x40105000
#define TLS_DATA_B 0x40106000
// Data page layout (offsets from %esi).
#define TD_RESULT 0x10
#define TD_SELECTOR 0x14
#define TD_SEEN_GS 0x18
#define TD_SEEN_VALUE 0x1c
#define TD_MARKER 0x30
#define TD_LOOPS 0x40
#define TD_TS 0x48
#define TD_TLS 0x800

asm(".pushsection .rodata.tls_blob, \"a\"\n"
    ".globl tls_blob_start\n"
    ".globl tls_blob_end\n"
    "tls_blob_start:\n\t"
    "movl $243, %eax\n\tmovl %esi, %ebx\n\tint $0x80\n\tmovl %eax, 0x10(%esi)\n\t"
    "movl 0(%esi), %eax\n\tshll $3, %eax\n\torl $3, %eax\n\tmovl %eax, 0x14(%esi)\n\t"
    "movw %ax, %gs\n\t"
    "movl 0x30(%esi), %eax\n\tmovl %eax, %gs:0\n"
    "1:\tincl 0x40(%esi)\n\t"
    "xorl %eax, %eax\n\tmovw %gs, %ax\n\tmovl %eax, 0x18(%esi)\n\t"
    "movl %gs:0, %eax\n\tmovl %eax, 0x1c(%esi)\n\t"
    "movl $162, %eax\n\tleal 0x48(%esi), %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "jmp 1b\n"
    "tls_blob_end:\n"
    ".popsection\n");
extern "C" const unsigned char tls_blob_start[], tls_blob_end[];

namespace {
int enter_tls_blob(void *data)
{
	struct pt_regs *regs = task_pt_regs(get_current());
	const unsigned long stack = reinterpret_cast<unsigned long>(data) == TLS_DATA_A ? TLS_STACK_TOP
											  : TLS_STACK_TOP - 0x800;
	start_thread(regs, TLS_CODE, stack);
	regs->si = reinterpret_cast<unsigned long>(data);
	return 0;
}

u32 word(const unsigned char *page, unsigned off)
{
	u32 v;
	memcpy(&v, page + off, sizeof(v));
	return v;
}

unsigned char *prepare_data(unsigned long uaddr, u32 marker)
{
	auto *page = static_cast<unsigned char *>(map_user_page(uaddr));
	if (!page)
		return nullptr;
	const struct user_desc d = {0xffffffffu, static_cast<u32>(uaddr + TD_TLS), 0xfff, UDESC_SEG_32BIT};
	memcpy(page, &d, sizeof(d));
	memset(page + TD_RESULT, 0xee, 0x10);
	memcpy(page + TD_MARKER, &marker, sizeof(marker));
	memset(page + TD_LOOPS, 0, 4);
	const s32 ts[2] = {0, 1000000}; // 1 ms
	memcpy(page + TD_TS, ts, sizeof(ts));
	return page;
}
} // namespace

KTEST(tls, user_thread_pointers_survive_switches_between_threads)
{
	auto *code = static_cast<unsigned char *>(map_user_page(TLS_CODE));
	void *stack = map_user_page(TLS_STACK_TOP - PAGE_SIZE);
	unsigned char *a = prepare_data(TLS_DATA_A, 0xaaaa0001);
	unsigned char *b = prepare_data(TLS_DATA_B, 0xbbbb0002);
	KEXPECT_TRUE(code && stack && a && b);
	if (!code || !stack || !a || !b)
		return;
	memcpy(code, tls_blob_start, static_cast<size_t>(tls_blob_end - tls_blob_start));
	KEXPECT_GT(user_mode_thread(enter_tls_blob, reinterpret_cast<void *>(TLS_DATA_A), 0), 0);
	KEXPECT_GT(user_mode_thread(enter_tls_blob, reinterpret_cast<void *>(TLS_DATA_B), 0), 0);
	for (int i = 0; i < 500 && (word(a, TD_LOOPS) < 20 || word(b, TD_LOOPS) < 20); i++)
		msleep(10);
	const struct {
		unsigned char *page;
		u32 marker;
	} threads[] = {{a, 0xaaaa0001}, {b, 0xbbbb0002}};
	for (const auto &t : threads) {
		KEXPECT_GE(word(t.page, TD_LOOPS), 20U);
		KEXPECT_EQ(word(t.page, TD_RESULT), 0U);
		KEXPECT_EQ(word(t.page, 0), 6U); // the first free slot
		KEXPECT_EQ(word(t.page, TD_SELECTOR), 6U * 8 + 3);
		KEXPECT_EQ(word(t.page, TD_SEEN_GS), 6U * 8 + 3);
		KEXPECT_EQ(word(t.page, TD_SEEN_VALUE), t.marker);
		KEXPECT_EQ(word(t.page, TD_TLS), t.marker);
	}
	// The thread running the test never had a slot: its entries are free.
	KEXPECT_EQ(task_thread(get_current())->tls_slots[0], 0ULL);
}
