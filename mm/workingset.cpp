// Workingset detection: an evicted page-cache folio leaves a shadow entry
// in its slot of the file's index, stamped with the vector's eviction
// clock; when the same offset is read again, the clock's advance since
// then tells whether the data would have stayed in memory with a slightly
// larger active list. Such refaults start on the active list. Index nodes
// holding only shadows sit on a list_lru trimmed by a shrinker.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/list_lru.h>
#include <kavro/mmzone.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/shrinker.h>
#include <kavro/swap.h>
#include <kavro/xarray.h>

unsigned int bucket_order;

namespace {
struct list_lru shadow_nodes;

inline enum node_stat_item by_type(enum node_stat_item anon, bool file)
{
	return static_cast<enum node_stat_item>(anon + (file ? 1 : 0));
}

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_request *req)
{
	const unsigned long nodes = list_lru_count_one(&shadow_nodes, req->node, nullptr);
	if (!nodes)
		return count_empty;
	// One shadow-only node per eight pages of memory is kept.
	const unsigned long limit = contig_page_data.node_present_pages >> 3;
	return nodes > limit ? nodes - limit : 0;
}

enum walk_result shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_word *lru_lock,
				    void *)
{
	struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
	struct address_space *mapping = container_of(node->array, struct address_space, pages);
	enum walk_result ret;
	// The index lock comes first in the usual order: only try it here.
	if (!spin_trylock(&mapping->pages.lock)) {
		spin_unlock_irq(lru_lock);
		ret = walk_retry;
		goto out;
	}
	if (mapping->host && !spin_trylock(&mapping->host->i_lock)) {
		spin_unlock(&mapping->pages.lock);
		spin_unlock_irq(lru_lock);
		ret = walk_retry;
		goto out;
	}
	list_lru_isolate(lru, item);
	__mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
	spin_unlock(lru_lock);
	if (WARN_ON_ONCE(!node->value_count) || WARN_ON_ONCE(node->value_count != node->count))
		goto out_invalid;
	xa_delete_node(node, workingset_update_node);
	__mod_node_page_state(&contig_page_data, WORKINGSET_NODERECLAIM, 1);
out_invalid:
	spin_unlock_irq(&mapping->pages.lock);
	if (mapping->host) {
		if (mapping_shrinkable(mapping))
			inode_add_lru(mapping->host);
		spin_unlock(&mapping->host->i_lock);
	}
	ret = walk_removed_retry;
out:
	cond_resched();
	spin_lock_irq(lru_lock);
	return ret;
}

unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_request *req)
{
	unsigned long nr = req->scan_target;
	return list_lru_walk_one_irq(&shadow_nodes, req->node, nullptr, shadow_lru_isolate, nullptr, &nr);
}
} // namespace

void workingset_age_nonresident(struct lruvec *lruvec, unsigned long nr_pages)
{
	atomic_long_add(static_cast<long>(nr_pages), &lruvec->eviction_clock);
}

void *workingset_eviction(struct folio *folio, void *group)
{
	if (lru_gen_enabled())
		return lru_gen_eviction(folio);
	struct lruvec *lruvec = folio_lruvec(folio);
	const unsigned long eviction = static_cast<unsigned long>(atomic_long_read(&lruvec->eviction_clock)) >>
				       bucket_order;
	workingset_age_nonresident(lruvec, folio_nr_pages(folio));
	return pack_shadow(eviction, folio_test_workingset(folio));
}

bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool flush)
{
	unsigned long eviction;
	if (lru_gen_enabled())
		return lru_gen_test_recent(shadow, file, &eviction, workingset);
	unpack_shadow(shadow, &eviction, workingset);
	eviction <<= bucket_order;
	struct lruvec *lruvec = &contig_page_data.__lruvec;
	const unsigned long clock = static_cast<unsigned long>(atomic_long_read(&lruvec->eviction_clock));
	// Without swap the anonymous lists hold nothing that could make room.
	unsigned long size = node_page_state(&contig_page_data, NR_ACTIVE_FILE);
	if (!file)
		size += node_page_state(&contig_page_data, NR_INACTIVE_FILE);
	return refault_distance_recent(clock, eviction, size);
}

void workingset_refault(struct folio *folio, void *shadow)
{
	if (lru_gen_enabled()) {
		lru_gen_refault(folio, shadow);
		return;
	}
	const bool file = folio_is_file_lru(folio);
	const long nr = static_cast<long>(folio_nr_pages(folio));
	mod_node_page_state(&contig_page_data, by_type(WORKINGSET_REFAULT_ANON, file), nr);
	bool workingset;
	if (!workingset_test_recent(shadow, file, &workingset, true))
		return;
	folio_set_active(folio);
	workingset_age_nonresident(folio_lruvec(folio), static_cast<unsigned long>(nr));
	mod_node_page_state(&contig_page_data, by_type(WORKINGSET_ACTIVATE_ANON, file), nr);
	if (workingset) {
		// It was active before it was evicted: a working set is thrashing.
		folio_set_workingset(folio);
		lru_note_cost_refault(folio);
		mod_node_page_state(&contig_page_data, by_type(WORKINGSET_RESTORE_ANON, file), nr);
	}
}

void workingset_activation(struct folio *folio)
{
	workingset_age_nonresident(folio_lruvec(folio), folio_nr_pages(folio));
}

void workingset_update_node(struct radix_tree_node *node)
{
	if (node->count && node->count == node->value_count) {
		if (list_empty(&node->private_list)) {
			list_lru_add_obj(&shadow_nodes, &node->private_list);
			__mod_node_page_state(&contig_page_data, WORKINGSET_NODES, 1);
		}
	} else if (!list_empty(&node->private_list)) {
		list_lru_del_obj(&shadow_nodes, &node->private_list);
		__mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
	}
}

int workingset_init(void)
{
	unsigned int max_order;
	bucket_order = workingset_bucket_order(totalram_pages(), &max_order);
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", WORKINGSET_EVICTION_BITS, max_order,
		bucket_order);
	struct shrinker *s = shrinker_alloc(SHRINKER_PER_NODE | SHRINKER_PER_GROUP, "mm-shadow");
	if (!s)
		return -ENOMEM;
	const int ret = list_lru_init(&shadow_nodes);
	if (ret) {
		shrinker_free(s);
		return ret;
	}
	s->count_fn = count_shadow_nodes;
	s->scan_fn = scan_shadow_nodes;
	s->recreate_cost = 0;
	shrinker_register(s);
	return 0;
}
device_initcall(workingset_init);
