// I/O port permissions for user processes: ioperm grants or revokes ports
// in a per-task bitmap, iopl(3) allows every port. The processor checks
// user port accesses against the bitmap in its task-state segment, which
// is loaded lazily on the way back to user mode and switched off when a
// task with permissions is switched out.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/entry-common.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/irqflags.h>
#include <kavro/percpu.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <x86/io_bitmap.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/thread.h>

atomic64_t io_bitmap_generation;
DEFINE_PER_CPU(bool, __tss_limit_invalid);

namespace {
struct io_bitmap_obj *task_io_bitmap(struct task_struct *t)
{
	return static_cast<struct io_bitmap_obj *>(task_thread(t)->io_bitmap_ref);
}

struct io_bitmap_obj *alloc_io_bitmap(const struct io_bitmap_obj *from)
{
	auto *iobm = static_cast<struct io_bitmap_obj *>(kmalloc(sizeof(struct io_bitmap_obj), GFP_KERNEL));
	if (!iobm)
		return nullptr;
	if (from) {
		memcpy(iobm, from, sizeof(*iobm));
	} else {
		memset(iobm, 0, sizeof(*iobm));
		memset(iobm->bits, 0xff, sizeof(iobm->bits));
	}
	refcount_set(&iobm->refs, 1);
	return iobm;
}

// The descriptor's type 11 (busy) back to 9 (available), so that the task
// register can be loaded again with the full limit.
void reload_tss_after_limit_cut(unsigned int cpu)
{
	u64 *gdt = get_cpu_gdt_rw(cpu);
	gdt[GDT_ENTRY_TSS] &= ~(1ULL << 41);
	asm volatile("ltr %w0" : : "r"(__KERNEL_TSS) : "memory");
}
} // namespace

void native_tss_update_io_bitmap()
{
	const unsigned int cpu = smp_processor_id();
	struct tss_struct *tss = per_cpu_ptr(&cpu_tss_rw, cpu);
	struct task_struct *cur = get_current();
	struct arch_thread *t = task_thread(cur);

	if (!test_tsk_thread_flag(cur, TH_IO_BITMAP)) {
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
		return;
	}
	if (t->iopl_level == 3) {
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_ALL;
	} else {
		struct io_bitmap_obj *iobm = task_io_bitmap(cur);
		if (WARN_ON_ONCE(!iobm)) {
			clear_tsk_thread_flag(cur, TH_IO_BITMAP);
			tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
			return;
		}
		struct x86_io_bitmap *tb = &tss->io_bitmap;
		if (tb->tss_bitmap_seq != iobm->seq) {
			// Covers what the previous owner opened, so that it is closed again.
			const unsigned int n = iobm->used_bytes > tb->tss_bitmap_used ? iobm->used_bytes : tb->tss_bitmap_used;
			memcpy(tb->bitmap, iobm->bits, n);
			tb->tss_bitmap_used = iobm->used_bytes;
			tb->tss_bitmap_seq = iobm->seq;
		}
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID_MAP;
	}
	if (per_cpu(__tss_limit_invalid, cpu)) {
		reload_tss_after_limit_cut(cpu);
		per_cpu(__tss_limit_invalid, cpu) = false;
	}
}

void tss_update_io_bitmap(void) { native_tss_update_io_bitmap(); }

void task_update_io_bitmap()
{
	struct task_struct *cur = get_current();
	if (task_thread(cur)->iopl_level == 3 || task_io_bitmap(cur)) {
		// The segment follows on the way back to user mode.
		set_tsk_thread_flag(cur, TH_IO_BITMAP);
		return;
	}
	clear_tsk_thread_flag(cur, TH_IO_BITMAP);
	const unsigned long flags = arch_local_irq_save();
	native_tss_update_io_bitmap();
	arch_local_irq_restore(flags);
}

void io_bitmap_share(struct task_struct *tsk)
{
	struct io_bitmap_obj *iobm = task_io_bitmap(get_current());
	if (iobm) {
		refcount_inc(&iobm->refs);
		task_thread(tsk)->io_bitmap_ref = iobm;
	}
	set_tsk_thread_flag(tsk, TH_IO_BITMAP);
}

void io_bitmap_exit(struct task_struct *tsk)
{
	struct io_bitmap_obj *iobm = task_io_bitmap(tsk);
	task_thread(tsk)->io_bitmap_ref = nullptr;
	if (tsk == get_current())
		task_update_io_bitmap();
	if (iobm && refcount_dec_and_test(&iobm->refs))
		kfree(iobm);
}

long ksys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	if (from + num <= from || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;

	struct task_struct *cur = get_current();
	struct io_bitmap_obj *iobm = task_io_bitmap(cur);
	if (!iobm) {
		if (!turn_on)
			return 0;
		iobm = alloc_io_bitmap(nullptr);
		if (!iobm)
			return -ENOMEM;
	} else if (refcount_read(&iobm->refs) > 1) {
		// Shared with a parent or child: change a private copy.
		struct io_bitmap_obj *copy = alloc_io_bitmap(iobm);
		if (!copy)
			return -ENOMEM;
		io_bitmap_exit(cur);
		iobm = copy;
	}
	task_thread(cur)->io_bitmap_ref = iobm;
	set_tsk_thread_flag(cur, TH_IO_BITMAP);

	if (turn_on)
		bitmap_clear(iobm->bits, from, num);
	else
		bitmap_set(iobm->bits, from, num);

	// The last word that permits any port.
	int last = -1;
	for (int i = static_cast<int>(IO_BITMAP_LONGS) - 1; i >= 0; i--) {
		if (iobm->bits[i] != ~0UL) {
			last = i;
			break;
		}
	}
	if (last < 0) {
		io_bitmap_exit(cur);
		return 0;
	}
	iobm->used_bytes = static_cast<unsigned int>(last + 1) * sizeof(unsigned long);
	iobm->seq = static_cast<u64>(atomic64_add_return(1, &io_bitmap_generation));
	return 0;
}

long __ia32_sys_ioperm(const struct pt_regs *regs)
{
	return ksys_ioperm(regs->bx, regs->cx, static_cast<int>(regs->dx));
}

long __ia32_sys_iopl(const struct pt_regs *regs)
{
	const unsigned int level = static_cast<unsigned int>(regs->bx);
	struct arch_thread *t = task_thread(get_current());
	if (level > 3)
		return -EINVAL;
	if (level == t->iopl_level)
		return 0;
	if (level > t->iopl_level && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	t->iopl_level = level;
	task_update_io_bitmap();
	return 0;
}
