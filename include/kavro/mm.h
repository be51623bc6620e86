// Virtual memory: address spaces, their mappings, page faults and the
// page tables of user addresses.
#pragma once

#include <kavro/errno.h>
#include <x86/mmap_layout.h>
#include <kavro/gfp.h>
#include <kavro/maple_tree.h>
#include <kavro/mm_types.h>
#include <kavro/types.h>
#include <x86/page.h>

struct file;
struct page;
struct pt_regs;
struct task_struct;

constexpr unsigned long TASK_SIZE = 0xC0000000;
// The bottom of the fallback search area of the top-down layout.
constexpr unsigned long TASK_UNMAPPED_BASE = 0x40000000;
constexpr u64 PTE_SPECIAL = 0x200; // entries without a page descriptor behind them (the zero page)
constexpr unsigned int PG_anon_exclusive = 11; // the anonymous page is mapped by one address space only

// ---- Fault flags and results ----
enum : unsigned int {
	FAULT_FLAG_WRITE = 0x1,
	FAULT_FLAG_MKWRITE = 0x2,
	FAULT_FLAG_ALLOW_RETRY = 0x4,
	FAULT_FLAG_RETRY_NOWAIT = 0x8,
	FAULT_FLAG_KILLABLE = 0x10,
	FAULT_FLAG_TRIED = 0x20,
	FAULT_FLAG_USER = 0x40,
	FAULT_FLAG_REMOTE = 0x80,
	FAULT_FLAG_INSTRUCTION = 0x100,
	FAULT_FLAG_INTERRUPTIBLE = 0x200,
	FAULT_FLAG_UNSHARE = 0x400,
	FAULT_FLAG_ORIG_PTE_VALID = 0x800,
	FAULT_FLAG_VMA_LOCK = 0x1000,
	FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE,
};
using vm_fault_t = unsigned int;
enum : vm_fault_t {
	VM_FAULT_OOM = 0x1,
	VM_FAULT_SIGBUS = 0x2,
	VM_FAULT_MAJOR = 0x4,
	VM_FAULT_HWPOISON = 0x10,
	VM_FAULT_HWPOISON_LARGE = 0x20,
	VM_FAULT_SIGSEGV = 0x40,
	VM_FAULT_NOPAGE = 0x100,
	VM_FAULT_LOCKED = 0x200,
	VM_FAULT_RETRY = 0x400,
	VM_FAULT_FALLBACK = 0x800,
	VM_FAULT_DONE_COW = 0x1000,
	VM_FAULT_NEEDDSYNC = 0x2000,
	VM_FAULT_COMPLETED = 0x4000,
	VM_FAULT_ERROR = 0x873,
};

// One fault while it is being resolved.
struct vm_fault_ctx {
	struct vm_area_struct *vma;
	gfp_t gfp;
	unsigned long pgoff;       // page index of the fault in the mapping's object
	unsigned long addr;        // fault address rounded down to a page
	unsigned long fault_addr;  // the exact address
	unsigned int flags;
	u64 *pmd_slot;
	u64 *top_slot;
	u64 orig_entry;            // the entry read at the start (FAULT_FLAG_ORIG_PTE_VALID)
	struct page *copy_target;  // private copy of a file page (copy-on-write)
	struct page *page;         // what the fault operation returned
	u64 *pte_slot;             // the mapped bottom-level entry, or null
	spinlock_t *pte_lock;
	struct page *prealloc_table;
};

// A mapping owner's operations; an empty slot is the default behaviour.
struct vma_operations {
	void (*open)(struct vm_area_struct *vma);
	void (*close)(struct vm_area_struct *vma);
	int (*may_split)(struct vm_area_struct *vma, unsigned long addr);
	int (*mremap)(struct vm_area_struct *vma);
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags);
	vm_fault_t (*fault)(struct vm_fault_ctx *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault_ctx *vmf, unsigned int order);
	vm_fault_t (*map_pages)(struct vm_fault_ctx *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *vma);
	vm_fault_t (*page_mkwrite)(struct vm_fault_ctx *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault_ctx *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};
extern const struct vma_operations dummy_vma_operations;

inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->end_addr - vma->start_addr) >> PAGE_SHIFT;
}
inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->ops; }
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }
inline bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }
inline bool is_exec_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_EXEC | VM_STACK)) == VM_EXEC; }
inline bool is_stack_mapping(unsigned long flags) { return flags & VM_STACK; }
// The mapping's flags, for the fault entry's access check.
unsigned long vma_flags(const struct vm_area_struct *vma);

