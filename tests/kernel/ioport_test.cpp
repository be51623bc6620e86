// I/O port permissions: ioperm's ranges, capability and bitmap bookkeeping,
// sharing with a child until either changes it, iopl's levels, the copy in
// the task-state segment (switched off when the task is switched out), and
// a user thread that uses the port it was granted across switches.
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <x86/io_bitmap.h>
#include <x86/ptrace.h>
#include <x86/thread.h>

#include "test_threads.h"
#include "unprivileged.h"
#include "user_pages.h"

namespace {
struct io_bitmap_obj *my_bitmap() { return static_cast<struct io_bitmap_obj *>(task_thread(get_current())->io_bitmap_ref); }
bool my_flag() { return test_tsk_thread_flag(get_current(), TH_IO_BITMAP); }
bool port_open(const struct io_bitmap_obj *b, unsigned port) { return !((b->bits[port / 32] >> (port % 32)) & 1); }

// Drops whatever permissions the test thread holds.
void reset()
{
	if (my_bitmap())
		io_bitmap_exit(get_current());
	task_thread(get_current())->iopl_level = 0;
	task_update_io_bitmap();
}

struct tss_struct *my_tss() { return per_cpu_ptr(&cpu_tss_rw, smp_processor_id()); }

long iopl(unsigned long level)
{
	struct pt_regs regs = {};
	regs.bx = level;
	return __ia32_sys_iopl(&regs);
}

void load_bitmap()
{
	const unsigned long flags = arch_local_irq_save();
	native_tss_update_io_bitmap();
	arch_local_irq_restore(flags);
}
} // namespace

KTEST(ioport, ranges_and_the_capability)
{
	reset();
	const struct {
		unsigned long from, num;
		long result;
	} rows[] = {
		{0xfff8, 8, 0}, {0xfff9, 8, -EINVAL}, {0, 0, -EINVAL}, {0xffffffff, 2, -EINVAL},
		{0xffff, 1, 0}, {0x10000, 1, -EINVAL}, {0, 0x10000, 0},
	};
	for (const auto &r : rows) {
		KEXPECT_EQ(ksys_ioperm(r.from, r.num, 1), r.result);
		reset();
	}
	{
		unprivileged_scope u;
		KEXPECT_TRUE(u.ok());
		KEXPECT_EQ(ksys_ioperm(0x3f8, 8, 1), -EPERM);
		// Revoking needs no capability and, without a bitmap, allocates none.
		KEXPECT_EQ(ksys_ioperm(0x3f8, 8, 0), 0);
		KEXPECT_TRUE(my_bitmap() == nullptr);
		KEXPECT_FALSE(my_flag());
	}
}

KTEST(ioport, used_length_sequence_and_release)
{
	reset();
	KEXPECT_EQ(ksys_ioperm(0, 1, 1), 0);
	struct io_bitmap_obj *b = my_bitmap();
	KEXPECT_TRUE(b != nullptr);
	if (!b)
		return;
	KEXPECT_TRUE(my_flag());
	KEXPECT_EQ(b->used_bytes, 4U);
	KEXPECT_TRUE(port_open(b, 0));
	KEXPECT_FALSE(port_open(b, 1));
	const u64 seq = b->seq;
	KEXPECT_EQ(ksys_ioperm(65535, 1, 1), 0);
	KEXPECT_EQ(b->used_bytes, 8192U);
	KEXPECT_GT(b->seq, seq);
	KEXPECT_EQ(ksys_ioperm(65535, 1, 0), 0);
	KEXPECT_EQ(b->used_bytes, 4U);
	KEXPECT_EQ(ksys_ioperm(0x3f8, 8, 1), 0);
	KEXPECT_EQ(b->used_bytes, 0x80U); // ports 0x3f8-0x3ff end word 31
	// Revoking every open port frees the bitmap and clears the flag.
	KEXPECT_EQ(ksys_ioperm(0, 0x10000, 0), 0);
	KEXPECT_TRUE(my_bitmap() == nullptr);
	KEXPECT_FALSE(my_flag());
}

