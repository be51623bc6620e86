// prctl through the system-call table: argument checks, the flags it sets on
// the thread, its process and its address space, and the layout words.
#include <kavro/completion.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/mm_util.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "unprivileged.h"
#include "child_process.h"
#include "user_pages.h"

namespace {
using namespace ktest_child;
using ktest_user::USER_BASE;
constexpr unsigned int NR_PRCTL = 172;
constexpr unsigned long BAD = 0xC0000000ul;

long prctl(unsigned long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0,
	   unsigned long a5 = 0)
{
	struct pt_regs regs = {};
	regs.bx = option;
	regs.cx = a2;
	regs.dx = a3;
	regs.si = a4;
	regs.di = a5;
	return ia32_sys_call(&regs, NR_PRCTL);
}

struct user_page {
	u8 *k;
	user_page() { k = static_cast<u8 *>(ktest_user::map_user_page(USER_BASE)); }
	~user_page() { ktest_user::unmap_user_page(USER_BASE); }
};

// The caller runs on a scratch address space for the scope.
struct scratch_mm {
	struct mm_struct *saved, *mm;
	scratch_mm() : saved(current->mm), mm(mm_alloc())
	{
		if (!mm)
			return;
		mm->search_base = 0x40000000;
		current->mm = mm;
	}
	~scratch_mm()
	{
		current->mm = saved;
		if (mm)
			mmput(mm);
	}
};

} // namespace

KTEST(prctl, thread_controls_check_their_arguments)
{
	user_page page;
	KEXPECT_NE(page.k, static_cast<u8 *>(nullptr));
	if (!page.k)
		return;
	auto *word = reinterpret_cast<s32 *>(page.k);

	// Parent-death signal.
	KEXPECT_EQ(prctl(1, 65), -EINVAL);
	KEXPECT_EQ(prctl(1, 9), 0L);
	KEXPECT_EQ(prctl(2, USER_BASE), 0L);
	KEXPECT_EQ(*word, 9);
	KEXPECT_EQ(prctl(1, 0), 0L);
	KEXPECT_EQ(prctl(2, USER_BASE), 0L);
	KEXPECT_EQ(*word, 0);
	KEXPECT_EQ(prctl(2, BAD), -EFAULT);

	// Name: at most 15 characters, read back zero-padded.
	char saved[16];
	memcpy(saved, current->comm, sizeof(saved));
	memcpy(page.k + 64, "abcdefghijklmnopqrst", 21);
	KEXPECT_EQ(prctl(15, USER_BASE + 64), 0L);
	KEXPECT_EQ(strcmp(current->comm, "abcdefghijklmno"), 0);
	memcpy(page.k + 64, "xy", 3);
	KEXPECT_EQ(prctl(15, USER_BASE + 64), 0L);
	memset(page.k + 128, 0x5a, 32);
	KEXPECT_EQ(prctl(16, USER_BASE + 128), 0L);
	KEXPECT_EQ(strcmp(reinterpret_cast<char *>(page.k + 128), "xy"), 0);
	for (int i = 2; i < 16; i++)
		KEXPECT_EQ(page.k[128 + i], 0);
	KEXPECT_EQ(page.k[128 + 16], 0x5a);
	KEXPECT_EQ(prctl(15, BAD), -EFAULT);
	KEXPECT_EQ(prctl(16, BAD), -EFAULT);
	memcpy(current->comm, saved, sizeof(saved));

	// Timer slack: 0 restores the default; real-time tasks keep theirs.
	const long slack = prctl(30);
	KEXPECT_EQ(slack, static_cast<long>(current->default_timer_slack_ns));
	KEXPECT_EQ(prctl(29, 1000), 0L);
	KEXPECT_EQ(prctl(30), 1000L);
	const unsigned int policy = current->policy;
	current->policy = 1;
	KEXPECT_EQ(prctl(29, 7), 0L);
	current->policy = policy;
	KEXPECT_EQ(prctl(30), 1000L);
	KEXPECT_EQ(prctl(29, 0), 0L);
	KEXPECT_EQ(prctl(30), slack);

	// Machine-check kill policy: a bad mode still leaves the policy set.
	KEXPECT_EQ(prctl(34), 2L);
	KEXPECT_EQ(prctl(33, 1, 7), -EINVAL);
	KEXPECT_TRUE(current->flags & 0x80);
	KEXPECT_EQ(prctl(34), 0L);
	KEXPECT_EQ(prctl(33, 1, 1), 0L);
	KEXPECT_EQ(prctl(34), 1L);
	KEXPECT_EQ(prctl(33, 1, 2), 0L);
	KEXPECT_EQ(prctl(34), 2L);
	KEXPECT_EQ(prctl(33, 0, 1), -EINVAL);
	KEXPECT_EQ(prctl(33, 3), -EINVAL);
	KEXPECT_EQ(prctl(33, 0, 0, 1), -EINVAL);
	KEXPECT_EQ(prctl(33, 0), 0L);
	KEXPECT_EQ(prctl(34, 1), -EINVAL);
	KEXPECT_FALSE(current->flags & (0x80 | 0x08000000));

	// Timing, unknown options.
	KEXPECT_EQ(prctl(13), 0L);
	KEXPECT_EQ(prctl(14, 1), -EINVAL);
	KEXPECT_EQ(prctl(14, 0), 0L);
	KEXPECT_EQ(prctl(40), -EINVAL);
	KEXPECT_EQ(prctl(0), -EINVAL);
	KEXPECT_EQ(prctl(0x12345678), -EINVAL);

	// The I/O flusher mark needs the resource capability.
	KEXPECT_EQ(prctl(57, 2), -EINVAL);
	KEXPECT_EQ(prctl(57, 1), 0L);
	KEXPECT_EQ(prctl(58), 1L);
	{
		unprivileged_scope u;
		KEXPECT_EQ(prctl(57, 0), -EPERM);
		KEXPECT_EQ(prctl(58), -EPERM);
	}
	KEXPECT_EQ(prctl(57, 0), 0L);
	KEXPECT_EQ(prctl(58), 0L);
	KEXPECT_FALSE(current->flags & (PF_MEMALLOC_NOIO | 0x00100000));
}

