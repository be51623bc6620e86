// Driving reclaim: the node's kswapd thread, woken by the allocator when a
// zone falls below its low watermark, reclaims until the zones are back
// above their high watermarks; an allocation that cannot be served
// reclaims for itself (direct reclaim). Also the throttles that make
// reclaimers wait instead of spinning.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/oom.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched_mm.h>
#include <kavro/shrinker.h>
#include <kavro/swap.h>
#include <kavro/sysctl.h>
#include <kavro/system_state.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/wait.h>

// The swap read-ahead cluster order (vm.page-cluster).
int page_cluster;

namespace {
// kswapd's request record while it balances.
struct reclaim_state kswapd_reclaim_state;

bool pgdat_is_hopeless(const struct pglist_data *pgdat)
{
	return READ_ONCE(pgdat->kswapd_fail_count) >= MAX_RECLAIM_RETRIES;
}

bool zone_boosted(struct pglist_data *pgdat, int highest_zoneidx)
{
	for (int z = 0; z <= highest_zoneidx; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (zone_managed_pages(zone) && zone->watermark_boost)
			return true;
	}
	return false;
}

void set_task_reclaim_state(struct task_struct *task, struct reclaim_state *rs)
{
	// Hung on, or taken off; never replaced.
	WARN_ON_ONCE(rs && task->reclaim_state);
	WARN_ON_ONCE(!rs && !task->reclaim_state);
	task->reclaim_state = rs;
}

// Snapshots the activation counters, so that the next pass sees whether a
// new working set is forming.
void snapshot_refaults(struct pglist_data *pgdat)
{
	struct lruvec *lruvec = node_lruvec(pgdat);
	lruvec->refault_snapshot[0] = node_page_state(pgdat, WORKINGSET_ACTIVATE_ANON);
	lruvec->refault_snapshot[1] = node_page_state(pgdat, WORKINGSET_ACTIVATE_FILE);
}

bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	// No task may stay throttled while kswapd sleeps.
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	if (pgdat_is_hopeless(pgdat))
		return true;
	if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
		clear_bit(LRUVEC_NODE_CONGESTED, &node_lruvec(pgdat)->state_flags);
		clear_bit(PGDAT_DIRTY_TAIL, &pgdat->reclaim_flags);
		clear_bit(PGDAT_WRITEBACK_TAIL, &pgdat->reclaim_flags);
		return true;
	}
	return false;
}

int balance_pgdat(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	unsigned long nr_boost_reclaim = 0, zone_boosts[MAX_NR_ZONES] = {};
	bool boosted = false;
	struct reclaim_request req = {};
	req.gfp = GFP_KERNEL;
	req.order = static_cast<s8>(order);
	req.allow_unmap = 1;
	unsigned long pages_reclaimed = 0;
	set_task_reclaim_state(current, &kswapd_reclaim_state);
	count_vm_event(PAGEOUTRUN);

	for (int z = 0; z <= highest_zoneidx; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone))
			continue;
		nr_boost_reclaim += zone->watermark_boost;
		zone_boosts[z] = zone->watermark_boost;
	}
	boosted = nr_boost_reclaim;

restart:
	for (int z = 0; z <= highest_zoneidx; z++)
		if (zone_managed_pages(&pgdat->node_zones[z]))
			set_bit(ZONE_RECLAIM_ACTIVE, &pgdat->node_zones[z].flags);
	req.priority = DEF_PRIORITY;
	pages_reclaimed = 0;
	req.reclaimed = 0;
	do {
		const unsigned long nr_reclaimed = req.reclaimed;
		bool raise_priority = true;
		req.highest_zone = static_cast<s8>(highest_zoneidx);
		const bool balanced = pgdat_balanced(pgdat, req.order, highest_zoneidx);
		if (!balanced && nr_boost_reclaim) {
			nr_boost_reclaim = 0;
			goto restart;
		}
		if (!nr_boost_reclaim && balanced)
			goto out;
		if (nr_boost_reclaim && req.priority == DEF_PRIORITY - 2)
			raise_priority = false;
		req.allow_writeback = !nr_boost_reclaim;
		req.allow_anon = !nr_boost_reclaim;
		req.scanned = 0;
		req.want_pages = 0;
		for (int z = 0; z <= req.highest_zone; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!zone_managed_pages(zone))
				continue;
			const unsigned long high = high_wmark_pages(zone);
			req.want_pages += high > SWAP_CLUSTER_MAX ? high : SWAP_CLUSTER_MAX;
		}
		// The generations pick the first priority and tell whether the
		// oldest is too young to evict.
		if (lru_gen_enabled())
			lru_gen_age_node(pgdat, &req);
		if (req.priority < DEF_PRIORITY - 2)
			req.allow_writeback = 1;
		shrink_node(pgdat, &req);
		// A high-order request that freed enough goes on at order 0.
		if (req.order && req.reclaimed >= (2UL << req.order))
			req.order = 0;
		if (req.scanned >= req.want_pages || req.reclaimed - nr_reclaimed >= req.want_pages)
			raise_priority = false;
		if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);
		if (kthread_should_stop())
			break;
		{
			const unsigned long freed = req.reclaimed - nr_reclaimed;
			nr_boost_reclaim -= freed < nr_boost_reclaim ? freed : nr_boost_reclaim;
			pages_reclaimed += freed;
			if (nr_boost_reclaim && !freed)
				break;
			if (raise_priority || !freed)
				req.priority--;
		}
	} while (req.priority >= 1);

	if (!pages_reclaimed && req.priority < 1 && !req.trim_mode_forbidden && req.trim_mode_failed) {
		req.trim_mode_forbidden = 1;
		goto restart;
	}
	if (!pages_reclaimed)
		pgdat->kswapd_fail_count++;
