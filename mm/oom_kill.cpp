// The out-of-memory killer: when reclaim cannot satisfy an allocation that
// may not fail, one process is chosen by its memory use, killed, and its
// private memory torn down by the reaper thread even if it cannot run.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/mmzone.h>
#include <kavro/notifier.h>
#include <kavro/oom.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched_signal.h>
#include <kavro/signal.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/vmstat.h>
#include <kavro/wait.h>
#include <x86/fault.h>

DEFINE_MUTEX(oom_lock);
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

namespace {
constexpr short OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_REAPER_DELAY = 2 * HZ;
constexpr int MAX_OOM_REAP_RETRIES = 10;

bool oom_killer_disabled;
atomic_t oom_victims_count;
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);

struct task_struct *oom_reaper_th;
DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
struct thread_group_struct *oom_reaper_list;
DEFINE_SPINLOCK(oom_reaper_lock);

bool is_global_init(const struct task_struct *p) { return p->tgid == 1; }
bool is_kthread(const struct task_struct *p) { return p->flags & PF_KTHREAD; }
bool is_sysrq_oom(const struct oom_control *oc) { return oc->order == -1; }

unsigned long counter(struct mm_struct *mm, unsigned int member) { return get_mm_counter(mm, member); }

void task_lock_irq(struct task_struct *p) { spin_lock_irq(&p->attach_lock); }

bool in_vfork(struct task_struct *p)
{
	// Between a vfork and the child's exec or exit the child borrows its
	// parent's address space: killing it frees nothing.
	rcu_read_lock();
	const bool ret = p->vfork_waiter && p->report_parent && p->report_parent->mm == p->mm;
	rcu_read_unlock();
	return ret;
}
} // namespace

void task_unlock_irq(struct task_struct *p) { spin_unlock_irq(&p->attach_lock); }

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	rcu_read_lock();
	struct task_struct *t = p;
	do {
		task_lock_irq(t);
		if (t->mm) {
			rcu_read_unlock();
			return t;
		}
		task_unlock_irq(t);
		t = next_thread(t);
	} while (t != p);
	rcu_read_unlock();
	return nullptr;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t = p;
	do {
		struct mm_struct *t_mm = READ_ONCE(t->mm);
		if (t_mm)
			return t_mm == mm;
		t = next_thread(t);
	} while (t != p);
	return false;
}

int oom_badness(struct task_struct *p, unsigned long totalpages)
{
	if (is_global_init(p) || is_kthread(p))
		return INT_MIN;
	p = find_lock_task_mm(p);
	if (!p)
		return INT_MIN;
	const long adj = p->group->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &p->mm->mm_flags) || in_vfork(p)) {
		task_unlock_irq(p);
		return INT_MIN;
	}
	struct mm_struct *mm = p->mm;
	long points = static_cast<long>(get_mm_rss(mm) + counter(mm, MM_SWAPENTS) +
					static_cast<unsigned long>(atomic_long_read(&mm->page_table_bytes)) / PAGE_SIZE);
	task_unlock_irq(p);
	points += adj * static_cast<long>(totalpages / 1000);
	return static_cast<int>(points);
}

bool tsk_is_oom_victim(struct task_struct *tsk) { return tsk->group && tsk->group->oom_mm; }

int oom_victims(void) { return atomic_read(&oom_victims_count); }