namespace {
void no_new_privs(struct ktest *__kt)
{
	KEXPECT_EQ(prctl(39), 0L);
	KEXPECT_EQ(prctl(38, 2), -EINVAL);
	KEXPECT_EQ(prctl(38, 1, 1), -EINVAL);
	KEXPECT_EQ(prctl(39, 1), -EINVAL);
	KEXPECT_EQ(prctl(38, 1), 0L);
	KEXPECT_EQ(prctl(39), 1L);
	KEXPECT_EQ(prctl(38, 1), 0L);
	KEXPECT_EQ(prctl(39), 1L);
}

struct tree_test {
	struct completion go, grandchild_ready;
	int child, grandchild;
	bool child_marked, grandchild_marked, sibling_marked;
};
struct tree_test tt;

int tree_leaf(void *)
{
	wait_for_completion(&tt.go);
	do_exit(0);
}
int tree_middle(void *)
{
	tt.grandchild = kernel_thread(tree_leaf, nullptr, "prctl-leaf", SIGCHLD);
	complete(&tt.grandchild_ready);
	wait_for_completion(&tt.go);
	int status;
	kernel_wait(tt.grandchild, &status);
	do_exit(0);
}

void subreaper(struct ktest *__kt)
{
	init_completion(&tt.go);
	init_completion(&tt.grandchild_ready);
	tt.child = kernel_thread(tree_middle, nullptr, "prctl-mid", SIGCHLD);
	const int sibling = kernel_thread(tree_leaf, nullptr, "prctl-sib", SIGCHLD);
	wait_for_completion(&tt.grandchild_ready);
	KEXPECT_EQ(prctl(36, 5), 0L);
	KEXPECT_TRUE(current->group->is_subreaper);
	struct task_struct *c = find_get_task_by_vpid(tt.child), *g = find_get_task_by_vpid(tt.grandchild),
			   *s = find_get_task_by_vpid(sibling);
	KEXPECT_TRUE(c && g && s);
	if (c && g && s) {
		KEXPECT_TRUE(c->group->has_subreaper);
		KEXPECT_TRUE(g->group->has_subreaper);
		KEXPECT_TRUE(s->group->has_subreaper);
		KEXPECT_FALSE(c->group->is_subreaper);
	}
	if (c)
		put_task_struct(c);
	if (g)
		put_task_struct(g);
	if (s)
		put_task_struct(s);
	user_page page;
	if (page.k) {
		KEXPECT_EQ(prctl(37, USER_BASE), 0L);
		KEXPECT_EQ(*reinterpret_cast<s32 *>(page.k), 1);
		KEXPECT_EQ(prctl(37, BAD), -EFAULT);
	}
	KEXPECT_EQ(prctl(36, 0), 0L);
	KEXPECT_FALSE(current->group->is_subreaper);
	complete_all(&tt.go);
	int status;
	KEXPECT_EQ(kernel_wait(tt.child, &status), tt.child);
	KEXPECT_EQ(kernel_wait(sibling, &status), sibling);
}
} // namespace

