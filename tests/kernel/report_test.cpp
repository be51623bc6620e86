// Warnings and exception-table fix-ups on the real processor: a warning's
// UD2 traps, is reported and execution goes on after it; a faulting
// instruction with an exception-table entry resumes at its fix-up.
#include <kavro/bug.h>
#include <kavro/checksum.h>
#include <kavro/console.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/list.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/setup.h>

namespace {
// The lines that name the reporting task: the one running the test.
const char *warning_banner()
{
	static char text[48];
	snprintf(text, sizeof(text), "WARNING: CPU: 0 PID: %d at ", current->pid);
	return text;
}

const char *id_line()
{
	static char text[64];
	snprintf(text, sizeof(text), "CPU: 0 UID: 0 PID: %d Comm: %s ", current->pid, current->comm);
	return text;
}

using ktest_log::captured;
using ktest_log::captured_len;
using ktest_log::capture_start;
using ktest_log::capture_stop;

int count(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

noinline bool warn_on(volatile int *v) { return WARN_ON(*v == 1); }
noinline bool warn_on_once(volatile int *v) { return WARN_ON_ONCE(*v == 1); }
noinline bool warn_with_text(volatile int *v) { return WARN(*v == 1, "odd value %d\n", *v); }

// Loads a word that may fault; a fault gives the trap number.
noinline unsigned long load_or_trap(const volatile unsigned long *addr, unsigned long *val)
{
	unsigned long trap = 0, v = 0;
	asm volatile("1:\tmovl (%2), %1\n"
		     "2:\n"
		     ".pushsection .text.unlikely\n"
		     "3:\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE_FAULT(1b, 3b)
		     : "+a"(trap), "+r"(v)
		     : "r"(addr)
		     : "memory");
	*val = v;
	return trap;
}

// Loads a selector into FS; a fault gives the trap number.
noinline unsigned long load_fs_or_trap(unsigned long selector)
{
	unsigned long trap = 0, saved;
	asm volatile("movl %%fs, %1\n"
		     "1:\tmovl %2, %%fs\n"
		     "\tmovl %1, %%fs\n"
		     "2:\n"
		     ".pushsection .text.unlikely\n"
		     "3:\tjmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE_FAULT(1b, 3b)
		     : "+a"(trap), "=&r"(saved)
		     : "r"(selector)
		     : "memory");
	return trap;
}
} // namespace

KTEST(report, warning_traps_reports_and_goes_on)
{
	volatile int v = 0;
	capture_start();
	KEXPECT_FALSE(warn_on(&v));
	v = 1;
	const bool fired = warn_on(&v);
	capture_stop();
	KEXPECT_TRUE(fired);
	KEXPECT_EQ(count(captured, CUT_HERE), 1);
	KEXPECT_EQ(count(captured, warning_banner()), 1);
	KEXPECT_EQ(count(captured, "---[ end trace 0000000000000000 ]---"), 1);
	KEXPECT_TRUE(strstr(captured, "Call Trace:") != nullptr);
	KEXPECT_TRUE(strstr(captured, id_line()) != nullptr);
	KEXPECT_TRUE(get_taint() & (1UL << TAINT_WARN));
}

KTEST(report, once_warning_fires_once_until_cleared)
{
	volatile int v = 1;
	capture_start();
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(warn_on_once(&v));
	const int first = count(captured, "WARNING: CPU:");
	const int first_cuts = count(captured, CUT_HERE);
	generic_bug_clear_once();
	KEXPECT_TRUE(warn_on_once(&v));
	KEXPECT_TRUE(warn_on_once(&v));
	capture_stop();
	KEXPECT_EQ(first, 1);
	KEXPECT_EQ(first_cuts, 1);
	KEXPECT_EQ(count(captured, "WARNING: CPU:"), 2);
}

KTEST(report, double_list_add_is_reported_and_refused)
{
	struct list_head head, a, b;
	INIT_LIST_HEAD(&head);
	list_add(&a, &head);
	list_add(&b, &head);
	// b already follows head: adding it there again is the double add.
	capture_start();
	list_add(&b, &head);
	capture_stop();
	KEXPECT_TRUE(strstr(captured, "list_add double add") != nullptr);
	KEXPECT_EQ(count(captured, CUT_HERE), 1);
	// The list is as it was: head, b, a.
	KEXPECT_EQ(head.next, &b);
	KEXPECT_EQ(b.next, &a);
	KEXPECT_EQ(a.next, &head);
	KEXPECT_EQ(head.prev, &a);
	KEXPECT_EQ(a.prev, &b);
	KEXPECT_EQ(b.prev, &head);
}

KTEST(report, warning_text_comes_after_one_cut_line)
{
	volatile int v = 1;
	capture_start();
	KEXPECT_TRUE(warn_with_text(&v));
	capture_stop();
	KEXPECT_EQ(count(captured, CUT_HERE), 1);
	const char *cut = strstr(captured, CUT_HERE);
	const char *msg = strstr(captured, "odd value 1\n");
	const char *banner = strstr(captured, "WARNING: CPU:");
	KEXPECT_TRUE(cut && msg && banner && cut < msg && msg < banner);
}

KTEST(report, ordinary_code_is_no_trap_site)
{
	KEXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&capture_start), nullptr), BUG_TRAP_TYPE_NONE);
	KEXPECT_EQ(report_bug(0, nullptr), BUG_TRAP_TYPE_NONE);
}