namespace {
int wait_for_stop(void *) {
	while (!kthread_should_stop())
		msleep(5);
	return 0;
}
} // namespace

KTEST(ioport, a_child_shares_the_bitmap_until_either_changes_it)
{
	reset();
	KEXPECT_EQ(ksys_ioperm(0x80, 1, 1), 0);
	struct io_bitmap_obj *parent = my_bitmap();
	struct task_struct *child = start_test_thread(wait_for_stop, nullptr, "ioport-child");
	KEXPECT_FALSE(IS_ERR(child));
	if (IS_ERR(child) || !parent)
		return;
	io_bitmap_share(child);
	KEXPECT_TRUE(task_thread(child)->io_bitmap_ref == parent);
	KEXPECT_TRUE(test_tsk_thread_flag(child, TH_IO_BITMAP));
	KEXPECT_EQ(refcount_read(&parent->refs), 2U);
	// The parent's change goes to a private copy.
	KEXPECT_EQ(ksys_ioperm(0x81, 1, 1), 0);
	struct io_bitmap_obj *copy = my_bitmap();
	KEXPECT_TRUE(copy != parent);
	KEXPECT_EQ(refcount_read(&parent->refs), 1U);
	KEXPECT_EQ(refcount_read(&copy->refs), 1U);
	KEXPECT_TRUE(port_open(copy, 0x80) && port_open(copy, 0x81));
	KEXPECT_TRUE(port_open(parent, 0x80));
	KEXPECT_FALSE(port_open(parent, 0x81));
	KEXPECT_TRUE(task_thread(child)->io_bitmap_ref == parent);
	io_bitmap_exit(child);
	KEXPECT_TRUE(task_thread(child)->io_bitmap_ref == nullptr);
	kthread_stop(child);
	reset();
}