out:
	for (int z = 0; z <= highest_zoneidx; z++)
		clear_bit(ZONE_RECLAIM_ACTIVE, &pgdat->node_zones[z].flags);
	if (boosted) {
		for (int z = 0; z <= highest_zoneidx; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!zone_boosts[z])
				continue;
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			zone->watermark_boost -= zone_boosts[z] < zone->watermark_boost ? zone_boosts[z]
											  : zone->watermark_boost;
			spin_unlock_irqrestore(&zone->lock, flags);
		}
	}
	if (!lru_gen_enabled())
		snapshot_refaults(pgdat);
	set_task_reclaim_state(current, nullptr);
	return req.order;
}

int kswapd_highest_zoneidx(struct pglist_data *pgdat, int prev)
{
	const int curr = READ_ONCE(pgdat->kswapd_want_zone);
	return curr == static_cast<int>(MAX_NR_ZONES) ? prev : curr;
}

void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zoneidx)
{
	if (kthread_should_stop())
		return;
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	long remaining = 0;
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	if (prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
		// A short nap first: the work may be needed again at once.
		remaining = schedule_timeout(HZ / 10);
		if (remaining) {
			WRITE_ONCE(pgdat->kswapd_want_zone, kswapd_highest_zoneidx(pgdat, highest_zoneidx));
			if (READ_ONCE(pgdat->kswapd_want_order) < reclaim_order)
				WRITE_ONCE(pgdat->kswapd_want_order, reclaim_order);
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, highest_zoneidx)) {
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
	auto *pgdat = static_cast<struct pglist_data *>(p);
	struct task_struct *tsk = current;
	tsk->flags |= PF_MEMALLOC | PF_KSWAPD;
	WRITE_ONCE(pgdat->kswapd_want_order, 0);
	WRITE_ONCE(pgdat->kswapd_want_zone, static_cast<int>(MAX_NR_ZONES));
	atomic_set(&pgdat->writeback_throttled, 0);
	int highest_zoneidx = MAX_NR_ZONES - 1;
	for (;;) {
		int alloc_order = READ_ONCE(pgdat->kswapd_want_order);
		int reclaim_order = alloc_order;
		highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
	sleep:
		kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zoneidx);
		alloc_order = READ_ONCE(pgdat->kswapd_want_order);
		highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
		WRITE_ONCE(pgdat->kswapd_want_order, 0);
		WRITE_ONCE(pgdat->kswapd_want_zone, static_cast<int>(MAX_NR_ZONES));
		if (kthread_should_stop())
			break;
		reclaim_order = balance_pgdat(pgdat, alloc_order, highest_zoneidx);
		if (reclaim_order < alloc_order)
			goto sleep;
	}
	tsk->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
	return 0;
}

// The first node in the zonelist with a zone of index at most 1 under the
// request's mask, tested for its reserve; true when a fatal signal is
// pending after a throttle.
bool throttle_direct_reclaim(gfp_t gfp, struct zonelist *zonelist, nodemask_t *nodemask)
{
	if (current->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(current))
		goto out;
	{
		struct pglist_data *pgdat = nullptr;
		for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp), nodemask) {
			if (zone_idx(zone) > static_cast<int>(ZONE_NORMAL))
				continue;
			pgdat = zone->zone_pgdat;
			break;
		}
		if (!pgdat || allow_direct_reclaim(pgdat))
			goto out;
		count_vm_event(PGSCAN_DIRECT_THROTTLE);
		struct wait_entry wait;
		init_wait_entry(&wait, 0);
		if (!(gfp & __GFP_FS)) {
			// The caller may hold file-system locks kswapd needs.
			long timeout = HZ;
			for (;;) {
				prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_INTERRUPTIBLE);
				if (allow_direct_reclaim(pgdat) || !timeout || signal_pending(current))
					break;
				timeout = schedule_timeout(timeout);
			}
		} else {
			for (;;) {
				prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_KILLABLE);
				if (allow_direct_reclaim(pgdat) || fatal_signal_pending(current))
					break;
				schedule();
			}
		}
		finish_wait(&pgdat->pfmemalloc_wait, &wait);
	}
