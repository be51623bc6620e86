// The multi-generation LRU on a private page cache of clean file data:
// the fresh state, tiers climbed by accesses, aging and the order of
// eviction (oldest generation first, hot tiers spared), refaults fed back
// per tier, direct reclaim through the generations, and the control files.
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/sprintf.h>
#include <kavro/sysctl.h>
#include <kavro/string.h>
#include <kavro/swap.h>
#include <kavro/sysfs.h>
#include <kavro/xarray.h>
#include "test_page_cache.h"
#include "registered_sysctl.h"

namespace {
using ktest_cache::add_clean;
using ktest_cache::node_count;
using ktest_cache::test_cache;

struct lruvec *node_vector() { return &contig_page_data.__lruvec; }
struct lru_gen_state *gens() { return &contig_page_data.__lruvec.gen_state; }
int gen_of(struct folio *f) { return lru_gen_from_flags(READ_ONCE(f->page.flags)); }
bool cached(struct test_cache *c, unsigned long index)
{
	void *entry = xa_load(&c->mapping.pages, index);
	return entry && !xa_is_value(entry);
}

// Opens a new youngest generation.
bool age()
{
	lru_add_drain();
	return lru_gen_try_to_inc_max_seq(node_vector(), READ_ONCE(gens()->newest_seq), false, false);
}

struct reclaim_request direct_request()
{
	struct reclaim_request req = {};
	req.gfp = GFP_KERNEL;
	req.allow_writeback = req.allow_unmap = 1;
	req.highest_zone = MAX_NR_ZONES - 1;
	req.priority = DEF_PRIORITY;
	req.want_pages = SWAP_CLUSTER_MAX;
	return req;
}

const char *lru_gen_file(const char *name)
{
	static char path[64], text[32];
	snprintf(path, sizeof(path), "/sys/kernel/mm/lru_gen/%s", name);
	const ssize_t n = sysfs_tree_read(path, text, sizeof(text) - 1);
	if (n < 0)
		snprintf(text, sizeof(text), "%d", static_cast<int>(n));
	else
		text[n] = 0;
	return text;
}
ssize_t lru_gen_write(const char *name, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/kernel/mm/lru_gen/%s", name);
	return sysfs_tree_write(path, text, strlen(text));
}
} // namespace

KTEST(lru_gen, fresh_vector_has_four_generations)
{
	static struct lruvec fresh;
	lruvec_init(&fresh);
	KEXPECT_EQ(fresh.gen_state.newest_seq, 3UL);
	KEXPECT_EQ(fresh.gen_state.oldest_seq[LRU_GEN_ANON], 0UL);
	KEXPECT_EQ(fresh.gen_state.oldest_seq[LRU_GEN_FILE], 0UL);
	KEXPECT_EQ(fresh.walk_state.walk_seq, 2UL);
	KEXPECT_TRUE(fresh.gen_state.gen_enabled);
	KEXPECT_TRUE(list_empty(&fresh.gen_state.gen_lists[3][LRU_GEN_FILE][ZONE_NORMAL]));
	// The node's own vector runs generations from start-up.
	KEXPECT_TRUE(gens()->gen_enabled);
	KEXPECT_GE(gens()->newest_seq, 3UL);
}

KTEST(lru_gen, accesses_climb_the_tiers_without_moving_the_folio)
{
	struct test_cache c;
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	const int gen = gen_of(f);
	KEXPECT_GE(gen, 0);
	static const struct {
		bool referenced, workingset;
		unsigned int refs;
	} marks[] = {
		{true, false, 0}, {true, true, 1}, {true, true, 2}, {true, true, 3}, {true, true, 4}, {true, true, 4},
	};
	for (const auto &m : marks) {
		folio_mark_accessed(f);
		KEXPECT_EQ(folio_test_referenced(f), m.referenced);
		KEXPECT_EQ(folio_test_workingset(f), m.workingset);
		KEXPECT_EQ(lru_refs_from_flags(f->page.flags, folio_test_workingset(f)), m.refs);
	}
	lru_add_drain();
	// Nothing moves on access.
	KEXPECT_EQ(gen_of(f), gen);
	KEXPECT_FALSE(folio_test_active(f));
}