// ---- Address-space records and their lifetime ----
struct mm_struct *mm_alloc();
// Drops a user; the last one tears the mappings and page tables down.
void mmput(struct mm_struct *mm);
// The same for callers that must not sleep: the teardown runs on a worker.
void mmput_async(struct mm_struct *mm);
inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->user_count); }
inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->ref_count); }
void __mmdrop(struct mm_struct *mm);
// Drops a holder of the record; the last one frees it on a worker.
void mmdrop_async(struct mm_struct *mm);
inline void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->ref_count))
		__mmdrop(mm);
}
// The duplicate of the task's current address space for a fork, or null.
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
inline unsigned long get_mm_counter(struct mm_struct *mm, unsigned int member)
{
	const s64 v = percpu_counter_read_positive(&mm->rss_stat[member]);
	return static_cast<unsigned long>(v);
}
inline void add_mm_counter(struct mm_struct *mm, unsigned int member, long value)
{
	percpu_counter_add(&mm->rss_stat[member], value);
}
inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
inline void update_peak_rss(struct mm_struct *mm)
{
	const unsigned long rss = get_mm_rss(mm);
	if (mm->peak_rss < rss)
		mm->peak_rss = rss;
}

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long pages);
void vma_set_page_prot(struct vm_area_struct *vma);

// ---- Lookups (mmap_lock held) ----
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
// Takes every file-mapping and anonymous-record lock of mm's mappings
// (mmap_lock held for writing): 0, or -EINTR with nothing held.
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
inline struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	return vma && vma->start_addr <= addr ? vma : nullptr;
}
// Stops a fork's partial copy of the tree: teardown ends here.
#define COPY_STOP_MARKER (reinterpret_cast<void *>(0x406))

// ---- Anonymous reverse-map records ----
// A family of anonymous records: the oldest is the root, whose rwsem
// guards every member's links and counters. A record's chain_tree holds
// the links to the mappings that may map its pages.
struct anon_vma {
	struct anon_vma *root;
	struct rw_semaphore rwsem;          // only the root's is taken
	atomic_t refcount;
	unsigned long child_count;          // records made from this one at fork (+1 for a root)
	unsigned long active_vma_count;     // mappings whose anon_vma is this record
	struct anon_vma *parent;
	struct rb_tree_cached chain_tree;   // anon_vma_chain links by page range
};
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head vma_list_node;     // on vma->anon_chain_head, newest record first
	struct rb_node tree_node;
	unsigned long tree_last;
};
// Creates the caches of the records and links, early in start-up.
void anon_vma_init(void);
// A neighbour's record that vma may share, or null.
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int __anon_vma_prepare(struct vm_area_struct *vma);
inline int anon_vma_prepare(struct vm_area_struct *vma) { return vma->anon_vma ? 0 : __anon_vma_prepare(vma); }
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}
inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }
// Number of links on the mapping's chain (0, 1 or more).
bool anon_chain_is_single(const struct vm_area_struct *vma);

// ---- Interval trees of a file's mappings and of an anon_vma's links ----
// Whether the mapping is in its file's tree: a linked node always has a
// parent or the black colour; a fresh or unlinked mapping's node is zero.
inline bool vma_file_linked(const struct vm_area_struct *vma) { return vma->file_tree_node.parent_colour != 0; }
void vma_interval_tree_insert(struct vm_area_struct *vma, struct rb_tree_cached *root);
void vma_interval_tree_insert_after(struct vm_area_struct *vma, struct vm_area_struct *prev,
				    struct rb_tree_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *vma, struct rb_tree_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_tree_cached *root, unsigned long first,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *vma, unsigned long first,
						   unsigned long last);
#define vma_interval_tree_foreach(vma, root, first, last)                         \
	for (vma = vma_interval_tree_iter_first(root, first, last); vma;          \
	     vma = vma_interval_tree_iter_next(vma, first, last))
void anon_vma_interval_tree_insert(struct anon_vma_chain *avc, struct rb_tree_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *avc, struct rb_tree_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_tree_cached *root, unsigned long first,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *avc, unsigned long first,
							unsigned long last);
