// Address-space lifetime: creating an empty address space, duplicating one
// at fork, the two reference counts and what each last drop tears down,
// and the mapping records' allocation helpers.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/jiffies.h>
#include <kavro/mm.h>
#include <kavro/mmu_notifier.h>
#include <kavro/pagemap.h>
#include <kavro/mm_util.h>
#include <kavro/printk.h>
#include <kavro/ptrace.h>
#include <kavro/rwsem.h>
#include <kavro/sched_signal.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>

namespace {
struct kmem_cache *mm_cachep;
struct kmem_cache *vm_area_cachep;

// The core-dump filter of address spaces made without a parent one.
unsigned long initial_dump_filter = 0x8c;

const char *const resident_page_types[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
							   "MM_SHMEMPAGES"};

int __init mm_caches_init()
{
	// The saved auxiliary vector is the one part copied to user space
	// (exec's initial stack, /proc/<pid>/auxv).
	struct kmem_cache_args args = {};
	args.align = 128;
	args.useroffset = offsetof(struct mm_struct, saved_auxv);
	args.usersize = sizeof(static_cast<struct mm_struct *>(nullptr)->saved_auxv);
	mm_cachep = __kmem_cache_create_args("mm_struct", sizeof(struct mm_struct), &args,
					     SLAB_PANIC | SLAB_HWCACHE_ALIGN);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(mm_caches_init);

int __init coredump_filter_setup(char *s)
{
	if (!s)
		return 0;
	initial_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x7fc;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

void free_mm(struct mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
	mt_init_flags(&mm->vma_tree, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN);
	atomic_set(&mm->user_count, 1);
	atomic_set(&mm->ref_count, 1);
	mmap_init_lock(mm);
	spin_lock_init(&mm->table_lock);
	spin_lock_init(&mm->arg_lock);
	mm->mapping_count = 0;
	INIT_LIST_HEAD(&mm->swap_list_link);
	atomic_long_set(&mm->page_table_bytes, 0);
	atomic64_set(&mm->pinned_pages, 0);
	atomic_set(&mm->gathers_in_progress, 0);
	seqcount_init(&mm->write_protect_seq);
	mm->exec_file = nullptr;
	mm->notifier_subscriptions = nullptr;
	memset(mm->rss_stat, 0, sizeof(mm->rss_stat));

	struct mm_struct *cur = get_current() ? get_current()->mm : nullptr;
	if (cur) {
		unsigned long flags = cur->mm_flags;
		if (flags & (1UL << 29))
			flags &= ~((1UL << 28) | (1UL << 29));
		mm->mm_flags = flags & (0x7ffUL | (1UL << 24) | (1UL << 28) | (1UL << 30) | (1UL << 31));
		mm->default_vm_flags = cur->default_vm_flags & (1UL << 30);
	} else {
		mm->mm_flags = initial_dump_filter;
		mm->default_vm_flags = 0;
	}

	if (!pgd_alloc(mm)) {
		free_mm(mm);
		return nullptr;
	}
	init_new_context(p, mm);
	mm->context.next_trim_cpumask = jiffies + HZ;
	if (percpu_counter_init_many(mm->rss_stat, 0, GFP_KERNEL | __GFP_ACCOUNT, NR_MM_COUNTERS)) {
		pgd_free(mm, mm->page_dir);
		free_mm(mm);
		return nullptr;
	}
	mm->owner_user_ns = nullptr;
	return mm;
}

void check_mm(struct mm_struct *mm)
{
	for (unsigned int i = 0; i < NR_MM_COUNTERS; i++) {
		const long x = static_cast<long>(percpu_counter_sum(&mm->rss_stat[i]));
		if (x)
			pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_page_types[i], x);
	}
	const long bytes = atomic_long_read(&mm->page_table_bytes);
	if (bytes)
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
}

// Copies the parent's mappings into the new address space; both
// mapping locks are held for writing.
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	unsigned long charge = 0;
	struct vm_area_struct *mpnt;
	MA_STATE(old_mas, &oldmm->vma_tree, 0, 0);
	MA_STATE(mas, &mm->vma_tree, 0, 0);

	mm->total_pages = oldmm->total_pages;
	mm->data_pages = oldmm->data_pages;
	mm->exec_pages = oldmm->exec_pages;
	mm->stack_pages = oldmm->stack_pages;

	int retval = __mt_dup(&oldmm->vma_tree, &mm->vma_tree, GFP_KERNEL);
	if (retval)
		return retval;
	mt_clear_in_rcu(&mm->vma_tree);

	while ((mpnt = static_cast<struct vm_area_struct *>(mas_find(&old_mas, ULONG_MAX))) != nullptr) {
		struct vm_area_struct *tmp;
		if (mpnt->vm_flags & VM_DONTCOPY) {
			mas_set_range(&mas, mpnt->start_addr, mpnt->end_addr - 1);
			retval = mas_store_gfp(&mas, nullptr, GFP_KERNEL);
			if (retval)
				goto loop_out;
			vm_stat_account(mm, mpnt->vm_flags, -static_cast<long>(vma_pages(mpnt)));
			continue;
		}
		if (__fatal_signal_pending(get_current())) {
			retval = -EINTR;
			goto loop_out;
		}
		charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			const unsigned long len = vma_pages(mpnt);
			if (__vm_enough_memory(mm->total_pages, static_cast<long>(len), false)) {
				retval = -ENOMEM;
				goto loop_out;
			}
			charge = len;
		}
		tmp = vm_area_dup(mpnt);
		if (!tmp) {
			retval = -ENOMEM;
			goto fail_nomem;
		}
		tmp->owner_mm = mm;
		if (tmp->vm_flags & VM_WIPEONFORK) {
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			retval = -ENOMEM;
			goto fail_nomem;
		}
		tmp->vm_flags &= ~VM_LOCKED_MASK;
		mas_set_range(&mas, tmp->start_addr, tmp->end_addr - 1);
		mas_store(&mas, tmp);
		if (mas_is_err(&mas)) {
			unlink_anon_vmas(tmp);
			vm_area_free(tmp);
			retval = -ENOMEM;
			goto fail_nomem;
		}
		mm->mapping_count++;
		if (tmp->ops && tmp->ops->open)
			tmp->ops->open(tmp);
		if (tmp->file)
			get_file(tmp->file);
		if (!(tmp->vm_flags & VM_WIPEONFORK))
			retval = copy_page_range(tmp, mpnt);
		if (retval) {
			mpnt = static_cast<struct vm_area_struct *>(mas_find(&old_mas, ULONG_MAX));
			goto loop_out;
		}
	}
	mt_set_in_rcu(&mm->vma_tree);
	return 0;

fail_nomem:
	vm_unacct_memory(static_cast<long>(charge));
loop_out:
	// Teardown stops where the copy stopped.
	if (mpnt) {
		mas_set_range(&mas, mpnt->start_addr, mpnt->end_addr - 1);
		mas_store(&mas, COPY_STOP_MARKER);
		set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	}
	set_bit(MMF_UNSTABLE, &mm->mm_flags);
	return retval;
}
} // namespace

