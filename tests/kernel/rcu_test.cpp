// RCU on the boot processor before the scheduler runs: early-boot grace
// periods, callbacks and rcu_barrier, the grace-period machinery driven
// step by step as its kthread would, polled cookies, rcu_sync and SRCU.
// Only one processor is up, so readers are exercised on that one.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/rcu_sync.h>
#include <kavro/rcupdate.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/srcu.h>
#include <kavro/workqueue.h>
#include "../../kernel/rcu/tree.h"

namespace {

constexpr int N_CBS = 10000;
struct rcu_callback many[N_CBS];
int invoked;
int out_of_order;

void count_in_order(struct rcu_callback *rhp)
{
	if (rhp != &many[invoked])
		out_of_order++;
	invoked++;
}

struct obj {
	struct rcu_callback rh;
	int value;
	bool freed;
};
struct obj objs[2];
struct obj *gp_obj;

void mark_freed(struct rcu_callback *rhp)
{
	struct obj *o = reinterpret_cast<struct obj *>(rhp);
	o->freed = true;
}

// Runs what the kthread does once INIT is set and every processor has
// passed a quiescent state: the grace period ends.
void drive_gp_to_end()
{
	struct rcu_data *rdp = this_cpu_rcu_data();

	rcu_note_context_switch(false);
	rcu_core();
	force_qs_rnp(rcu_watching_snap_save);
	if (rcu_gp_in_progress() && !READ_ONCE(rcu_get_root()->qsmask))
		rcu_gp_cleanup();
	note_gp_changes(rdp);
}

} // namespace

KTEST(rcu, synchronize_before_scheduler_advances_by_four)
{
	KEXPECT_EQ(rcu_scheduler_active, static_cast<int>(RCU_SCHEDULER_INACTIVE));
	for (int i = 0; i < 3; i++) {
		unsigned long before = rcu_get_gp_seq();
		synchronize_rcu();
		KEXPECT_EQ(rcu_get_gp_seq() - before, 4UL);
		KEXPECT_EQ(rcu_seq_state(rcu_get_gp_seq()), 0UL);
		KEXPECT_EQ(rcu_get_root()->gp_seq, rcu_get_gp_seq());
	}
	unsigned long exp = rcu_exp_batches_completed();
	synchronize_rcu_expedited();
	KEXPECT_EQ(rcu_exp_batches_completed() - exp, 4UL);
}

KTEST(rcu, ten_thousand_callbacks_run_before_barrier_returns)
{
	invoked = 0;
	out_of_order = 0;
	for (auto &rh : many)
		call_rcu(&rh, count_in_order);
	KEXPECT_EQ(invoked, 0); // no grace period yet
	KEXPECT_EQ(rcu_segcblist_n_cbs(&this_cpu_rcu_data()->cblist), static_cast<long>(N_CBS));
	rcu_barrier();
	KEXPECT_EQ(invoked, N_CBS);
	KEXPECT_EQ(out_of_order, 0);
	KEXPECT_EQ(rcu_segcblist_n_cbs(&this_cpu_rcu_data()->cblist), 0L);
	// A record without a function is refused.
	static struct rcu_callback nofunc;
	long n = rcu_segcblist_n_cbs(&this_cpu_rcu_data()->cblist);
	call_rcu(&nofunc, nullptr);
	KEXPECT_EQ(rcu_segcblist_n_cbs(&this_cpu_rcu_data()->cblist), n);

	// Nothing queued: a barrier needs no grace period at all.
	unsigned long before = rcu_get_gp_seq();
	unsigned long bseq = rcu_state.barrier_sequence;
	rcu_barrier();
	KEXPECT_EQ(rcu_get_gp_seq(), before);
	KEXPECT_EQ(rcu_state.barrier_sequence - bseq, 4UL);
}

namespace {
struct rcu_callback wrap_cbs[320];
int wrap_run;
void count_wrap(struct rcu_callback *) { wrap_run++; }
} // namespace

KTEST(rcu, grace_periods_and_callbacks_work_across_the_counter_wrap)
{
	// The counter starts 300 grace periods before its wrap.
	unsigned long start = rcu_get_gp_seq();
	KEXPECT_TRUE(ULONG_CMP_LT(start, 0UL));
	wrap_run = 0;
	int queued = 0;
	while (ULONG_CMP_LT(rcu_get_gp_seq(), 8UL) && queued < 320) {
		call_rcu(&wrap_cbs[queued++], count_wrap);
		synchronize_rcu();
		KEXPECT_EQ(wrap_run, queued);
	}
	KEXPECT_TRUE(ULONG_CMP_GE(rcu_get_gp_seq(), 8UL));
	KEXPECT_LT(queued, 320);

	// The machinery of the kthread past the wrap.
	objs[0] = {{nullptr, nullptr}, 3, false};
	call_rcu(&objs[0].rh, mark_freed);
	rcu_core();
	KEXPECT_TRUE(rcu_gp_init());
	drive_gp_to_end();
	rcu_barrier();
	KEXPECT_TRUE(objs[0].freed);
}