out:
	return fatal_signal_pending(current);
}

bool compaction_ready(struct zone *zone, struct reclaim_request *req)
{
	if (!(req->gfp & __GFP_IO))
		return false;
	// Without compaction the zone is ready only when it already meets the
	// watermark at the order.
	return zone_watermark_ok_safe(zone, static_cast<unsigned int>(req->order), min_wmark_pages(zone),
				      req->highest_zone);
}

void shrink_zones(struct zonelist *zonelist, struct reclaim_request *req)
{
	struct pglist_data *last_pgdat = nullptr, *first_pgdat = nullptr;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, req->highest_zone, req->node_mask) {
		if (req->order > static_cast<int>(PAGE_ALLOC_COSTLY_ORDER) && compaction_ready(zone, req)) {
			req->compaction_ready = 1;
			continue;
		}
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		if (!first_pgdat)
			first_pgdat = zone->zone_pgdat;
		shrink_node(zone->zone_pgdat, req);
	}
	if (first_pgdat) {
		if (req->reclaimed > req->scanned / 8)
			wake_up_all(&first_pgdat->reclaim_wait[VMSCAN_THROTTLE_NOPROGRESS]);
		else if (!current_is_kswapd() && req->priority == 1 && !req->reclaimed)
			reclaim_throttle(first_pgdat, throttle_noprogress);
	}
}

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct reclaim_request *req)
{
	static const enum vm_event_item stall_events[MAX_NR_ZONES] = {ALLOCSTALL_DMA, ALLOCSTALL_NORMAL,
								      ALLOCSTALL_HIGH, ALLOCSTALL_MOVABLE};
	count_vm_event(stall_events[req->highest_zone]);
retry:
	do {
		req->scanned = 0;
		shrink_zones(zonelist, req);
		if (req->reclaimed >= req->want_pages || req->compaction_ready)
			break;
		if (req->priority < DEF_PRIORITY - 2)
			req->allow_writeback = 1;
	} while (--req->priority >= 0);
	snapshot_refaults(&contig_page_data);
	if (req->reclaimed)
		return req->reclaimed;
	if (req->compaction_ready)
		return 1;
	if (!req->full_pass_done) {
		req->full_pass_done = 1;
		req->priority = DEF_PRIORITY;
		goto retry;
	}
	if (req->deactivation_skipped) {
		req->force_deactivation = 1;
		req->deactivation_skipped = 0;
		req->priority = DEF_PRIORITY;
		goto retry;
	}
	return 0;
}

bool zone_reclaim_wait_done(struct pglist_data *pgdat)
{
	// Twice the write-pending pages at most the reclaimable ones: writeback
	// is not what holds reclaim up.
	unsigned long write_pending = 0, reclaimable = 0;
	for (int z = 0; z < static_cast<int>(MAX_NR_ZONES); z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone))
			continue;
		write_pending += zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING);
		reclaimable += zone_reclaimable_pages(zone);
	}
	return 2 * write_pending <= reclaimable;
}
} // namespace

bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	bool any_managed = false;
	for (int z = 0; z <= highest_zoneidx; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone))
			continue;
		any_managed = true;
		if (zone_watermark_ok_safe(zone, static_cast<unsigned int>(order), high_wmark_pages(zone), highest_zoneidx))
			return true;
	}
	return !any_managed;
}

bool allow_direct_reclaim(struct pglist_data *pgdat)
{
	if (pgdat_is_hopeless(pgdat))
		return true;
	unsigned long reserve = 0, free_pages = 0;
	for (int z = 0; z <= static_cast<int>(ZONE_NORMAL); z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!zone_managed_pages(zone) || !zone_reclaimable_pages(zone))
			continue;
		reserve += min_wmark_pages(zone);
		free_pages += zone_page_state_snapshot(zone, NR_FREE_PAGES);
	}
	if (!reserve)
		return true;
	const bool ok = free_pages > reserve / 2;
	if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
		if (READ_ONCE(pgdat->kswapd_want_zone) > static_cast<int>(ZONE_NORMAL))
			WRITE_ONCE(pgdat->kswapd_want_zone, static_cast<int>(ZONE_NORMAL));
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return ok;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	// Anonymous pages cannot be reclaimed without swap.
	const unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
				 zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
	return nr ? nr : zone_page_state_snapshot(zone, NR_FREE_PAGES);
}