KTEST(report, exception_table_sorted_at_start_up)
{
	const size_t n = __stop___ex_table - __start___ex_table;
	KEXPECT_EQ(extable_unsorted, 0);
	KEXPECT_GE(n, 2U);
	for (size_t i = 1; i < n; i++)
		KEXPECT_LT(ex_to_insn(&__start___ex_table[i - 1]), ex_to_insn(&__start___ex_table[i]));
}

KTEST(report, page_fault_resumes_at_fixup)
{
	unsigned long val = 0;
	static volatile unsigned long word = 0x5a5a1234;
	KEXPECT_EQ(load_or_trap(&word, &val), 0UL);
	KEXPECT_EQ(val, 0x5a5a1234UL);

	// The first address past the direct mapping is not mapped.
	const volatile unsigned long *unmapped = static_cast<const volatile unsigned long *>(high_memory);
	val = 7;
	KEXPECT_EQ(load_or_trap(unmapped, &val), 14UL);
	KEXPECT_EQ(val, 0UL);
}

KTEST(report, general_protection_resumes_at_fixup)
{
	// A selector past the end of the descriptor table.
	KEXPECT_EQ(load_fs_or_trap(0xfff8), 13UL);
	KEXPECT_EQ(load_fs_or_trap(0), 0UL);
}

KTEST(report, stack_dump_identifies_itself)
{
	capture_start();
	dump_stack();
	capture_stop();
	KEXPECT_TRUE(strstr(captured, id_line()) == captured);
	KEXPECT_TRUE(strstr(captured, "Call Trace:\n") != nullptr);
}

// The checksum's computed jump and exception-table entries in the kernel's
// own (position-dependent) code.
namespace {
u16 plain_fold(const u8 *p, int len)
{
	u64 sum = 0;
	for (int i = 0; i < len; i++)
		sum += (i & 1) ? static_cast<u64>(p[i]) << 8 : p[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(sum);
}
} // namespace

KTEST(report, checksum_matches_plain_sum)
{
	static u8 buf[600];
	u32 x = 12345;
	for (auto &b : buf) {
		x = x * 1103515245 + 12345;
		b = static_cast<u8>(x >> 16);
	}
	static const int lengths[] = {0, 1, 2, 3, 5, 31, 127, 128, 129, 255, 513, 590};
	for (int offset = 0; offset < 4; offset++)
		for (int len : lengths) {
			u16 got = static_cast<u16>(~csum_fold(csum_partial(buf + offset, len, 0)));
			u16 want = plain_fold(buf + offset, len);
			KEXPECT_TRUE(got == want || (got % 0xffff == 0 && want % 0xffff == 0));
		}
}

KTEST(report, checksum_copy_from_faulting_source_gives_zero)
{
	// The source runs past the direct mapping.
	const u8 *end = static_cast<const u8 *>(high_memory);
	static u8 dst[256];
	KEXPECT_EQ(csum_partial_copy_generic(end - 100, dst, 200), 0U);
	KEXPECT_EQ(csum_partial_copy_generic(end - 3, dst, 6), 0U);
	KEXPECT_NE(csum_partial_copy_generic(end - 64, dst, 64), 0U);
	KEXPECT_EQ(memcmp(dst, end - 64, 64), 0);
}