KTEST(rcu, do_rcu_barrier_parameter)
{
	KEXPECT_EQ(param_set_do_rcu_barrier("y", nullptr), -EAGAIN); // scheduler not running
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	unsigned long bseq = rcu_state.barrier_sequence;
	KEXPECT_EQ(param_set_do_rcu_barrier("0", nullptr), 0);
	KEXPECT_EQ(rcu_state.barrier_sequence, bseq);
	KEXPECT_NE(param_set_do_rcu_barrier("maybe", nullptr), 0);
	KEXPECT_EQ(param_set_do_rcu_barrier("y", nullptr), 0);
	KEXPECT_EQ(rcu_state.barrier_sequence - bseq, 4UL);
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	char buf[16];
	param_get_do_rcu_barrier(buf, nullptr);
	KEXPECT_STREQ(buf, "0\n");
}

KTEST(rcu, reader_never_sees_a_freed_object)
{
	objs[0] = {{nullptr, nullptr}, 1, false};
	objs[1] = {{nullptr, nullptr}, 2, false};
	rcu_assign_pointer(gp_obj, &objs[0]);

	// A grace period is requested and started, as the kthread would.
	unsigned long cookie = start_poll_synchronize_rcu();
	KEXPECT_TRUE(rcu_gp_init());
	KEXPECT_TRUE(rcu_gp_in_progress());

	rcu_read_lock();
	struct obj *p = rcu_dereference(gp_obj);
	// The updater replaces the object and queues its freeing.
	rcu_assign_pointer(gp_obj, &objs[1]);
	call_rcu(&objs[0].rh, mark_freed);
	// Ticks from kernel mode, core passes and forced scans cannot end the
	// grace period while this processor is inside a reader.
	for (int i = 0; i < 3; i++) {
		rcu_sched_clock_irq(0);
		rcu_core();
		force_qs_rnp(i ? rcu_watching_snap_recheck : rcu_watching_snap_save);
	}
	KEXPECT_NE(READ_ONCE(rcu_get_root()->qsmask), 0UL);
	KEXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	KEXPECT_FALSE(p->freed);
	KEXPECT_EQ(p->value, 1);
	rcu_read_unlock();

	// The reader is gone: a context switch ends the grace period.
	drive_gp_to_end();
	KEXPECT_FALSE(rcu_gp_in_progress());
	KEXPECT_TRUE(poll_state_synchronize_rcu(cookie));
	rcu_barrier();
	KEXPECT_TRUE(objs[0].freed);
	KEXPECT_FALSE(objs[1].freed);
}

KTEST(rcu, polled_cookies_complete_as_grace_periods_end)
{
	KEXPECT_TRUE(poll_state_synchronize_rcu(get_completed_synchronize_rcu()));

	// Taken while idle: the next grace period satisfies it.
	unsigned long c = get_state_synchronize_rcu();
	KEXPECT_FALSE(poll_state_synchronize_rcu(c));
	synchronize_rcu();
	KEXPECT_TRUE(poll_state_synchronize_rcu(c));

	// Taken while one runs: only the one after it does.
	(void)start_poll_synchronize_rcu();
	KEXPECT_TRUE(rcu_gp_init());
	unsigned long during = get_state_synchronize_rcu();
	drive_gp_to_end();
	KEXPECT_FALSE(rcu_gp_in_progress());
	KEXPECT_FALSE(poll_state_synchronize_rcu(during));
	synchronize_rcu();
	KEXPECT_TRUE(poll_state_synchronize_rcu(during));

	// An expedited grace period satisfies a normal cookie.
	c = get_state_synchronize_rcu();
	synchronize_rcu_expedited();
	KEXPECT_TRUE(poll_state_synchronize_rcu(c));

	// Full cookies: either kind of grace period will do.
	struct rcu_gp_fullstate f;
	get_state_synchronize_rcu_full(&f);
	KEXPECT_FALSE(poll_state_synchronize_rcu_full(&f));
	synchronize_rcu_expedited();
	KEXPECT_TRUE(poll_state_synchronize_rcu_full(&f));
	get_state_synchronize_rcu_full(&f);
	synchronize_rcu();
	KEXPECT_TRUE(poll_state_synchronize_rcu_full(&f));
	get_completed_synchronize_rcu_full(&f);
	KEXPECT_TRUE(poll_state_synchronize_rcu_full(&f));

	// A cookie 2^31 behind reads as done; one just ahead does not.
	KEXPECT_TRUE(poll_state_synchronize_rcu(READ_ONCE(rcu_state.gp_seq_polled) - 0x80000000UL));
	KEXPECT_FALSE(poll_state_synchronize_rcu(READ_ONCE(rcu_state.gp_seq_polled) + 4));

	// Waiting only if needed.
	c = get_state_synchronize_rcu();
	unsigned long before = rcu_get_gp_seq();
	cond_synchronize_rcu(c);
	KEXPECT_EQ(rcu_get_gp_seq() - before, 4UL);
	cond_synchronize_rcu(c);
	KEXPECT_EQ(rcu_get_gp_seq() - before, 4UL);
}