KTEST(ioport, iopl_levels)
{
	reset();
	struct arch_thread *t = task_thread(get_current());
	KEXPECT_EQ(iopl(4), -EINVAL);
	KEXPECT_EQ(iopl(0), 0);
	KEXPECT_EQ(iopl(3), 0);
	KEXPECT_EQ(t->iopl_level, 3U);
	KEXPECT_TRUE(my_flag());
	load_bitmap();
	KEXPECT_EQ(my_tss()->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_VALID_ALL);
	{
		unprivileged_scope u;
		KEXPECT_TRUE(u.ok());
		// Lowering needs no capability, raising does.
		KEXPECT_EQ(iopl(0), 0);
		KEXPECT_FALSE(my_flag());
		KEXPECT_EQ(my_tss()->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
		KEXPECT_EQ(iopl(3), -EPERM);
		KEXPECT_EQ(iopl(0), 0);
	}
	KEXPECT_EQ(t->iopl_level, 0U);
	reset();
}

KTEST(ioport, the_segment_copy_closes_what_the_previous_owner_opened)
{
	reset();
	KEXPECT_EQ(ksys_ioperm(65535, 1, 1), 0);
	load_bitmap();
	struct tss_struct *tss = my_tss();
	KEXPECT_EQ(tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_VALID_MAP);
	const u8 *bm = reinterpret_cast<const u8 *>(tss->io_bitmap.bitmap);
	KEXPECT_EQ(bm[8191], 0x7fU);
	KEXPECT_EQ(tss->io_bitmap.tss_bitmap_used, 8192U);
	KEXPECT_EQ(tss->io_bitmap.tss_bitmap_seq, my_bitmap()->seq);
	// A smaller set replaces it: the copy reaches as far as the larger.
	KEXPECT_EQ(ksys_ioperm(65535, 1, 0), 0);
	KEXPECT_EQ(ksys_ioperm(2, 1, 1), 0);
	load_bitmap();
	KEXPECT_EQ(bm[8191], 0xffU);
	KEXPECT_EQ(bm[0], 0xfbU);
	KEXPECT_EQ(tss->io_bitmap.tss_bitmap_used, 4U);
	KEXPECT_EQ(bm[IO_BITMAP_BYTES], 0xffU); // the trailing byte the processor reads
	// Switching this task out switches the bitmap off.
	msleep(2);
	KEXPECT_EQ(my_tss()->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
	reset();
}

// A user thread asks for port 0x80 and writes to it, then sleeps and
// writes again each time round: its permissions come back into the
// segment after every switch.
#define IOP_CODE 0x40300000
#define IOP_DATA 0x40301000
#define IOP_STACK_TOP 0x40303000
asm(".pushsection .rodata.ioport_blob, \"a\"\n"
    ".globl ioport_blob_start\n"
    ".globl ioport_blob_end\n"
    "ioport_blob_start:\n\t"
    "movl $101, %eax\n\tmovl $0x80, %ebx\n\tmovl $1, %ecx\n\tmovl $1, %edx\n\tint $0x80\n\t"
    "movl %eax, 0x40301000\n"
    "1:\toutb %al, $0x80\n\t"
    "incl 0x40301004\n\t"
    "movl $162, %eax\n\tmovl $0x40301010, %ebx\n\txorl %ecx, %ecx\n\tint $0x80\n\t"
    "jmp 1b\n"
    "ioport_blob_end:\n"
    ".popsection\n");
extern "C" const unsigned char ioport_blob_start[], ioport_blob_end[];

namespace {
int enter_ioport_blob(void *)
{
	start_thread(task_pt_regs(get_current()), IOP_CODE, IOP_STACK_TOP);
	return 0;
}
} // namespace

KTEST(ioport, a_user_thread_uses_its_port_across_switches)
{
	auto *code = static_cast<u8 *>(ktest_user::map_user_page(IOP_CODE));
	auto *data = static_cast<u8 *>(ktest_user::map_user_page(IOP_DATA));
	void *stack = ktest_user::map_user_page(IOP_STACK_TOP - 4096);
	KEXPECT_TRUE(code && data && stack);
	if (!code || !data || !stack)
		return;
	memcpy(code, ioport_blob_start, static_cast<size_t>(ioport_blob_end - ioport_blob_start));
	memset(data, 0xee, 4);
	memset(data + 4, 0, 4);
	const s32 ts[2] = {0, 1000000};
	memcpy(data + 0x10, ts, sizeof(ts));
	KEXPECT_GT(user_mode_thread(enter_ioport_blob, nullptr, 0), 0);
	u32 loops = 0;
	for (int i = 0; i < 500 && loops < 10; i++) {
		msleep(10);
		memcpy(&loops, data + 4, 4);
	}
	u32 result;
	memcpy(&result, data, 4);
	KEXPECT_EQ(result, 0U);
	KEXPECT_GE(loops, 10U);
}

KTEST(ioport, a_cut_segment_limit_is_restored_and_a_lost_bitmap_denies_every_port)
{
	reset();
	KEXPECT_EQ(ksys_ioperm(0x80, 1, 1), 0);
	// After a virtual-machine exit cut the limit, the update reloads the
	// task register (from a descriptor marked available again).
	per_cpu(__tss_limit_invalid, smp_processor_id()) = true;
	load_bitmap();
	KEXPECT_FALSE(per_cpu(__tss_limit_invalid, smp_processor_id()));
	KEXPECT_EQ(my_tss()->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_VALID_MAP);
	reset();
	// The flag without a bitmap or level 3 is a broken invariant: no port
	// is allowed and the flag goes.
	set_tsk_thread_flag(get_current(), TH_IO_BITMAP);
	load_bitmap();
	KEXPECT_FALSE(my_flag());
	KEXPECT_EQ(my_tss()->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
}