// Folios of an older generation go before those of a younger one; a
// folio with four accesses is spared and moved on; evictions leave shadows
// that a quick refault counts against its tier.
KTEST(lru_gen, eviction_takes_the_oldest_generation_first_and_spares_hot_tiers)
{
	struct test_cache c;
	constexpr unsigned long N = 48, HOT = 5;
	struct lru_gen_state *g = gens();
	for (unsigned long i = 0; i < N; i++)
		KEXPECT_TRUE(add_clean(&c, i));
	// Two agings: the first set ends in the oldest generation.
	KEXPECT_TRUE(age());
	KEXPECT_TRUE(age());
	for (unsigned long i = 100; i < 100 + N; i++)
		KEXPECT_TRUE(add_clean(&c, i));
	lru_add_drain();
	struct folio *hot = reinterpret_cast<struct folio *>(xa_load(&c.mapping.pages, HOT));
	struct folio *older = reinterpret_cast<struct folio *>(xa_load(&c.mapping.pages, 0));
	struct folio *younger = reinterpret_cast<struct folio *>(xa_load(&c.mapping.pages, 100));
	const unsigned long oldest = g->oldest_seq[LRU_GEN_FILE];
	KEXPECT_EQ(gen_of(older), static_cast<int>(lru_gen_from_seq(oldest)));
	KEXPECT_NE(gen_of(younger), gen_of(older));
	KEXPECT_EQ(g->newest_seq - oldest + 1, static_cast<unsigned long>(MAX_NR_GENS));
	for (int i = 0; i < 5; i++)
		folio_mark_accessed(hot);

	const long evicted_before = atomic_long_read(&g->tier_evicted[LRU_GEN_FILE][0]);
	const unsigned long protected_before = g->tier_protected[LRU_GEN_FILE][2];
	struct reclaim_request req = direct_request();
	// One pass takes at most a batch, all from the oldest generation.
	KEXPECT_GT(lru_gen_evict_folios(node_vector(), &req, 0), 0L);
	KEXPECT_GT(req.reclaimed, 0UL);
	unsigned long gone_old = 0, gone_young = 0;
	for (unsigned long i = 0; i < N; i++) {
		gone_old += !cached(&c, i);
		gone_young += !cached(&c, 100 + i);
	}
	KEXPECT_GT(gone_old, 0UL);
	KEXPECT_EQ(gone_young, 0UL);
	KEXPECT_TRUE(cached(&c, HOT));
	if (g->oldest_seq[LRU_GEN_FILE] == oldest)
		KEXPECT_GE(atomic_long_read(&g->tier_evicted[LRU_GEN_FILE][0]) - evicted_before, static_cast<long>(gone_old));

	// A refault while the generation is still the oldest is recent.
	unsigned long victim = N;
	void *shadow = nullptr;
	for (unsigned long i = 0; i < N; i++) {
		void *entry = xa_load(&c.mapping.pages, i);
		if (!xa_is_value(entry))
			continue;
		if (victim == N)
			victim = i;
		else if (!shadow)
			shadow = entry;
	}
	KEXPECT_LT(victim, N);
	if (shadow && g->oldest_seq[LRU_GEN_FILE] == oldest) {
		bool workingset = true;
		KEXPECT_TRUE(workingset_test_recent(shadow, true, &workingset, false));
		KEXPECT_FALSE(workingset);
	}
	if (victim < N && g->oldest_seq[LRU_GEN_FILE] == oldest) {
		const long refaulted = atomic_long_read(&g->tier_refaulted[LRU_GEN_FILE][0]);
		const unsigned long activations = node_count(WORKINGSET_ACTIVATE_FILE);
		const unsigned long refaults = node_count(WORKINGSET_REFAULT_FILE);
		KEXPECT_TRUE(add_clean(&c, victim));
		KEXPECT_EQ(atomic_long_read(&g->tier_refaulted[LRU_GEN_FILE][0]), refaulted + 1);
		KEXPECT_EQ(node_count(WORKINGSET_ACTIVATE_FILE), activations + 1);
		KEXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE), refaults + 1);
	}

	// Evicting on: every older folio goes before any younger one; the hot
	// one is moved on to the next generation with fresh counts, counted
	// as protected in its tier.
	const int hot_gen = static_cast<int>(lru_gen_from_seq(oldest));
	bool hot_moved = false;
	for (int round = 0; round < 64; round++) {
		if (!hot_moved && gen_of(hot) != hot_gen) {
			hot_moved = true;
			KEXPECT_EQ(gen_of(hot), static_cast<int>(lru_gen_from_seq(oldest + 1)));
			KEXPECT_FALSE(folio_test_workingset(hot));
			if (g->oldest_seq[LRU_GEN_FILE] == oldest)
				KEXPECT_EQ(g->tier_protected[LRU_GEN_FILE][2], protected_before + 1);
		}
		unsigned long left_old = 0, left_young = 0;
		for (unsigned long i = 0; i < N; i++) {
			left_old += cached(&c, i) && i != HOT && i != victim;
			left_young += cached(&c, 100 + i);
		}
		if (!left_old)
			break;
		KEXPECT_EQ(left_young, N);
		req = direct_request();
		if (lru_gen_evict_folios(node_vector(), &req, 0) <= 0)
			age();
	}
	KEXPECT_TRUE(hot_moved);
	KEXPECT_TRUE(cached(&c, HOT));
	// Once the oldest generation went, a shadow of it is no longer recent.
	KEXPECT_GT(g->oldest_seq[LRU_GEN_FILE], oldest);
	if (shadow) {
		bool workingset;
		KEXPECT_FALSE(workingset_test_recent(shadow, true, &workingset, false));
	}
}