#define anon_vma_interval_tree_foreach(avc, root, first, last)                    \
	for (avc = anon_vma_interval_tree_iter_first(root, first, last); avc;     \
	     avc = anon_vma_interval_tree_iter_next(avc, first, last))
// A mapping's bounds or page offset change only while it is out of the
// trees of its anon_vma links: these take it out and put it back.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);

// ---- Mapping tree operations (mmap_lock held for writing) ----
extern int sysctl_max_map_count;
int __split_vma(struct ma_state *mas, struct vm_area_struct *vma, unsigned long addr, int keep_below);
struct vm_area_struct *vma_modify_flags(struct ma_state *mas, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags);
// A merge attempt for a new range [start, end).
enum merge_state : int { MERGE_START = 0, MERGE_NOMEM = 1, MERGE_NOMERGE = 2, MERGE_SUCCESS = 3 };
struct merge_request {
	struct mm_struct *mm;
	struct ma_state *mas;
	unsigned long page_offset;
	struct vm_area_struct *prev, *next, *vma;
	unsigned long start, end;
	unsigned long flags;
	struct file *file;
	struct anon_vma *anon_vma;
	bool just_expand;
	enum merge_state state;
};
struct vm_area_struct *vma_merge_new_range(struct merge_request *req);
int vma_expand(struct merge_request *req);
// Grows vma by delta bytes at its end, or null (the space must be free).
struct vm_area_struct *vma_merge_extend(struct vm_area_struct *vma, unsigned long delta);
// A mapping of [addr, addr + len) with the object of *vmap from page pgoff
// on: merged with a neighbour (*vmap is updated when that neighbour is
// the source) or a new one; null without memory. *need_rmap_locks tells
// whether the new range can come before the old one in reverse-map order.
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks);
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
void remove_vma(struct vm_area_struct *vma);
int do_vmi_munmap(struct ma_state *mas, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock);

// ---- mmap, munmap, brk ----
extern unsigned long mmap_min_addr;
// Replaces the address space's executable file (prctl): -EBUSY while the
// old one is still mapped, -EACCES when the new one's writers cannot be
// refused.
int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
extern unsigned long stack_guard_gap;
struct unmapped_area_request {
	unsigned long flags; // bit 0: top-down
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
	unsigned long start_gap;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
unsigned long vm_unmapped_area(struct mm_struct *mm, const struct unmapped_area_request *info);
unsigned long generic_get_unmapped_area(struct mm_struct *mm, unsigned long addr, unsigned long len,
					unsigned long flags, unsigned long vm_flags);
unsigned long generic_get_unmapped_area_topdown(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long flags, unsigned long vm_flags);
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, unsigned long vm_flags);
// __get_unmapped_area for the given address space.
unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags, unsigned long vm_flags);
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
// Chooses the address space's search direction and bases (exec): top-down
// below the stack limit and the guard gap, or bottom-up from the legacy base.
void mm_pick_mmap_layout(struct mm_struct *mm, unsigned long stack_limit, bool randomize, bool legacy);
// The same as do_mmap, for an address space named by the caller.
unsigned long mm_do_mmap(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			 unsigned long prot, unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
			 unsigned long *populate);
unsigned long mmap_region(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int __vm_munmap(unsigned long start, size_t len, bool unlock);
int vm_munmap(unsigned long start, size_t len);
// brk of the given address space: the break now in force.
unsigned long mm_brk(struct mm_struct *mm, unsigned long brk);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
// Moves a stack mapping and its pages down by shift bytes (exec), mmap_lock
// held for writing; the mapping below must be free. 0 or -ENOMEM.
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
// The mapping containing addr, growing a stack down to it (mmap_lock held
// for writing), or null.
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
// The same for callers holding mmap_lock for reading: the lock is retaken
// for writing and downgraded again; null (no lock held) on failure.
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
// Faults in [start, end) of mm, mmap_lock held (either way).
void __mm_populate_locked(struct mm_struct *mm, unsigned long start, unsigned long end);
// The same for a named address space, taking mmap_lock for reading.
int mm_populate(struct mm_struct *mm, unsigned long start, unsigned long len, int ignore_errors);
void exit_mmap(struct mm_struct *mm);

// ---- mprotect ----
int mprotect_fixup(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct **pprev,
		   unsigned long start, unsigned long end, unsigned long newflags);
int mm_mprotect(struct mm_struct *mm, unsigned long start, size_t len, unsigned long prot);

// ---- mlock ----
// Whether the caller may lock memory at all (a nonzero RLIMIT_MEMLOCK or
// CAP_IPC_LOCK).
bool can_do_mlock();
// Whether bytes more of a mapping with flags stay within RLIMIT_MEMLOCK.
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
int mlock_fixup(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct **prev,
		unsigned long start, unsigned long end, unsigned long newflags);
// flags: the lock bits to give [start, start + len) (VM_LOCKED, plus
// VM_LOCKONFAULT to leave the pages to their faults).
int mm_mlock(struct mm_struct *mm, unsigned long start, size_t len, unsigned long flags);
int mm_munlock(struct mm_struct *mm, unsigned long start, size_t len);
int mm_mlockall(struct mm_struct *mm, unsigned long flags);
int mm_munlockall(struct mm_struct *mm);

// ---- mremap ----
// Moves the entries of [old_addr, old_addr + len) of vma to new_addr of
// new_vma: the bytes moved from the start of the range.
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks, bool for_stack);
// The mapping's address or a negative error number.
unsigned long mm_mremap(struct mm_struct *mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr);