KTEST(rcu, sync_batches_writers)
{
	static struct rcu_sync rs;
	rcu_sync_init(&rs);
	KEXPECT_TRUE(rcu_sync_is_idle(&rs));

	rcu_sync_enter(&rs);
	KEXPECT_EQ(rs.gp_state, static_cast<int>(RCU_SYNC_PASSED));
	rcu_sync_exit(&rs);
	KEXPECT_EQ(rs.gp_state, static_cast<int>(RCU_SYNC_EXIT));
	// A second writer during EXIT goes straight in.
	unsigned long before = rcu_get_gp_seq();
	rcu_sync_enter(&rs);
	KEXPECT_EQ(rcu_get_gp_seq(), before);
	KEXPECT_FALSE(rcu_sync_is_idle(&rs));
	rcu_barrier(); // the pending callback sees a writer present
	KEXPECT_EQ(rs.gp_state, static_cast<int>(RCU_SYNC_PASSED));

	// A writer coming and going during EXIT makes it REPLAY.
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	KEXPECT_EQ(rs.gp_state, static_cast<int>(RCU_SYNC_REPLAY));
	rcu_sync_dtor(&rs);
	KEXPECT_TRUE(rcu_sync_is_idle(&rs));
	KEXPECT_EQ(rs.gp_count, 0);
}

KTEST(rcu, expedited_grace_period_while_the_scheduler_starts)
{
	// The scheduler initialising: the expedited machinery runs for real,
	// the caller driving it and reporting for its own processor.
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	unsigned long exp = rcu_exp_batches_completed();
	unsigned long gp = rcu_get_gp_seq();
	unsigned long c = get_state_synchronize_rcu();
	synchronize_rcu_expedited();
	KEXPECT_EQ(rcu_exp_batches_completed() - exp, 4UL);
	KEXPECT_EQ(rcu_get_gp_seq(), gp);
	KEXPECT_EQ(rcu_get_root()->expmask, 0UL);
	KEXPECT_EQ(rcu_get_root()->exp_seq_req, rcu_exp_batches_completed());
	KEXPECT_TRUE(poll_state_synchronize_rcu(c));
	KEXPECT_FALSE(mutex_is_locked(&rcu_state.exp_mutex));

	// rcu_normal turns expedited requests into normal ones, except while
	// the scheduler initialises.
	rcu_normal = 1;
	KEXPECT_FALSE(rcu_gp_is_normal());
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	KEXPECT_TRUE(rcu_gp_is_normal());
	exp = rcu_exp_batches_completed();
	synchronize_rcu_expedited();
	KEXPECT_EQ(rcu_exp_batches_completed(), exp);
	KEXPECT_EQ(rcu_get_gp_seq() - gp, 4UL);
	rcu_normal = 0;
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;

	// A stall timeout the tick cannot express is stored as it is used.
	unsigned long saved = rcu_exp_cpu_stall_timeout;
	rcu_exp_cpu_stall_timeout = 1;
	KEXPECT_EQ(rcu_exp_jiffies_till_stall_check(), 2UL);
	KEXPECT_EQ(rcu_exp_cpu_stall_timeout, 20UL);
	rcu_exp_cpu_stall_timeout = 0;
	KEXPECT_EQ(rcu_exp_jiffies_till_stall_check(), 6000UL);
	rcu_exp_cpu_stall_timeout = saved;
}

