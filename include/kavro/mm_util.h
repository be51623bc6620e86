// Small memory services: copies from user space, the overcommit policy
// and its settings, address randomisation and page offlining.
#pragma once

#include <kavro/gfp.h>
#include <kavro/sysctl.h>
#include <kavro/types.h>

#ifndef __user
#define __user
#endif

// Copies of user memory in kmalloc (or kvmalloc) memory, or an error
// pointer: -ENOMEM, -EFAULT; strndup_user also -EINVAL for a string
// longer than n.
void *memdup_user(const void __user *src, size_t len);
void *vmemdup_user(const void __user *src, size_t len);
char *strndup_user(const char __user *s, long n);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp);

// kmalloc-or-vmalloc helpers: resizing, wiping before the free, and
// vmalloc of n elements (null when n x size overflows), zeroed for vcalloc.
void *kvrealloc_noprof(const void *p, size_t size, gfp_t gfp);
void kvfree_sensitive(const void *addr, size_t len);
void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t gfp);
void *vmalloc_array_noprof(size_t n, size_t size);
void *__vcalloc_noprof(size_t n, size_t size, gfp_t gfp);
void *vcalloc_noprof(size_t n, size_t size);

// Page and folio helpers. folio_mapping is null for slab folios and for
// anonymous or movable ones (a low bit set in the mapping word).
struct page;
struct folio;
struct address_space;
struct anon_vma;
struct address_space *folio_mapping(struct folio *folio);
struct anon_vma *folio_anon_vma(const struct folio *folio);
void copy_page(void *to, const void *from);
void folio_copy(struct folio *dst, struct folio *src);
int folio_mc_copy(struct folio *dst, struct folio *src);
int memcmp_pages(struct page *page1, struct page *page2);

// Overcommit policy: 0 heuristic, 1 always, 2 never.
enum : int { OVERCOMMIT_GUESS = 0, OVERCOMMIT_ALWAYS = 1, OVERCOMMIT_NEVER = 2 };
extern int sysctl_overcommit_memory;
// The batch of the committed-memory counter, sized by mm_compute_batch.
extern int vm_committed_as_batch;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
unsigned long vm_commit_limit();
unsigned long vm_memory_committed();
// Commits pages more (mm_total_pages: the address space's mapped pages,
// 0 without one): 0, or -ENOMEM with nothing committed.
int __vm_enough_memory(unsigned long mm_total_pages, long pages, bool cap_sys_admin);
// Gives back pages committed earlier.
void vm_unacct_memory(long pages);
// Commits pages without a check (a charge given back too early).
void vm_acct_memory(long pages);
// The /proc/sys/vm handlers of the three policy files.
proc_handler overcommit_policy_handler;
proc_handler overcommit_ratio_handler;
proc_handler overcommit_kbytes_handler;
// The /proc/sys/vm entries of the policy and the two reserves.
extern const struct ctl_table util_sysctl_table[];
extern const size_t nr_util_sysctls;

// Mapping memory into the current address space from kernel code: the
// start address, or a negative error (-EINTR when a fatal signal came while
// waiting for the mapping lock). vm_mmap takes a byte offset, which must be
// page aligned and leave the page-rounded length room (else -EINVAL).
struct file;
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
// Makes a mapping in the current address space, whose mapping lock the
// caller holds for writing; *populate is set to the bytes to fault in.
struct list_head;
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf);
// Faults in [start, start + len) of the current address space, the mapping
// lock not held: 0 or a negative error.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

// Locked-memory accounting of an address space. __account_locked_vm wants
// the mapping lock held for writing; both give 0, or -ENOMEM when an
// increase would pass the task's RLIMIT_MEMLOCK (unless the limit is
// bypassed: by CAP_IPC_LOCK for account_locked_vm).
struct mm_struct;
struct task_struct;
int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim);
int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc);

// The top of a new stack: top rounded up to a page, less a random offset
// below 8 MiB when the task's layout is randomised.
unsigned long randomize_stack_top(unsigned long stack_top);
// Whether the current task's saved user stack pointer lies in the mapping.
struct vm_area_struct;
bool vma_is_stack_for_current(const struct vm_area_struct *vma);

// A random page-aligned address in [start, start + range); start when the
// range holds no whole page.
unsigned long randomize_page(unsigned long start, unsigned long range);

// Page offlining (writers) against users that must not see pages go
// offline (readers).
void page_offline_freeze();
void page_offline_thaw();
void page_offline_begin();
void page_offline_end();

struct vm_area_struct;
struct file;
// Installs file in the mapping with a reference of its own and drops the
// mapping's reference on the file it had.
void vma_set_file(struct vm_area_struct *vma, struct file *file);
// Whether the caller owns file's inode or may write it: the test for
// learning or steering what of another owner's file is cached.
bool file_writable_by_caller(struct file *file);