namespace {
// Whether the group (and every other group sharing its address space) is
// on its way out: it frees its memory without being killed.
bool __task_will_free_mem(struct task_struct *task)
{
	struct thread_group_struct *sig = task->group;
	if (sig->group_flags & GF_GROUP_EXIT)
		return true;
	return thread_group_empty(task) && (task->flags & PF_EXITING);
}

bool task_will_free_mem(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	if (test_bit(MMF_OOM_SKIP, &mm->mm_flags))
		return false;
	if (mm_users(mm) <= 1)
		return true;
	bool ret = true;
	rcu_read_lock();
	for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr(); p = next_task(p)) {
		if (!process_shares_mm(p, mm) || p->group == task->group)
			continue;
		ret = __task_will_free_mem(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

void mark_oom_victim(struct task_struct *tsk)
{
	WARN_ON(oom_killer_disabled);
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
		return;
	set_tsk_thread_flag(tsk, TIF_MEMDIE);
	struct mm_struct *mm = tsk->mm;
	if (!cmpxchg(&tsk->group->oom_mm, static_cast<struct mm_struct *>(nullptr), mm))
		mmgrab(mm);
	atomic_inc(&oom_victims_count);
}

// ---- The reaper ----

// Tears the private and anonymous memory of mm down (mmap_lock held for
// reading); true when every such mapping was unmapped.
bool __oom_reap_task_mm(struct mm_struct *mm)
{
	// Faults may not put fresh pages into what is being emptied.
	set_bit(MMF_UNSTABLE, &mm->mm_flags);
	bool ret = true;
	MA_STATE(mas, &mm->vma_tree, 0, 0);
	for (void *entry = mas_find(&mas, TASK_SIZE - 1); entry; entry = mas_find(&mas, TASK_SIZE - 1)) {
		auto *vma = static_cast<struct vm_area_struct *>(entry);
		if (vma->vm_flags & (VM_HUGETLB | VM_PFNMAP))
			continue;
		// Shared file pages stay for reclaim to judge.
		if (vma->ops && (vma->vm_flags & VM_SHARED))
			continue;
		struct tlb_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		struct invalidation_range range;
		mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, mm, vma->start_addr, vma->end_addr);
		// A secondary user that would have to sleep makes this attempt fail.
		if (mmu_notifier_invalidate_range_start_nonblock(&range)) {
			tlb_finish_mmu(&tlb);
			ret = false;
			continue;
		}
		unmap_page_range(&tlb, vma, vma->start_addr, vma->end_addr);
		mmu_notifier_invalidate_range_end(&range);
		tlb_finish_mmu(&tlb);
	}
	return ret;
}

bool oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	if (!mmap_read_trylock(mm))
		return false;
	if (!test_bit(MMF_OOM_SKIP, &mm->mm_flags) && __oom_reap_task_mm(mm))
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
			tsk->pid, tsk->comm, counter(mm, MM_ANONPAGES) * 4, counter(mm, MM_FILEPAGES) * 4,
			counter(mm, MM_SHMEMPAGES) * 4);
	mmap_read_unlock(mm);
	return true;
}

void oom_reap_task(struct thread_group_struct *sig)
{
	struct task_struct *tsk = sig->oom_reap_task;
	struct mm_struct *mm = sig->oom_mm;
	int attempts = 0;
	while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk, mm))
		schedule_timeout_idle(HZ / 10);
	if (attempts > MAX_OOM_REAP_RETRIES && !test_bit(MMF_OOM_SKIP, &mm->mm_flags)) {
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->comm);
		sched_show_task(tsk);
	}
	// Reaped or not, the killer no longer waits for this one.
	set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	sig->oom_reap_task = nullptr;
	put_task_struct(tsk);
}

int oom_reaper(void *)
{
	for (;;) {
		struct thread_group_struct *sig = nullptr;
		wait_event(oom_reaper_wait, READ_ONCE(oom_reaper_list) != nullptr);
		spin_lock_irq(&oom_reaper_lock);
		if (oom_reaper_list) {
			sig = oom_reaper_list;
			oom_reaper_list = sig->oom_reap_next;
		}
		spin_unlock_irq(&oom_reaper_lock);
		if (sig)
			oom_reap_task(sig);
	}
	return 0;
}

void wake_oom_reaper(struct timer_list *timer)
{
	struct thread_group_struct *sig = container_of(timer, struct thread_group_struct, oom_reap_timer);
	// The victim finished on its own.
	if (test_bit(MMF_OOM_SKIP, &sig->oom_mm->mm_flags)) {
		struct task_struct *tsk = sig->oom_reap_task;
		sig->oom_reap_task = nullptr;
		put_task_struct(tsk);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&oom_reaper_lock, flags);
	sig->oom_reap_next = oom_reaper_list;
	oom_reaper_list = sig;
	spin_unlock_irqrestore(&oom_reaper_lock, flags);
	wake_up(&oom_reaper_wait);
}

// Gives the reaper the victim's address space after a grace of two
// seconds, in which the victim may finish on its own; once per space.
void queue_oom_reaper(struct task_struct *tsk)
{
	struct thread_group_struct *sig = tsk->group;
	if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &sig->oom_mm->mm_flags))
		return;
	get_task_struct(tsk);
	sig->oom_reap_task = tsk;
	timer_setup(&sig->oom_reap_timer, wake_oom_reaper, 0);
	mod_timer(&sig->oom_reap_timer, jiffies + OOM_REAPER_DELAY);
}