KTEST(prctl, no_new_privileges_and_subreapers_reach_their_records)
{
	in_child(__kt, no_new_privs, "prctl-child");
	KEXPECT_EQ(prctl(39), 0L);
	in_child(__kt, subreaper, "prctl-child");
}

KTEST(prctl, address_space_flags_and_the_saved_vector)
{
	user_page page;
	if (!page.k)
		return;
	scratch_mm s;
	KEXPECT_NE(s.mm, static_cast<struct mm_struct *>(nullptr));
	if (!s.mm)
		return;

	// Dump mode.
	KEXPECT_EQ(prctl(4, 2), -EINVAL);
	KEXPECT_EQ(prctl(4, 1), 0L);
	KEXPECT_EQ(prctl(3), 1L);
	KEXPECT_EQ(prctl(4, 0), 0L);
	KEXPECT_EQ(prctl(3), 0L);

	// Transparent huge pages.
	KEXPECT_EQ(prctl(42), 0L);
	KEXPECT_EQ(prctl(41, 1, 1), -EINVAL);
	KEXPECT_EQ(prctl(41, 1), 0L);
	KEXPECT_EQ(prctl(42), 1L);
	KEXPECT_EQ(prctl(42, 1), -EINVAL);
	KEXPECT_EQ(prctl(41, 0), 0L);
	KEXPECT_EQ(prctl(42), 0L);

	// Deny write-execute: only bit 0, and bit 1 only with it; once set it
	// cannot change.
	KEXPECT_EQ(prctl(65, 2), -EINVAL);
	KEXPECT_EQ(prctl(65, 4), -EINVAL);
	KEXPECT_EQ(prctl(66), 0L);
	KEXPECT_EQ(prctl(65, 1), 0L);
	KEXPECT_EQ(prctl(65, 1), 0L);
	KEXPECT_EQ(prctl(65, 3), -EPERM);
	KEXPECT_EQ(prctl(65, 0), -EPERM);
	KEXPECT_EQ(prctl(66), 1L);

	// The saved vector: the whole of it, or nothing for size 0.
	auto *out = reinterpret_cast<u32 *>(page.k + 1024);
	memset(out, 0x5a, 256);
	KEXPECT_EQ(prctl(0x41555856, USER_BASE + 1024, 0), 208L);
	KEXPECT_EQ(out[0], 0x5a5a5a5au);
	auto *in = reinterpret_cast<u32 *>(page.k);
	for (int i = 0; i < 60; i++)
		in[i] = static_cast<u32>(i + 1);
	KEXPECT_EQ(prctl(35, 12, USER_BASE, 209), -EINVAL);
	KEXPECT_EQ(prctl(35, 12, BAD, 16), -EFAULT);
	KEXPECT_EQ(prctl(35, 12, USER_BASE, 16), 0L);
	KEXPECT_EQ(prctl(0x41555856, USER_BASE + 1024, 300), 208L);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(out[i], static_cast<u32>(i + 1));
	for (int i = 4; i < 52; i++)
		KEXPECT_EQ(out[i], 0u);
	KEXPECT_EQ(out[52], 0x5a5a5a5au);
	// The last pair is always empty.
	KEXPECT_EQ(prctl(35, 12, USER_BASE, 208), 0L);
	KEXPECT_EQ(prctl(0x41555856, USER_BASE + 1024, 208), 208L);
	KEXPECT_EQ(out[49], 50u);
	KEXPECT_EQ(out[50] | out[51], 0u);
	KEXPECT_EQ(prctl(0x41555856, BAD, 8), -EFAULT);
	{
		unprivileged_scope u;
		KEXPECT_EQ(prctl(35, 12, USER_BASE, 16), -EPERM);
	}
}

