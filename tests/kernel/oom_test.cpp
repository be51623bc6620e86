// The out-of-memory killer on processes with address spaces of their
// own: badness, the choice of victim, the kill, exemptions, and the reaper
// tearing down a victim that cannot run.
#include <kavro/completion.h>
#include <kavro/fork.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/oom.h>
#include <kavro/pid.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <x86/tlbflush.h>

namespace {
struct hog {
	unsigned long pages;       // anonymous pages to fault in
	bool unkillable_wait;      // waits uninterruptibly (a kill cannot end it)
	struct completion ready, go;
	struct task_struct *task;
	struct mm_struct *mm;
};

int hog_main(void *arg)
{
	auto *h = static_cast<struct hog *>(arg);
	struct mm_struct *mm = mm_alloc();
	if (mm) {
		mm->search_base = TASK_UNMAPPED_BASE;
		unsigned long populate;
		mmap_write_lock(mm);
		const unsigned long addr = mm_do_mmap(mm, nullptr, 0, h->pages * PAGE_SIZE, 3, 0x22, 0, 0, &populate);
		mmap_write_unlock(mm);
		mmap_read_lock(mm);
		for (unsigned long i = 0; addr < TASK_SIZE && i < h->pages; i++)
			handle_mm_fault(vma_lookup(mm, addr + i * PAGE_SIZE), addr + i * PAGE_SIZE, FAULT_FLAG_WRITE, nullptr);
		mmap_read_unlock(mm);
		// The process now runs in it, as after an exec (exit drops it).
		spin_lock_irq(&current->attach_lock);
		struct mm_struct *old = current->active_mm;
		current->mm = current->active_mm = mm;
		switch_mm_irqs_off(old, mm, current);
		spin_unlock_irq(&current->attach_lock);
	}
	h->task = current;
	h->mm = mm;
	complete(&h->ready);
	long code = 0;
	if (h->unkillable_wait)
		wait_for_completion(&h->go);
	else if (wait_for_completion_killable(&h->go))
		code = current->group->group_exit_status;
	// Back on the kernel's tables before exit gives the space up.
	spin_lock_irq(&current->attach_lock);
	if (current->mm) {
		current->active_mm = &init_mm;
		switch_mm_irqs_off(current->mm, &init_mm, current);
	}
	spin_unlock_irq(&current->attach_lock);
	do_exit(code);
}

int start_hog(struct hog *h, unsigned long pages, bool unkillable = false)
{
	h->pages = pages;
	h->unkillable_wait = unkillable;
	init_completion(&h->ready);
	init_completion(&h->go);
	const int pid = user_mode_thread(hog_main, h, SIGCHLD);
	if (pid > 0)
		wait_for_completion(&h->ready);
	return pid;
}

bool run_oom(gfp_t gfp, int order)
{
	struct oom_control oc = {nullptr, nullptr, gfp, order, 0, nullptr, 0, CONSTRAINT_NONE};
	mutex_lock(&oom_lock);
	const bool ret = out_of_memory(&oc);
	mutex_unlock(&oom_lock);
	return ret;
}

int finish(struct hog *h, int pid)
{
	complete(&h->go);
	int status = 0;
	kernel_wait(pid, &status);
	return status;
}
} // namespace

KTEST(oom, the_largest_process_is_killed)
{
	struct hog small = {}, big = {}, exempt = {};
	const int ps = start_hog(&small, 64);
	const int pb = start_hog(&big, 256);
	const int pe = start_hog(&exempt, 512);
	KEXPECT_TRUE(ps > 0 && pb > 0 && pe > 0 && small.mm && big.mm && exempt.mm);
	if (ps <= 0 || pb <= 0 || pe <= 0)
		return;
	const unsigned long total = totalram_pages();
	const int s_points = oom_badness(small.task, total);
	const int b_points = oom_badness(big.task, total);
	// Resident pages (counters read without folding: within a batch per
	// processor) and page tables.
	KEXPECT_GE(s_points, 32);
	KEXPECT_GE(b_points - s_points, 128);
	// Never chosen, however large; and kernel threads never are.
	exempt.task->group->oom_score_adj = -1000;
	KEXPECT_EQ(oom_badness(exempt.task, total), INT_MIN);
	KEXPECT_EQ(oom_badness(get_current(), total), INT_MIN);
	// The adjustment counts per mille of memory.
	small.task->group->oom_score_adj = 500;
	KEXPECT_EQ(oom_badness(small.task, total), s_points + 500 * static_cast<int>(total / 1000));
	small.task->group->oom_score_adj = 0;
	// A request that may not touch file systems kills nobody.
	KEXPECT_TRUE(run_oom(GFP_NOFS, 0));
	KEXPECT_FALSE(tsk_is_oom_victim(big.task));
	// The real thing: the big one dies by SIGKILL, counted until it exits.
	KEXPECT_TRUE(run_oom(GFP_KERNEL, 0));
	int status = 0;
	KEXPECT_EQ(kernel_wait(pb, &status), pb);
	KEXPECT_EQ(status & 0x7f, SIGKILL);
	KEXPECT_EQ(oom_victims(), 0);
	// Equal candidates: the one found last in the task list.
	struct hog twin = {};
	const int pt = start_hog(&twin, 64);
	small.task->group->oom_flag_origin = false;
	KEXPECT_TRUE(run_oom(GFP_KERNEL, 0));
	KEXPECT_EQ(kernel_wait(pt, &status), pt);
	KEXPECT_EQ(status & 0x7f, SIGKILL);
	// The small one is left, killed from the keyboard; then only the
	// exempt one: the keyboard request finds nobody and gives up.
	KEXPECT_TRUE(run_oom(GFP_KERNEL, -1));
	KEXPECT_EQ(kernel_wait(ps, &status), ps);
	KEXPECT_FALSE(run_oom(GFP_KERNEL, -1));
	KEXPECT_EQ(finish(&exempt, pe), 0);
}

KTEST(oom, the_reaper_empties_a_victim_that_cannot_run)
{
	struct hog stuck = {};
	const int pid = start_hog(&stuck, 32, true);
	KEXPECT_TRUE(pid > 0 && stuck.mm);
	if (pid <= 0 || !stuck.mm)
		return;
	KEXPECT_GE(get_mm_counter(stuck.mm, MM_ANONPAGES), 32UL);
	mmgrab(stuck.mm);
	struct mm_struct *mm = stuck.mm;
	KEXPECT_TRUE(run_oom(GFP_KERNEL, 0));
	KEXPECT_TRUE(tsk_is_oom_victim(stuck.task));
	KEXPECT_EQ(oom_victims(), 1);
	// While the victim has not let go, another request waits for it.
	KEXPECT_TRUE(run_oom(GFP_KERNEL, 0));
	// Two seconds later the reaper takes its anonymous memory.
	for (int i = 0; i < 1000 && !test_bit(MMF_OOM_SKIP, &mm->mm_flags); i++)
		schedule_timeout_uninterruptible(HZ / 50);
	KEXPECT_TRUE(test_bit(MMF_OOM_SKIP, &mm->mm_flags));
	KEXPECT_TRUE(test_bit(MMF_UNSTABLE, &mm->mm_flags));
	KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0UL);
	int status = 0;
	complete(&stuck.go);
	KEXPECT_EQ(kernel_wait(pid, &status), pid);
	KEXPECT_EQ(status & 0x7f, SIGKILL);
	KEXPECT_EQ(oom_victims(), 0);
	mmdrop(mm);
}