// ---- The report ----

void dump_tasks()
{
	pr_info("Tasks state (memory values in pages):\n");
	pr_info("[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes swapents oom_score_adj name\n");
	rcu_read_lock();
	for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr(); p = next_task(p)) {
		if (is_global_init(p) || is_kthread(p))
			continue;
		struct task_struct *task = find_lock_task_mm(p);
		if (!task)
			continue;
		struct mm_struct *mm = task->mm;
		pr_info("[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n", task->pid,
			task->cred->uid.val, task->tgid, mm->total_pages, get_mm_rss(mm), counter(mm, MM_ANONPAGES),
			counter(mm, MM_FILEPAGES), counter(mm, MM_SHMEMPAGES), atomic_long_read(&mm->page_table_bytes),
			counter(mm, MM_SWAPENTS), task->group->oom_score_adj, task->comm);
		task_unlock_irq(task);
	}
	rcu_read_unlock();
}

void dump_header(struct oom_control *oc)
{
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", get_current()->comm,
		oc->gfp_mask, &oc->gfp_mask, oc->order, get_current()->group->oom_score_adj);
	dump_stack();
	__show_mem(1, oc->nodemask, gfp_zone(oc->gfp_mask));
	if (sysctl_oom_dump_tasks)
		dump_tasks();
}

const char *const oom_constraint_text[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET", "CONSTRAINT_MEMORY_POLICY",
					   "CONSTRAINT_MEMCG"};

// ---- Killing ----

void __oom_kill_process(struct task_struct *victim, const char *message)
{
	struct task_struct *p = find_lock_task_mm(victim);
	if (!p) {
		pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message, victim->pid,
			victim->comm);
		put_task_struct(victim);
		return;
	}
	if (p != victim) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	struct mm_struct *mm = victim->mm;
	mmgrab(mm);
	count_vm_event(OOM_KILL);
	// The kill comes from the kernel: it cannot be blocked or ignored.
	do_send_sig_info(SIGKILL, SEND_PRIV, victim, PID_TGROUP);
	mark_oom_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, victim->pid, victim->comm, mm->total_pages * 4, counter(mm, MM_ANONPAGES) * 4,
	       counter(mm, MM_FILEPAGES) * 4, counter(mm, MM_SHMEMPAGES) * 4, victim->cred->uid.val,
	       static_cast<unsigned long>(atomic_long_read(&mm->page_table_bytes)) / 1024,
	       victim->group->oom_score_adj);
	task_unlock_irq(victim);

	// Every other process using the address space goes too; one the
	// system cannot lose (init) keeps it, and then it is not reaped.
	bool can_oom_reap = true;
	rcu_read_lock();
	for (struct task_struct *q = next_task(init_task_ptr()); q != init_task_ptr(); q = next_task(q)) {
		if (!process_shares_mm(q, mm) || q->group == victim->group)
			continue;
		if (is_global_init(q)) {
			can_oom_reap = false;
			set_bit(MMF_OOM_SKIP, &mm->mm_flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm, q->pid,
				q->comm);
			continue;
		}
		if (is_kthread(q))
			continue;
		do_send_sig_info(SIGKILL, SEND_PRIV, q, PID_TGROUP);
	}
	rcu_read_unlock();
	if (can_oom_reap)
		queue_oom_reaper(victim);
	mmdrop(mm);
	put_task_struct(victim);
}

void oom_kill_process(struct oom_control *oc, const char *message)
{
	static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
	struct task_struct *victim = oc->chosen;
	// Already on its way out: no need to kill, only to reap.
	task_lock_irq(victim);
	if (task_will_free_mem(victim)) {
		mark_oom_victim(victim);
		queue_oom_reaper(victim);
		task_unlock_irq(victim);
		put_task_struct(victim);
		return;
	}
	task_unlock_irq(victim);
	if (__ratelimit(&oom_rs)) {
		dump_header(oc);
		pr_info("oom-kill:constraint=%s,nodemask=(null),task=%s,pid=%d,uid=%d\n",
			oom_constraint_text[oc->constraint], victim->comm, victim->pid, victim->cred->uid.val);
	}
	__oom_kill_process(victim, message);
}