KTEST(prctl, layout_words_are_validated_together)
{
	scratch_mm s;
	if (!s.mm)
		return;
	struct mm_struct *mm = s.mm;
	mm->code_start = 0x08048000;
	mm->code_end = 0x08050000;
	mm->data_start = 0x08050000;
	mm->data_end = 0x08051000;
	mm->brk_start = mm->brk_end = 0x08052000;
	mm->stack_start = 0xbfff0000;
	mm->arg_start = 0xbfff1000;
	mm->arg_end = 0xbfff1010;
	mm->env_start = 0xbfff1010;
	mm->env_end = 0xbfff1020;
	// The stack's mapping: the last one below 0xbfff8000.
	KEXPECT_EQ(vm_mmap(nullptr, 0xbffe0000, 0x18000, 3, 0x32, 0), 0xbffe0000ul);

	const struct {
		unsigned long sub, value, a4;
		long expect;
	} cases[] = {
		{2, 0x08048000, 0, -EINVAL},  // end of code not above its start
		{2, 0x08060000, 0, 0},
		{1, 0xc0000000, 0, -EINVAL},  // beyond user space
		{1, 0x00000fff, 0, -EINVAL},  // below the mapping floor
		{3, 0x08052000, 0, -EINVAL},  // start of data above its end
		{7, 0x08060000, 0, 0},        // the break
		{6, 0x08070000, 0, -EINVAL},  // start of the break above it
		{5, 0xbfff4000, 0, 0},        // stack inside a mapping
		{9, 0xbfffc000, 0, -EFAULT},  // argument end above every mapping
		{9, 0xbfff2000, 0, 0},
		{14, 0x08048000, 0, -EINVAL}, // no such word
		{2, 0x08060000, 1, -EINVAL},  // a fourth argument
	};
	for (const auto &c : cases)
		KEXPECT_EQ(prctl(35, c.sub, c.value, c.a4), c.expect);
	KEXPECT_EQ(prctl(35, 2, 0x08060000, 0, 1), -EINVAL);
	KEXPECT_EQ(mm->code_end, 0x08060000ul);
	KEXPECT_EQ(mm->brk_end, 0x08060000ul);
	KEXPECT_EQ(mm->brk_start, 0x08052000ul);
	KEXPECT_EQ(mm->stack_start, 0xbfff4000ul);
	KEXPECT_EQ(mm->arg_end, 0xbfff2000ul);
	// The data limit bounds the break and data together.
	const unsigned long data_limit = current->group->rlimits[RLIMIT_DATA].rlim_cur;
	current->group->rlimits[RLIMIT_DATA].rlim_cur = 0x10000;
	KEXPECT_EQ(prctl(35, 7, 0x08070000), -EINVAL);
	current->group->rlimits[RLIMIT_DATA].rlim_cur = data_limit;
	KEXPECT_EQ(prctl(35, 7, 0x08070000), 0L);
	// A descriptor that is not open.
	KEXPECT_EQ(prctl(35, 13, 999), -EBADF);

	// Empty data, arguments and environment are valid; the data limit
	// itself is allowed.
	const struct {
		unsigned long sub, value;
	} equal_cases[] = {{4, 0x08050000}, {9, 0xbfff1000}, {11, 0xbfff1010}};
	for (const auto &c : equal_cases)
		KEXPECT_EQ(prctl(35, c.sub, c.value), 0L);
	const unsigned long used = (mm->brk_end - mm->brk_start) + (mm->data_end - mm->data_start);
	current->group->rlimits[RLIMIT_DATA].rlim_cur = used + 0x1000;
	KEXPECT_EQ(prctl(35, 7, mm->brk_end + 0x1000), 0L);
	KEXPECT_EQ(prctl(35, 7, mm->brk_end + 0x1000), -EINVAL);
	current->group->rlimits[RLIMIT_DATA].rlim_cur = data_limit;
}

KTEST(prctl, every_layout_word_is_checked_not_only_the_new_one)
{
	scratch_mm s;
	if (!s.mm)
		return;
	// A fresh address space: all words 0, below the mapping floor.
	KEXPECT_EQ(prctl(35, 2, 0x08060000), -EINVAL);
	KEXPECT_EQ(s.mm->code_end, 0ul);
	// The top word may not reach user space's end.
	struct mm_struct *mm = s.mm;
	mm->code_start = 0x08048000;
	mm->code_end = 0x08050000;
	mm->data_start = mm->data_end = 0x08050000;
	mm->brk_start = mm->brk_end = 0x08052000;
	mm->stack_start = 0xbfff0000;
	mm->arg_start = mm->arg_end = mm->env_start = mm->env_end = 0xbfff1000;
	KEXPECT_EQ(vm_mmap(nullptr, 0xbffe0000, 0x18000, 3, 0x32, 0), 0xbffe0000ul);
	KEXPECT_EQ(prctl(35, 11, 0xbfff4000), 0L);
	mm->env_end = 0xc0000000;
	KEXPECT_EQ(prctl(35, 1, 0x08048000), -EINVAL);
	mm->env_end = 0xbfffffff;
	KEXPECT_EQ(prctl(35, 1, 0x08048000), 0L);
	// Write-execute denial with its no-inherit bit in one go.
	KEXPECT_EQ(prctl(65, 3), 0L);
	KEXPECT_EQ(prctl(66), 3L);
	KEXPECT_EQ(prctl(65, 3), 0L);
	KEXPECT_EQ(prctl(65, 1), -EPERM);
}
