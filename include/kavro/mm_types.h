// The address-space record. Only what switching and TLB flushing need is
// here so far; the address-space code adds its mappings, counters and
// locks to the same structure.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/maple_tree.h>
#include <kavro/percpu_counter.h>
#include <kavro/rbtree.h>
#include <kavro/rwsem.h>
#include <kavro/seqlock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>
#include <x86/atomic64.h>

struct anon_vma;
struct file;
struct mmu_notifier_subscriptions;
struct page;
struct user_namespace;
struct vma_operations;
struct vdso_image;

// The processor layer's per-address-space state.
struct mm_context {
	u64 ctx_id;                       // unique per address space, never reused
	atomic64_t tlb_gen;               // raised by every flush request
	unsigned long next_trim_cpumask;  // jiffies: when to drop stale CPU-mask bits
	atomic_t perf_rdpmc_allowed;      // reading performance counters from user mode
	unsigned long vdso;               // the vDSO's text address, 0 when none is mapped
	const struct vdso_image *vdso_image; // the image mapped there
};

// Resident-page counters of an address space.
enum : unsigned int {
	MM_FILEPAGES = 0,
	MM_ANONPAGES = 1,
	MM_SWAPENTS = 2,
	MM_SHMEMPAGES = 3,
	NR_MM_COUNTERS = 4,
};

// Bits of mm_flags this code reads: the dump mode (0-1), the core-dump
// filter (2-10) and those named here.
enum : unsigned int {
	MMF_OOM_SKIP = 21,        // oom_skip: the OOM killer and reaper pass over it
	MMF_UNSTABLE = 22,        // mm_unstable: new anonymous pages are refused
	MMF_OOM_REAP_QUEUED = 25, // queued for the out-of-memory reaper once
	MMF_MULTIPROCESS = 26,    // mm_multiprocess: shared by several thread groups
	MMF_PINNED_ONCE = 27,     // mm_pinned_once: a page was pinned at least once
	MMF_DENY_WRITE_EXEC = 28, // deny_write_exec
	MMF_TOPDOWN = 31,         // topdown_layout: unmapped-area search runs top-down
};

// Words of the saved auxiliary vector (26 pairs).
constexpr unsigned int MM_SAVED_AUXV_WORDS = 52;

// One address space. Its users (user_count: the tasks running in it and
// short-term borrowers) keep the mappings alive; its holders (ref_count:
// all users together, lazy processors, observers) keep the record alive.
struct binfmt;

struct mm_struct {
	atomic_t ref_count;
	// The mappings keyed by [start_addr, end_addr - 1], under mmap_lock.
	struct maple_tree vma_tree;
	unsigned long search_base;        // bottom (bottom-up) or top (top-down) of the free-area search
	unsigned long legacy_search_base; // the bottom-up base of the legacy layout
	u64 *page_dir;                    // the page directory (four PAE entries)
	atomic_t user_count;
	atomic_long_t page_table_bytes;   // bytes of page-table pages installed for user addresses
	int mapping_count;                // mappings in vma_tree
	// Guards the installation of page-table pages and their entries, and
	// serialises stack growth.
	spinlock_t table_lock;
	// The mapping lock: held for writing while mappings are made or
	// changed, for reading while they are looked up or faulted in.
	struct rw_semaphore mmap_lock;
	unsigned long peak_rss, peak_pages;
	unsigned long total_pages;        // pages of all mappings
	unsigned long locked_pages;       // pages kept resident, against RLIMIT_MEMLOCK
	atomic64_t pinned_pages;
	unsigned long data_pages, exec_pages, stack_pages;
	unsigned long default_vm_flags;   // added to every new mapping
	// Boundaries of the program image, the break and the initial stack.
	unsigned long code_start, code_end, data_start, data_end;
	unsigned long brk_start, brk_end;
	unsigned long stack_start;
	// Where the program's arguments and environment lie, under arg_lock.
	spinlock_t arg_lock;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long mm_flags;
	// The program's auxiliary vector as exec built it: (type, value) pairs
	// ending with an empty one.
	unsigned long saved_auxv[MM_SAVED_AUXV_WORDS];
	// The executable format that loaded the program (its core writer).
	struct binfmt *binfmt;
	// Secondary TLB users (IOMMU, virtualisation) told of flushes, or null.
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	// Advanced around a fork's copy of copy-on-write mappings.
	seqcount_t write_protect_seq;
	atomic_t gathers_in_progress;     // TLB gathers running on this address space
	// Flushes deferred by reclaim: bits 0-14 count those announced, bits
	// 16-30 hold that count as of the last full flush.
	atomic_t batched_flush_state;
	struct percpu_counter rss_stat[NR_MM_COUNTERS];
	struct file *exec_file;
	struct user_namespace *owner_user_ns;
	struct list_head swap_list_link;
	struct work_item release_work;    // the asynchronous drops
	struct mm_context context;
	// Processors that may hold translations of this address space.
	struct cpumask cpu_bitmap;
	// Memory-barrier call registrations (copied to each run queue that
	// switches to this space).
	atomic_t membarrier_state;
};

inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }

inline void mmap_init_lock(struct mm_struct *mm) { init_rwsem(&mm->mmap_lock); }
inline void mmap_write_lock(struct mm_struct *mm) { down_write(&mm->mmap_lock); }
// 0, or -EINTR when a fatal signal came first.
inline int mmap_write_lock_killable(struct mm_struct *mm) { return down_write_killable(&mm->mmap_lock); }
inline void mmap_write_unlock(struct mm_struct *mm) { up_write(&mm->mmap_lock); }
inline void mmap_read_lock(struct mm_struct *mm) { down_read(&mm->mmap_lock); }
inline void mmap_read_unlock(struct mm_struct *mm) { up_read(&mm->mmap_lock); }
inline int mmap_read_lock_killable(struct mm_struct *mm) { return down_read_killable(&mm->mmap_lock); }
inline bool mmap_read_trylock(struct mm_struct *mm) { return down_read_trylock(&mm->mmap_lock); }
inline void mmap_write_downgrade(struct mm_struct *mm) { downgrade_write(&mm->mmap_lock); }
// Bit 0 of the count is the writer's.
inline bool mmap_lock_is_written(struct mm_struct *mm) { return atomic_long_read(&mm->mmap_lock.count) & 1; }
inline bool mmap_lock_is_held(struct mm_struct *mm) { return rwsem_is_locked(&mm->mmap_lock); }

// The kernel's own address space: the reference page directory, borrowed by
// kernel threads that never had another.
extern struct mm_struct init_mm;
// Records the kernel image's boundaries in init_mm.
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);

struct task_struct;
// Gives a new address space its context id and an empty CPU mask.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);

// One mapping of a user address space: [start_addr, end_addr), page
// aligned.
struct vm_area_struct {
	unsigned long start_addr;
	unsigned long end_addr;
	struct mm_struct *owner_mm;
	u64 page_prot;                    // entry bits of new pages here
	unsigned long vm_flags;
	struct rb_node file_tree_node;    // in its file's tree of mappings (i_mmap), when linked
	unsigned long file_tree_last;     // largest last page index below, in that tree
	struct list_head anon_chain_head; // links to the anon_vma records of its pages
	struct anon_vma *anon_vma;        // where its anonymous pages are filed, or null
	const struct vma_operations *ops; // null: private anonymous memory
	unsigned long page_offset;        // page index of start_addr in its object
	struct file *file;
	void *private_data;
};

// Mapping flags.
enum : unsigned long {
	VM_NONE = 0,
	VM_READ = 0x1,
	VM_WRITE = 0x2,
	VM_EXEC = 0x4,
	VM_SHARED = 0x8,
	VM_MAYREAD = 0x10,
	VM_MAYWRITE = 0x20,
	VM_MAYEXEC = 0x40,
	VM_MAYSHARE = 0x80,
	VM_GROWSDOWN = 0x100,
	VM_UFFD_MISSING = 0x200,
	VM_PFNMAP = 0x400,
	VM_UFFD_WP = 0x1000,
	VM_LOCKED = 0x2000,
	VM_IO = 0x4000,
	VM_SEQ_READ = 0x8000,
	VM_RAND_READ = 0x10000,
	VM_DONTCOPY = 0x20000,
	VM_DONTEXPAND = 0x40000,
	VM_LOCKONFAULT = 0x80000,
	VM_ACCOUNT = 0x100000,
	VM_NORESERVE = 0x200000,
	VM_HUGETLB = 0x400000,
	VM_SYNC = 0x800000,
	VM_PAT = 0x1000000,
	VM_WIPEONFORK = 0x2000000,
	VM_DONTDUMP = 0x4000000,
	VM_MIXEDMAP = 0x10000000,
	VM_HUGEPAGE = 0x20000000,
	VM_NOHUGEPAGE = 0x40000000,
	VM_MERGEABLE = 0x80000000,

	VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC,
	VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP,
	VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT,
	VM_STACK = VM_GROWSDOWN,
};

// Maps one kernel page at addr of a user mapping with the mapping's
// protection: 0, -EINVAL for an unsuitable mapping or page, -ENOMEM, or
// -EBUSY when the slot is already mapped.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