void reclaim_throttle(struct pglist_data *pgdat, enum throttle_reason reason)
{
	struct task_struct *tsk = current;
	if (!current_is_kswapd() && (tsk->flags & (PF_USER_WORKER | PF_KTHREAD))) {
		cond_resched();
		return;
	}
	long timeout;
	switch (reason) {
	case throttle_writeback:
		timeout = HZ / 10;
		if (atomic_inc_return(&pgdat->writeback_throttled) == 1)
			WRITE_ONCE(pgdat->throttle_written_start, node_page_state(pgdat, NR_THROTTLED_WRITTEN));
		break;
	case throttle_congested:
	case throttle_noprogress:
		if (pgdat_is_hopeless(pgdat) || zone_reclaim_wait_done(pgdat)) {
			cond_resched();
			return;
		}
		timeout = 1;
		break;
	case throttle_isolated:
		timeout = HZ / 50;
		break;
	default:
		WARN_ON_ONCE(1);
		timeout = HZ;
		break;
	}
	struct wait_queue_head *wqh = &pgdat->reclaim_wait[reason];
	struct wait_entry wait;
	init_wait_entry(&wait, 0);
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	if (reason == throttle_writeback)
		atomic_dec(&pgdat->writeback_throttled);
}

void __acct_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled)
{
	mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, static_cast<long>(folio_nr_pages(folio)));
	const unsigned long written =
		node_page_state(pgdat, NR_THROTTLED_WRITTEN) - READ_ONCE(pgdat->throttle_written_start);
	if (written > SWAP_CLUSTER_MAX * static_cast<unsigned long>(nr_throttled))
		__wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK], TASK_NORMAL, 1, nullptr);
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	struct reclaim_request req = {};
	req.want_pages = SWAP_CLUSTER_MAX;
	req.order = static_cast<s8>(order);
	req.gfp = current_gfp_context(gfp_mask);
	req.highest_zone = static_cast<s8>(gfp_zone(gfp_mask));
	req.node_mask = nodemask;
	req.priority = DEF_PRIORITY;
	req.allow_writeback = 1;
	req.allow_unmap = 1;
	req.allow_anon = 1;
	if (throttle_direct_reclaim(req.gfp, zonelist, nodemask))
		return 1;
	struct reclaim_state rs = {};
	set_task_reclaim_state(current, &rs);
	const unsigned long nr_reclaimed = do_try_to_free_pages(zonelist, &req);
	set_task_reclaim_state(current, nullptr);
	return nr_reclaimed;
}

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx)
{
	if (!zone_managed_pages(zone))
		return;
	struct pglist_data *pgdat = zone->zone_pgdat;
	const int curr = READ_ONCE(pgdat->kswapd_want_zone);
	if (curr == static_cast<int>(MAX_NR_ZONES) || curr < highest_zoneidx)
		WRITE_ONCE(pgdat->kswapd_want_zone, highest_zoneidx);
	if (READ_ONCE(pgdat->kswapd_want_order) < order)
		WRITE_ONCE(pgdat->kswapd_want_order, order);
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	if (pgdat_is_hopeless(pgdat) ||
	    (pgdat_balanced(pgdat, order, highest_zoneidx) && !zone_boosted(pgdat, highest_zoneidx)))
		return;
	wake_up_interruptible(&pgdat->kswapd_wait);
}

void kswapd_run(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	if (pgdat->kswapd_task)
		return;
	struct task_struct *t = kthread_create_on_node(kswapd, pgdat, nid, "kswapd%d", nid);
	if (IS_ERR(t)) {
		BUG_ON(system_state < SYSTEM_RUNNING);
		pr_err("vmscan: Failed to start kswapd on node %d\xef\xbc\x8cret=%ld\n", nid, PTR_ERR(t));
		return;
	}
	pgdat->kswapd_task = t;
	wake_up_process(t);
}

void kswapd_stop(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	if (pgdat->kswapd_task) {
		kthread_stop(pgdat->kswapd_task);
		pgdat->kswapd_task = nullptr;
	}
}

namespace {
int swappiness_max = 200;
int page_cluster_max = 31;
const struct ctl_table vmscan_sysctl_table[] = {
	{"swappiness", &vm_swappiness, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &swappiness_max},
	{"page-cluster", &page_cluster, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &page_cluster_max},
	{"vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
};

int kswapd_init(void)
{
	// The swap read-ahead cluster: smaller on very small machines.
	page_cluster = totalram_pages() < 4096 ? 2 : 3;
	__register_sysctl_init("vm", vmscan_sysctl_table, "vmscan_sysctl_table", ARRAY_SIZE(vmscan_sysctl_table));
	kswapd_run(0);
	return 0;
}
} // namespace
device_initcall(kswapd_init);
