// The address-space record. Only what switching and TLB flushing need is
// here so far; the address-space code adds its mappings, counters and
// locks to the same structure.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <x86/atomic64.h>

struct anon_vma;
struct file;
struct mmu_notifier_subscriptions;
struct page;
struct vma_operations;

// The processor layer's per-address-space state.
struct mm_context {
	u64 ctx_id;                       // unique per address space, never reused
	atomic64_t tlb_gen;               // raised by every flush request
	unsigned long next_trim_cpumask;  // jiffies: when to drop stale CPU-mask bits
	atomic_t perf_rdpmc_allowed;      // reading performance counters from user mode
};

struct mm_struct {
	u64 *pgd;                         // the page directory (four PAE entries)
	struct mm_context context;
	// Secondary TLB users (IOMMU, virtualisation) told of flushes, or null.
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	// Processors that may hold translations of this address space.
	struct cpumask cpu_bitmap;
	// Boundaries of the program image: code, data and the break.
	unsigned long start_code, end_code, end_data, brk;
	// The mapping lock: held for writing while mappings are made or
	// changed, for reading while they are looked up.
	struct rw_semaphore mmap_lock;
	unsigned long locked_vm;          // pages kept resident, against RLIMIT_MEMLOCK
	// Where the program's arguments and environment lie, under arg_lock.
	spinlock_t arg_lock;
	unsigned long arg_start, arg_end, env_start, env_end;
};

inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }

inline void mmap_init_lock(struct mm_struct *mm) { init_rwsem(&mm->mmap_lock); }
inline void mmap_write_lock(struct mm_struct *mm) { down_write(&mm->mmap_lock); }
// 0, or -EINTR when a fatal signal came first.
inline int mmap_write_lock_killable(struct mm_struct *mm) { return down_write_killable(&mm->mmap_lock); }
inline void mmap_write_unlock(struct mm_struct *mm) { up_write(&mm->mmap_lock); }
inline void mmap_read_lock(struct mm_struct *mm) { down_read(&mm->mmap_lock); }
inline void mmap_read_unlock(struct mm_struct *mm) { up_read(&mm->mmap_lock); }

// The kernel's own address space: the reference page directory, borrowed by
// kernel threads that never had another.
extern struct mm_struct init_mm;
// Records the kernel image's boundaries in init_mm.
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);

struct task_struct;
// Gives a new address space its context id and an empty CPU mask.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);

// One mapping of a user address space: [start_addr, end_addr), page
// aligned. The address-space code fills in the rest of its life.
struct vm_area_struct {
	unsigned long start_addr;
	unsigned long end_addr;
	struct mm_struct *owner_mm;
	u64 page_prot;                    // entry bits of new pages here
	unsigned long vm_flags;
	struct rb_node file_tree_node;    // in the file's tree of mappings
	unsigned long file_tree_last;
	struct list_head anon_chain_head;
	struct anon_vma *anon_vma;
	const struct vma_operations *ops;
	unsigned long page_offset;        // page index of start_addr in its object
	struct file *file;
	void *private_data;
};

// Mapping flags of the kernel's own making: may not be grown, left out of
// core dumps.
enum : unsigned long {
	VM_DONTEXPAND = 0x40000,
	VM_DONTDUMP = 0x4000000,
};

// Maps one kernel page at addr of a user mapping with the mapping's
// protection: 0, -EINVAL for an unsuitable mapping or page, -ENOMEM, or
// -EBUSY when the slot is already mapped.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
