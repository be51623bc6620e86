// The slab allocator's view of host pages: an object's slab is the page
// descriptor of the host page that holds it.
#include <kavro/compaction.h>
#include <kavro/mm_page.h>
#include <kavro/mm.h>
#include <kavro/pagewalk.h>
#include <kavro/mmzone.h>
#include <kavro/pagevec.h>
#include <kavro/swap.h>
#include <kavro/mutex.h>
#include <kavro/oom.h>
#include <kavro/slab_internal.h>
#include "uaccess_services.h"

struct page *slab_page_of(const void *obj)
{
	const auto a = reinterpret_cast<unsigned long>(obj);
	const auto base = reinterpret_cast<unsigned long>(host::page_memory(0));
	if (a < base || a >= base + host::HOST_PAGES * 4096)
		return nullptr;
	return compound_head(host::page_array() + (a - base) / 4096);
}

// No host task runs a compaction unless a test says so.
__attribute__((weak)) struct capture_control *task_capture_control(const struct task_struct *) { return nullptr; }

// No host process can be killed: the out-of-memory killer declines.
__attribute__((weak)) bool out_of_memory(struct oom_control *) { return false; }
__attribute__((weak)) bool tsk_is_oom_victim(struct task_struct *) { return false; }
DEFINE_MUTEX(oom_lock);
// Host pages belong to no file: there is no mapping to describe.
__attribute__((weak)) void dump_mapping(const struct address_space *) {}

// No host reclaim: nothing is freed, no zone holds reclaimable pages, no
// kswapd runs and no processor batches folios for the LRU lists.
__attribute__((weak)) unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) { return 0; }
__attribute__((weak)) unsigned long zone_reclaimable_pages(struct zone *) { return 0; }
__attribute__((weak)) void wakeup_kswapd(struct zone *, gfp_t, int, int) {}
__attribute__((weak)) void lru_add_drain_cpu(int) {}
// Host nodes keep no folios: their vectors' generations stay switched off.
__attribute__((weak)) void lru_gen_init_lruvec(struct lruvec *) {}
// Host address spaces have no page tables, so locking a range finds no
// folio to move between lists.
__attribute__((weak)) void lru_add_drain() {}
__attribute__((weak)) bool lru_cache_disabled() { return false; }
// Host address spaces have no page tables to walk.
__attribute__((weak)) int walk_page_range_vma(struct vm_area_struct *, unsigned long, unsigned long,
					      const struct walk_ops *, void *)
{
	return 0;
}
__attribute__((weak)) u64 *__pte_offset_map_lock(struct mm_struct *, u64 *, unsigned long, spinlock_t **)
{
	return nullptr;
}
__attribute__((weak)) void pte_unmap_unlock(u64 *, spinlock_t *) {}
// Host folios are never on a list: locking them moves nothing.
__attribute__((weak)) void mlock_folio(struct folio *) {}
__attribute__((weak)) void munlock_folio(struct folio *) {}
__attribute__((weak)) void mlock_new_folio(struct folio *) {}
__attribute__((weak)) void mlock_drain_local() {}
__attribute__((weak)) void mlock_drain_remote(int) {}
__attribute__((weak)) bool need_mlock_drain(int) { return false; }
__attribute__((weak)) struct page *vm_normal_page(struct vm_area_struct *, unsigned long, u64) { return nullptr; }
__attribute__((weak)) bool folio_evictable(struct folio *) { return true; }
__attribute__((weak)) void lruvec_add_folio(struct lruvec *, struct folio *) {}
__attribute__((weak)) void lruvec_del_folio(struct lruvec *, struct folio *) {}
__attribute__((weak)) void folios_put_refs(struct folio_batch *, unsigned int *) {}
