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
// The /proc/sys/vm handlers of the three policy files.
proc_handler overcommit_policy_handler;
proc_handler overcommit_ratio_handler;
proc_handler overcommit_kbytes_handler;
// The /proc/sys/vm entries of the policy and the two reserves.
extern const struct ctl_table util_sysctl_table[];
extern const size_t nr_util_sysctls;

// A random page-aligned address in [start, start + range); start when the
// range holds no whole page.
unsigned long randomize_page(unsigned long start, unsigned long range);

// Page offlining (writers) against users that must not see pages go
// offline (readers).
void page_offline_freeze();
void page_offline_thaw();
void page_offline_begin();
void page_offline_end();