KTEST(lru_gen, eviction_ages_folios_above_the_highest_zone)
{
	struct test_cache c;
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	KEXPECT_TRUE(age());
	KEXPECT_TRUE(age());
	const unsigned int zone = page_zonenum(&f->page);
	KEXPECT_GT(zone, 0U);
	const unsigned long oldest = gens()->oldest_seq[LRU_GEN_FILE];
	KEXPECT_EQ(gen_of(f), static_cast<int>(lru_gen_from_seq(oldest)));
	struct reclaim_request req = direct_request();
	req.highest_zone = static_cast<s8>(zone - 1);
	lru_gen_evict_folios(node_vector(), &req, 0);
	KEXPECT_TRUE(cached(&c, 0));
	KEXPECT_EQ(gen_of(f), static_cast<int>(lru_gen_from_seq(oldest + 1)));
}

KTEST(lru_gen, direct_reclaim_runs_through_the_generations)
{
	struct test_cache c;
	constexpr unsigned long N = 256;
	for (unsigned long i = 0; i < N; i++)
		if (!add_clean(&c, i))
			break;
	lru_add_drain();
	const unsigned long newest = gens()->newest_seq;
	const unsigned long steal = vm_event_count(PGSTEAL_DIRECT);
	// Fresh folios sit in young generations: reclaim ages before it can
	// evict, then frees from the oldest.
	unsigned long freed = 0;
	for (int i = 0; i < 8 && freed < SWAP_CLUSTER_MAX; i++)
		freed += try_to_free_pages(&contig_page_data.node_zonelists[0], 0, GFP_KERNEL, nullptr);
	KEXPECT_GE(freed, SWAP_CLUSTER_MAX);
	KEXPECT_LT(c.mapping.nr_pages, N);
	KEXPECT_GE(vm_event_count(PGSTEAL_DIRECT) - steal, N - c.mapping.nr_pages);
	KEXPECT_GE(gens()->newest_seq, newest);
	// The classic counters follow the generations' pages.
	long file_pages = 0;
	for (auto &by_type : gens()->gen_pages)
		for (long n : by_type[LRU_GEN_FILE])
			file_pages += n;
	KEXPECT_EQ(static_cast<unsigned long>(file_pages), node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE));
}

KTEST(lru_gen, control_files_switch_and_set_the_minimum_age)
{
	struct test_cache c;
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	KEXPECT_STREQ(lru_gen_file("enabled"), "0x0007\n");
	const unsigned long file = node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE);
	KEXPECT_EQ(lru_gen_write("enabled", "n"), 1);
	KEXPECT_STREQ(lru_gen_file("enabled"), "0x0000\n");
	// Back on the classic lists, the counts unchanged.
	KEXPECT_EQ(gen_of(f), -1);
	KEXPECT_TRUE(folio_test_lru(f));
	KEXPECT_EQ(node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE), file);
	KEXPECT_EQ(lru_gen_write("enabled", "0x3"), 3);
	KEXPECT_STREQ(lru_gen_file("enabled"), "0x0003\n");
	KEXPECT_GE(gen_of(f), 0);
	KEXPECT_EQ(node_count(NR_ACTIVE_FILE) + node_count(NR_INACTIVE_FILE), file);
	KEXPECT_EQ(lru_gen_write("enabled", "seven"), -EINVAL);
	KEXPECT_EQ(lru_gen_write("enabled", "Y"), 1);
	KEXPECT_STREQ(lru_gen_file("enabled"), "0x0007\n");

	KEXPECT_STREQ(lru_gen_file("min_ttl_ms"), "0\n");
	KEXPECT_EQ(lru_gen_write("min_ttl_ms", "1000"), 4);
	KEXPECT_EQ(lru_gen_min_ttl, msecs_to_jiffies(1000));
	KEXPECT_STREQ(lru_gen_file("min_ttl_ms"), "1000\n");
	KEXPECT_EQ(lru_gen_write("min_ttl_ms", "-1"), -EINVAL);
	KEXPECT_EQ(lru_gen_write("min_ttl_ms", "0"), 1);
}