// ---- madvise ----
// Applies advice (the madvise values) to [start, start + len_in) of mm.
int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in, int advice);

// ---- mincore, msync ----
// One byte per page of [start, start + len) into vec (user memory when
// user is set, else a kernel buffer): 1 when the page is resident.
long mm_mincore(struct mm_struct *mm, unsigned long start, unsigned long len, void *vec, bool user);
int mm_msync(struct mm_struct *mm, unsigned long start, size_t len, int flags);

// ---- Special mappings and raw frames ----
// Pages the kernel supplies to a process (the vDSO): either a fixed array
// of pages (null-terminated, may be null) or a fault handler, with
// optional mremap and close handlers. Owned by its user.
struct special_mapping {
	const char *name;
	struct page **pages;
	vm_fault_t (*fault)(const struct special_mapping *sm, struct vm_area_struct *vma, struct vm_fault_ctx *vmf);
	int (*mremap)(const struct special_mapping *sm, struct vm_area_struct *new_vma);
	void (*close)(const struct special_mapping *sm, struct vm_area_struct *vma);
};
extern const struct vma_operations special_mapping_vmops;
// A mapping [addr, addr + len) backed by sm (mmap_lock held for writing):
// the new mapping or an error pointer (-ENOMEM).
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct special_mapping *sm);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct special_mapping *sm);
// Inserts the raw frame pfn at addr of a faulting pfnmap or mixedmap
// mapping (with prot, or the mapping's own protection): VM_FAULT_NOPAGE,
// VM_FAULT_SIGBUS for an address outside the mapping, VM_FAULT_OOM.
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, u64 prot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);

// ---- Faults ----
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs);
// Pages mapped around a read fault from what the cache holds (1: none).
extern unsigned long fault_around_pages;
// Sets it from a byte count: 0, or -EINVAL above 512 pages.
int fault_around_bytes_set(u64 val);
struct folio;
// Maps nr pages of folio from page on at addr (vmf->pte_slot is the entry
// of vmf->addr, its table locked) and adds them to their map counts.
void set_pte_range(struct vm_fault_ctx *vmf, struct folio *folio, struct page *page, unsigned int nr,
		   unsigned long addr);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address, struct pt_regs *regs);
// The page behind a present entry, or null for special entries.
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, u64 pte);
extern unsigned long zero_pfn;
void put_page(struct page *page);

// Copies len bytes at addr of mm into buf (out of buf with FOLL_WRITE),
// faulting pages in; FOLL_FORCE reaches pages the mapping may be given
// access to. Returns the bytes moved.
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
// Faults in and references nr_pages pages of mm from start (FOLL_WRITE:
// for writing), mmap_lock held by the caller; the number of pages got, or
// -EFAULT when not even the first could be had. locked must be null.
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked);
// The page at addr of the current address space for a core dump, with a
// reference, or null when there is nothing to read: an anonymous page never
// touched, the zero page or a special entry (the dump leaves a hole).
// File pages not yet read are faulted in.
struct page *get_dump_page(unsigned long addr);