KTEST(rcu, forced_scan_delays_are_clamped)
{
	unsigned long first = jiffies_till_first_fqs, next = jiffies_till_next_fqs;
	unsigned long sched_qs = jiffies_to_sched_qs;

	KEXPECT_EQ(param_set_first_fqs_jiffies("500"), 0);
	KEXPECT_EQ(jiffies_till_first_fqs, 100UL);
	KEXPECT_EQ(param_set_next_fqs_jiffies("0"), 0);
	KEXPECT_EQ(jiffies_till_next_fqs, 1UL);
	KEXPECT_EQ(jiffies_to_sched_qs, 102UL);
	KEXPECT_NE(param_set_next_fqs_jiffies("soon"), 0);
	KEXPECT_EQ(jiffies_till_next_fqs, 1UL);

	jiffies_till_first_fqs = first;
	jiffies_till_next_fqs = next;
	jiffies_to_sched_qs = sched_qs;
}

KTEST(rcu, kthread_wakes_synchronize_rcu_callers_at_grace_period_end)
{
	static struct rcu_waiter w[7];

	// As synchronize_rcu_normal queues its callers when the kthread is
	// to wake them, here pushed before the grace period starts.
	rcu_normal_wake_from_gp = 1;
	for (auto &rw : w) {
		init_completion(&rw.completion);
		llist_add(reinterpret_cast<struct llist_node *>(&rw.head), &rcu_state.srs_next);
	}
	(void)start_poll_synchronize_rcu();
	KEXPECT_TRUE(rcu_gp_init());
	KEXPECT_NE(rcu_state.srs_wait_tail, nullptr);
	for (auto &rw : w)
		KEXPECT_EQ(rw.completion.done, 0U);
	drive_gp_to_end();
	// Five are woken from the kthread, the rest by the cleanup work.
	int woken = 0;
	for (auto &rw : w)
		woken += rw.completion.done;
	KEXPECT_EQ(woken, 5);
	KEXPECT_EQ(atomic_read(&rcu_state.srs_cleanups_pending), 1);
	flush_work(&rcu_state.srs_cleanup_work);
	for (auto &rw : w)
		KEXPECT_EQ(rw.completion.done, 1U);
	KEXPECT_EQ(atomic_read(&rcu_state.srs_cleanups_pending), 0);
	rcu_normal_wake_from_gp = 0;

	// The separator still linked as done tail is recycled by a later round.
	static struct rcu_waiter again;
	init_completion(&again.completion);
	llist_add(reinterpret_cast<struct llist_node *>(&again.head), &rcu_state.srs_next);
	(void)start_poll_synchronize_rcu();
	KEXPECT_TRUE(rcu_gp_init());
	drive_gp_to_end();
	KEXPECT_EQ(again.completion.done, 1U);
	flush_work(&rcu_state.srs_cleanup_work);
	int in_use = 0;
	for (auto &wn : rcu_state.srs_wait_nodes)
		in_use += atomic_read(&wn.inuse);
	KEXPECT_LE(in_use, 1);
}

namespace {
struct kv_obj {
	long payload[3];
	struct rcu_callback rh;
};
struct kv_obj *kv_objs[1100];

// What the "rcu-kfree" shrinker reports to reclaim, and its count as a number.
unsigned long shrink_count()
{
	struct shrink_request sc = {};
	return kfree_rcu_shrink_count(nullptr, &sc);
}
unsigned long queued()
{
	unsigned long n = shrink_count();
	return n == count_empty ? 0 : n;
}
} // namespace

KTEST(rcu, kfree_rcu_frees_in_pages_after_a_grace_period)
{
	// Fills one page of 1019 pointers and starts a second.
	unsigned long before = queued();
	int n = 0;
	for (auto &o : kv_objs) {
		o = static_cast<struct kv_obj *>(kmalloc(sizeof(*o), GFP_KERNEL));
		if (o)
			n++;
	}
	KEXPECT_EQ(n, 1100);
	for (auto *o : kv_objs)
		kfree_rcu(o, rh);
	KEXPECT_GE(queued(), before + 1100);
	kvfree_rcu_barrier();
	// Nothing is left queued, only cached pages.
	KEXPECT_LE(queued(), 5UL);

	// No page at hand and none to be had without sleeping: records are
	// chained through the objects and freed by the batch work.
	int saved_min = rcu_min_cached_objs;
	rcu_min_cached_objs = 0;
	struct shrink_request sc = {};
	sc.scan_target = 1000;
	kfree_rcu_shrink_scan(nullptr, &sc); // empties the page cache
	KEXPECT_EQ(shrink_count(), count_empty);
	struct kv_obj *o = static_cast<struct kv_obj *>(kmalloc(sizeof(*o), GFP_KERNEL));
	kfree_rcu(o, rh);
	KEXPECT_EQ(queued(), 1UL);
	KEXPECT_EQ(reinterpret_cast<void *>(o->rh.func), static_cast<void *>(o));
	kvfree_rcu_barrier();
	KEXPECT_EQ(shrink_count(), count_empty);
	rcu_min_cached_objs = saved_min;

	// The form without a record waits for a grace period if it must.
	void *p = kmalloc(32, GFP_KERNEL);
	kvfree_rcu_mightsleep(p);
	kvfree_rcu_barrier();
	KEXPECT_LE(queued(), 5UL);
}