void select_bad_process(struct oom_control *oc)
{
	oc->chosen_points = INT_MIN;
	rcu_read_lock();
	for (struct task_struct *p = next_task(init_task_ptr()); p != init_task_ptr(); p = next_task(p)) {
		if (is_global_init(p) || is_kthread(p))
			continue;
		// A victim still releasing memory: wait for it instead.
		if (!is_sysrq_oom(oc) && p->group->oom_mm) {
			if (test_bit(MMF_OOM_SKIP, &p->group->oom_mm->mm_flags))
				continue;
			if (oc->chosen)
				put_task_struct(oc->chosen);
			oc->chosen = OOM_ABORT_CHOSEN;
			break;
		}
		const int points = p->group->oom_flag_origin ? INT_MAX : oom_badness(p, oc->totalpages);
		if (points == INT_MIN || points < oc->chosen_points)
			continue;
		if (oc->chosen)
			put_task_struct(oc->chosen);
		get_task_struct(p);
		oc->chosen = p;
		oc->chosen_points = points;
	}
	rcu_read_unlock();
}

void check_panic_on_oom(struct oom_control *oc)
{
	if (!sysctl_panic_on_oom || is_sysrq_oom(oc))
		return;
	dump_header(oc);
	panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}
} // namespace

bool out_of_memory(struct oom_control *oc)
{
	if (oom_killer_disabled)
		return false;
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0 && !is_sysrq_oom(oc))
		return true;
	struct task_struct *cur = get_current();
	if (task_will_free_mem(cur)) {
		mark_oom_victim(cur);
		queue_oom_reaper(cur);
		return true;
	}
	// Killing cannot help a request that may not touch file systems.
	if (!(oc->gfp_mask & __GFP_FS))
		return true;
	oc->constraint = CONSTRAINT_NONE;
	oc->nodemask = nullptr;
	oc->totalpages = totalram_pages();
	oc->chosen = nullptr;
	check_panic_on_oom(oc);
	if (sysctl_oom_kill_allocating_task && cur->mm && !is_global_init(cur) && !is_kthread(cur) &&
	    cur->group->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(cur);
		oc->chosen = cur;
		oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}
	select_bad_process(oc);
	if (!oc->chosen) {
		dump_header(oc);
		pr_warn("Out of memory and no killable processes...\n");
		if (!is_sysrq_oom(oc))
			panic("System is deadlocked on memory\n");
	}
	if (oc->chosen && oc->chosen != OOM_ABORT_CHOSEN)
		oom_kill_process(oc, "Out of memory");
	return oc->chosen != nullptr;
}

void exit_oom_victim(void)
{
	clear_tsk_thread_flag(get_current(), TIF_MEMDIE);
	if (!atomic_dec_return(&oom_victims_count))
		wake_up_all(&oom_victims_wait);
}

int register_oom_notifier(struct notifier_entry *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(struct notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

bool oom_killer_disable(long timeout)
{
	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);
	// Wait for the victims still counted, interruptibly and for at most
	// timeout ticks.
	long left = timeout;
	const long tick = static_cast<long>(HZ / 10) ? static_cast<long>(HZ / 10) : 1;
	while (atomic_read(&oom_victims_count) && left > 0 && !signal_pending(get_current())) {
		const long step = left < tick ? left : tick;
		left -= step - schedule_timeout_interruptible(step);
	}
	if (atomic_read(&oom_victims_count)) {
		oom_killer_enable();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
	pr_info("OOM killer enabled.\n");
}

void pagefault_out_of_memory()
{
	static DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);
	if (fatal_signal_pending(get_current()))
		return;
	if (__ratelimit(&pfoom_rs))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

namespace {
const struct ctl_table vm_oom_kill_table[] = {
	{"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
	{"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init oom_init()
{
	oom_reaper_th = kthread_create(oom_reaper, nullptr, "oom_reaper");
	if (!IS_ERR(oom_reaper_th))
		wake_up_process(oom_reaper_th);
	__register_sysctl_init("vm", vm_oom_kill_table, "vm_oom_kill_table", ARRAY_SIZE(vm_oom_kill_table));
	return 0;
}
} // namespace
subsys_initcall(oom_init);