// The reclaim settings of /proc/sys/vm: swappiness 0 to 200, page-cluster
// 0 to 31 (3 on a machine of 16 MiB or more).
KTEST(lru_gen, reclaim_settings_are_registered_with_their_ranges)
{
	static const struct {
		const char *name;
		int max;
	} settings[] = {{"swappiness", 200}, {"page-cluster", 31}};
	for (const auto &s : settings) {
		const struct ctl_table *t = ktest_registered_sysctl("vm", s.name);
		KEXPECT_TRUE(t);
		if (!t)
			continue;
		KEXPECT_EQ(t->mode, static_cast<u16>(0644));
		KEXPECT_EQ(*static_cast<const int *>(t->extra1), 0);
		KEXPECT_EQ(*static_cast<const int *>(t->extra2), s.max);
	}
	KEXPECT_EQ(page_cluster, 3);
	KEXPECT_EQ(vm_swappiness, 60);
	KEXPECT_TRUE(ktest_registered_sysctl("vm", "vfs_cache_pressure"));
}

// Locked folios leave the generations for the unevictable list, counted
// once per locking mapping, and come back when the last lock goes.
KTEST(lru_gen, mlocked_folios_wait_on_the_unevictable_list)
{
	struct test_cache c;
	struct folio *f = add_clean(&c, 0);
	KEXPECT_TRUE(f);
	if (!f)
		return;
	lru_add_drain();
	const unsigned long unevictable = node_count(NR_UNEVICTABLE);
	const unsigned long mlocked = global_zone_page_state(NR_MLOCK);
	KEXPECT_GE(gen_of(f), 0);
	mlock_folio(f);
	mlock_folio(f);
	lru_add_drain();
	KEXPECT_TRUE(folio_test_mlocked(f));
	KEXPECT_TRUE(folio_test_unevictable(f));
	KEXPECT_TRUE(folio_test_lru(f));
	KEXPECT_EQ(gen_of(f), -1);
	KEXPECT_EQ(folio_mlock_count(f), 2UL);
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
	KEXPECT_EQ(global_zone_page_state(NR_MLOCK), mlocked + 1);
	// Eviction never meets it.
	struct reclaim_request req = direct_request();
	lru_gen_evict_folios(node_vector(), &req, 0);
	KEXPECT_TRUE(cached(&c, 0));
	munlock_folio(f);
	lru_add_drain();
	KEXPECT_TRUE(folio_test_mlocked(f));
	KEXPECT_EQ(folio_mlock_count(f), 1UL);
	munlock_folio(f);
	lru_add_drain();
	KEXPECT_FALSE(folio_test_mlocked(f));
	KEXPECT_FALSE(folio_test_unevictable(f));
	KEXPECT_GE(gen_of(f), 0);
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable);
	KEXPECT_EQ(global_zone_page_state(NR_MLOCK), mlocked);

	// A new folio of a locked mapping goes straight to the unevictable list.
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KEXPECT_TRUE(page);
	if (!page)
		return;
	struct folio *n = page_folio(page);
	mlock_new_folio(n);
	lru_add_drain();
	KEXPECT_TRUE(folio_test_unevictable(n));
	KEXPECT_EQ(folio_mlock_count(n), 1UL);
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable + 1);
	munlock_folio(n);
	lru_add_drain();
	KEXPECT_FALSE(folio_test_unevictable(n));
	KEXPECT_EQ(node_count(NR_UNEVICTABLE), unevictable);
	folio_put(n);
}