// ---- Page tables of user addresses ----
// The bottom-level table of pmd mapped for a while (high memory included)
// and the entry of addr in it; pte_unmap releases the mapping.
u64 *pte_offset_map(u64 pmdval, unsigned long addr);
void pte_unmap(u64 *pte);
u64 *pmd_of(struct mm_struct *mm, unsigned long addr);
// A 64-bit entry read without the lock: low word, high word, low again
// until both low reads agree.
u64 read_entry(const u64 *slot);
// The page index of addr in vma's object (or linear index, for anonymous
// memory).
unsigned long linear_page_index(const struct vm_area_struct *vma, unsigned long addr);
// Clears an entry and flushes its translation when one may be cached; the
// old entry.
u64 ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, u64 *pte);
int __pte_alloc(struct mm_struct *mm, u64 *pmd);
void pmd_install(struct mm_struct *mm, u64 *pmd, struct page **pte_page);
inline bool pmd_none(u64 pmd) { return !(pmd & ~static_cast<u64>(_PAGE_ACCESSED | _PAGE_DIRTY)); }
inline bool pte_none(u64 pte) { return !pte; }
inline unsigned long pte_pfn(u64 pte) { return static_cast<unsigned long>((pte & 0x000ffffffffff000ULL) >> PAGE_SHIFT); }
// The entry at addr of mm (0 when there is no table), for inspection.
u64 read_user_pte(struct mm_struct *mm, unsigned long addr);

// ---- TLB gathering ----
struct gather_batch {
	struct gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct page **pages;
};
struct table_free_batch;
constexpr unsigned int GATHER_FIRST_BATCH = 8;
constexpr unsigned int GATHER_MAX_EXTRA_BATCHES = 9;
struct tlb_gather {
	struct mm_struct *mm;
	struct table_free_batch *table_batch; // tables awaiting release after the flush
	unsigned long range_start, range_end;
	unsigned int whole_mm : 1, flush_all : 1, tables_freed : 1, rmap_deferred : 1, bottom_cleared : 1,
		middle_cleared : 1, upper_cleared : 1, level4_cleared : 1, map_exec : 1, map_huge : 1,
		map_raw_pfn : 1;
	unsigned int extra_batches;
	struct gather_batch *active_batch;
	struct gather_batch first_batch;
	struct page *first_batch_pages[GATHER_FIRST_BATCH];
};
void tlb_gather_mmu(struct tlb_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct tlb_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_vma(struct tlb_gather *tlb, struct vm_area_struct *vma);
void tlb_start_vma(struct tlb_gather *tlb, struct vm_area_struct *vma);
void tlb_track_range(struct tlb_gather *tlb, unsigned long addr, unsigned long end);
// Queues a page for release after the flush: true when the gather is full.
bool __tlb_remove_page(struct tlb_gather *tlb, struct page *page);
void tlb_remove_table(struct tlb_gather *tlb, struct page *table);
void tlb_flush_mmu_tlbonly(struct tlb_gather *tlb);
void tlb_flush_mmu(struct tlb_gather *tlb);
void tlb_finish_mmu(struct tlb_gather *tlb);

// ---- Copy at fork and teardown ----
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
void unmap_page_range(struct tlb_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end);
// Zaps [start, end) in vma and every further mapping the cursor finds up
// to tree_max.
void unmap_vmas(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start,
		unsigned long end, unsigned long tree_max);
// Frees the page tables of vma and the further mappings the cursor finds
// up to tree_max that no address outside [floor, ceiling) still uses, and
// unlinks their anonymous chains.
void free_pgtables(struct tlb_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling, unsigned long tree_max);
void free_pgd_range(struct tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size);
// Zaps [start, end) of a file mapping: only the file's own pages unless
// even_cows, which takes private copies too.
void zap_file_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, bool even_cows);

// The system calls mmap2 (bx addr, cx len, dx prot, si flags, di fd, bp
// page offset), old mmap (bx: six words in user memory), munmap, brk and
// mprotect have their wrappers declared in <x86/syscall_wrappers.h>.

struct folio;
// A new folio of a locked mapping: mlocked, kept off the evictable lists.
void mlock_new_folio(struct folio *folio);
// Queue a mapped folio to be locked, or one a locked mapping let go to be
// unlocked, on this CPU's mlock batch.
void mlock_folio(struct folio *folio);
void munlock_folio(struct folio *folio);
// Process this CPU's mlock batch; whether a CPU's batch holds folios.
void mlock_drain_local(void);
bool need_mlock_drain(int cpu);

struct kobject;
// /sys/kernel/mm: null until it is made at start-up.
extern struct kobject *mm_kobj;