struct mm_struct *mm_alloc()
{
	auto *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm, get_current());
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	struct task_struct *cur = get_current();
	WARN_ON_ONCE(cur && mm == cur->mm);
	WARN_ON_ONCE(cur && mm == cur->active_mm);
	// Never free the tables this processor still runs on: a task that
	// borrowed the address space may have left them loaded.
	if (cpu_tlbstate.cpu[smp_processor_id()].loaded_mm == mm)
		switch_mm(nullptr, &init_mm, nullptr);
	pgd_free(mm, mm->page_dir);
	mmu_notifier_subscriptions_destroy(mm);
	check_mm(mm);
	percpu_counter_destroy_many(mm->rss_stat, NR_MM_COUNTERS);
	free_mm(mm);
}

namespace {
// The teardown at the last user.
void __mmput(struct mm_struct *mm)
{
	exit_mmap(mm);
	if (mm->exec_file) {
		fput(mm->exec_file);
		mm->exec_file = nullptr;
	}
	mmdrop(mm);
}

void mmput_async_fn(struct work_item *work) { __mmput(container_of(work, struct mm_struct, release_work)); }
void mmdrop_async_fn(struct work_item *work) { __mmdrop(container_of(work, struct mm_struct, release_work)); }
} // namespace

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->user_count))
		__mmput(mm);
}

void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->user_count)) {
		INIT_WORK(&mm->release_work, mmput_async_fn);
		schedule_work(&mm->release_work);
	}
}

void mmdrop_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->ref_count)) {
		INIT_WORK(&mm->release_work, mmdrop_async_fn);
		schedule_work(&mm->release_work);
	}
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	if (task->flags & PF_KTHREAD)
		return nullptr;
	// exit_mm clears the pointer under the attach lock before dropping it.
	const unsigned long flags = _raw_spin_lock_irqsave(&task->attach_lock);
	struct mm_struct *mm = READ_ONCE(task->mm);
	if (mm)
		mmget(mm);
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
	return mm;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	// An exec cannot swap the address space while the check holds.
	struct rw_semaphore *lock = &task->group->exec_update_lock;
	if (down_read_killable(lock))
		return ERR_PTR<struct mm_struct>(-EINTR);
	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		mm = ERR_PTR<struct mm_struct>(-ESRCH);
	} else if (mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = ERR_PTR<struct mm_struct>(-EACCES);
	}
	up_read(lock);
	return mm;
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	auto *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, offsetof(struct mm_struct, cpu_bitmap));
	memset(&mm->cpu_bitmap, 0, sizeof(mm->cpu_bitmap));
	if (!mm_init(mm, tsk))
		return nullptr;
	mm->exec_file = oldmm->exec_file;
	int err = mmap_write_lock_killable(oldmm);
	if (err) {
		mmput(mm);
		return nullptr;
	}
	mmap_write_lock(mm);
	if (mm->exec_file)
		get_file(mm->exec_file);
	err = dup_mmap(mm, oldmm);
	mmap_write_unlock(mm);
	flush_tlb_mm_range(oldmm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
	mmap_write_unlock(oldmm);
	if (err) {
		mmput(mm);
		return nullptr;
	}
	mm->peak_rss = get_mm_rss(mm);
	mm->peak_pages = mm->total_pages;
	return mm;
}

unsigned long vma_flags(const struct vm_area_struct *vma) { return vma->vm_flags; }

const struct vma_operations dummy_vma_operations = {};

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	vma->owner_mm = mm;
	INIT_LIST_HEAD(&vma->anon_chain_head);
	vma->ops = &dummy_vma_operations;
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	*vma = *orig;
	INIT_LIST_HEAD(&vma->anon_chain_head);
	// A copy of a file mapping joins the file's mappings at once.
	vma->file_tree_node = {};
	vma_link_file_after(vma, orig);
	return vma;
}

void vm_area_free(struct vm_area_struct *vma)
{
	vma_unlink_file(vma);
	kmem_cache_free(vm_area_cachep, vma);
}

int mm_users(const struct mm_struct *mm) { return atomic_read(&mm->user_count); }