namespace {
DEFINE_STATIC_SRCU(srcu_a);
DEFINE_STATIC_SRCU(srcu_b);
int srcu_cbs_run;
void srcu_count(struct rcu_callback *) { srcu_cbs_run++; }

// Runs the domain's grace-period work until the cookie is done or the
// work stops making progress.
bool drive_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	for (int i = 0; i < 8 && !poll_state_synchronize_srcu(ssp, cookie); i++)
		flush_work(&ssp->srcu_sup->work);
	return poll_state_synchronize_srcu(ssp, cookie);
}
} // namespace

KTEST(srcu, readers_block_only_their_own_domain)
{
	// Static domains initialise themselves at first update-side use.
	KEXPECT_NE(rcu_seq_state(srcu_a.srcu_sup->srcu_gp_seq_needed), 0UL);
	int idx = srcu_read_lock(&srcu_a);
	unsigned long ca = start_poll_synchronize_srcu(&srcu_a);
	KEXPECT_EQ(rcu_seq_state(srcu_a.srcu_sup->srcu_gp_seq_needed), 0UL);
	unsigned long cb = start_poll_synchronize_srcu(&srcu_b);
	KEXPECT_TRUE(drive_srcu(&srcu_b, cb));
	KEXPECT_FALSE(drive_srcu(&srcu_a, ca));

	// A reader that entered after the flip does not hold up the old one.
	int idx2 = srcu_read_lock(&srcu_a);
	srcu_read_unlock(&srcu_a, idx);
	KEXPECT_TRUE(drive_srcu(&srcu_a, ca));
	unsigned long ca2 = start_poll_synchronize_srcu(&srcu_a);
	KEXPECT_FALSE(drive_srcu(&srcu_a, ca2));
	srcu_read_unlock(&srcu_a, idx2);
	KEXPECT_TRUE(drive_srcu(&srcu_a, ca2));
}

KTEST(srcu, callbacks_run_by_barrier_and_domains_clean_up)
{
	static struct srcu_struct d;
	static struct rcu_callback rh[3];

	KEXPECT_EQ(init_srcu_struct(&d), 0);
	srcu_cbs_run = 0;
	for (auto &r : rh)
		call_srcu(&d, &r, srcu_count);
	KEXPECT_EQ(srcu_cbs_run, 0);
	srcu_barrier(&d);
	KEXPECT_EQ(srcu_cbs_run, 3);
	KEXPECT_EQ(rcu_seq_state(d.srcu_sup->srcu_gp_seq), 0UL);
	cleanup_srcu_struct(&d);
	KEXPECT_EQ(d.srcu_sup, nullptr);
	KEXPECT_EQ(d.sda, nullptr);
}

KTEST(srcu, a_contended_domain_grows_to_big_over_seven_grace_periods)
{
	static struct srcu_struct d;
	static struct rcu_callback rh[2];

	KEXPECT_EQ(init_srcu_struct(&d), 0);
	KEXPECT_EQ(d.srcu_sup->srcu_size_state, static_cast<int>(SRCU_SIZE_SMALL));
	// As after more than small_contention_lim failed first tries.
	d.srcu_sup->srcu_size_state = SRCU_SIZE_ALLOC;
	for (int i = 1; i <= 7; i++) {
		unsigned long c = start_poll_synchronize_srcu(&d);
		KEXPECT_TRUE(drive_srcu(&d, c));
		KEXPECT_EQ(d.srcu_sup->srcu_size_state, 1 + i);
	}
	KEXPECT_NE(d.srcu_sup->node, nullptr);
	KEXPECT_EQ(d.sda[0].mynode, d.srcu_sup->node);

	// Callbacks now go through the tree and the per-CPU queues.
	srcu_cbs_run = 0;
	for (auto &r : rh)
		call_srcu(&d, &r, srcu_count);
	srcu_barrier(&d);
	KEXPECT_EQ(srcu_cbs_run, 2);
	int idx = srcu_read_lock(&d);
	unsigned long c = start_poll_synchronize_srcu(&d);
	KEXPECT_FALSE(drive_srcu(&d, c));
	srcu_read_unlock(&d, idx);
	KEXPECT_TRUE(drive_srcu(&d, c));
	cleanup_srcu_struct(&d);
	KEXPECT_EQ(d.srcu_sup, nullptr);
}
