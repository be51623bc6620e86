// The fair class: weights, virtual time, earliest-eligible-deadline picking,
// the class operations, load-tracking bookkeeping and processor choice.
#include <kavro/bug.h>
#include <kavro/math.h>
#include <kavro/rcupdate.h>
#include <kavro/rbtree_augmented.h>
#include <kavro/string.h>
#include <x86/tsc.h>
#include "sched.h"
#include "topology.h"

const int sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
	3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
	172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 sched_prio_to_wmult[40] = {
	48388,	   59856,     76040,	 92818,	    118348,    147320,	  184698,    229616,	287308,	   360437,
	449829,	   563644,    704093,	 875809,    1099582,   1376151,	  1717300,   2157191,	2708050,   3363326,
	4194304,   5237765,   6557202,	 8165337,   10153587,  12820798,  15790321,  19976592,	24970740,  31350126,
	39045157,  49367440,  61356676,	 76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

unsigned int sysctl_sched_base_slice = 700000;

constexpr u32 WMULT_CONST = ~0u;
constexpr int WMULT_SHIFT = 32;

inline s64 vdiff(u64 a, u64 b) { return static_cast<s64>(a - b); }

void __update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = lw->weight;
	lw->inv_weight = w ? WMULT_CONST / w : WMULT_CONST;
}

inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}
inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = weight;
	int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inv_weight;
	u32 hi = fact >> 32;
	if (hi) {
		int fs = 32 - __builtin_clz(hi);
		shift -= fs;
		fact >>= fs;
	}
	return mul_u64_u32_shr(delta_exec, static_cast<u32>(fact), shift);
}

inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se) { return vdiff(se->vruntime, cfs_rq->zero_vruntime); }
inline unsigned long scale_load_down(unsigned long w) { return w; }

void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * static_cast<s64>(weight);
	cfs_rq->avg_load += weight;
}

void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * static_cast<s64>(weight);
	cfs_rq->avg_load -= weight;
}

inline void avg_vruntime_update(struct cfs_rq *cfs_rq, s64 delta)
{
	// v' = v + d  ==>  avg_vruntime' = avg_vruntime - d * avg_load
	cfs_rq->avg_vruntime -= cfs_rq->avg_load * delta;
}

void update_zero_vruntime(struct cfs_rq *cfs_rq, s64 q)
{
	avg_vruntime_update(cfs_rq, q);
	cfs_rq->zero_vruntime += q;
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	u64 load = cfs_rq->avg_load;
	s64 q = 0;

	if (curr && curr->on_rq) {
		unsigned long weight = scale_load_down(curr->load.weight);
		avg += entity_key(cfs_rq, curr) * static_cast<s64>(weight);
		load += weight;
	}
	if (load) {
		if (avg < 0)
			avg -= static_cast<s64>(load - 1);
		q = div64_s64(avg, static_cast<s64>(load));
	}
	update_zero_vruntime(cfs_rq, q);
	return cfs_rq->zero_vruntime;
}

bool vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	struct sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	long load = static_cast<long>(cfs_rq->avg_load);

	if (curr && curr->on_rq) {
		unsigned long weight = scale_load_down(curr->load.weight);
		avg += entity_key(cfs_rq, curr) * static_cast<s64>(weight);
		load += weight;
	}
	return avg >= vdiff(vruntime, cfs_rq->zero_vruntime) * load;
}

bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se) { return vruntime_eligible(cfs_rq, se->vruntime); }

s64 entity_lag(u64 avruntime, struct sched_entity *se)
{
	s64 vlag = vdiff(avruntime, se->vruntime);
	u64 slice = 2 * se->slice > TICK_NSEC ? 2 * se->slice : TICK_NSEC;
	s64 limit = static_cast<s64>(calc_delta_fair(slice, se));
	if (vlag > limit)
		return limit;
	if (vlag < -limit)
		return -limit;
	return vlag;
}

// The ordered tree with subtree minima of vruntime and slice.
inline struct sched_entity *__node_2_se(struct rb_node *node) { return rb_entry(node, struct sched_entity, run_node); }

inline bool min_vruntime_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);
		if (vdiff(rse->min_vruntime, se->min_vruntime) < 0)
			se->min_vruntime = rse->min_vruntime;
	}
	return false;
}

inline void min_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);
		if (rse->min_slice < se->min_slice)
			se->min_slice = rse->min_slice;
	}
}

// Recomputes the node's minima; true when they did not change.
bool min_vruntime_compute(struct sched_entity *se, bool exit)
{
	u64 old_min_vruntime = se->min_vruntime, old_min_slice = se->min_slice;
	struct rb_node *node = &se->run_node;

	se->min_vruntime = se->vruntime;
	min_vruntime_update(se, node->right);
	min_vruntime_update(se, node->left);
	se->min_slice = se->slice;
	min_slice_update(se, node->right);
	min_slice_update(se, node->left);
	return se->min_vruntime == old_min_vruntime && se->min_slice == old_min_slice;
}

void min_vruntime_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *node = __node_2_se(rb);
		if (min_vruntime_compute(node, true))
			break;
		rb = rb_parent(&node->run_node);
	}
}

void min_vruntime_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *o = __node_2_se(rb_old), *n = __node_2_se(rb_new);
	n->min_vruntime = o->min_vruntime;
	n->min_slice = o->min_slice;
}

void min_vruntime_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	min_vruntime_copy(rb_old, rb_new);
	min_vruntime_compute(__node_2_se(rb_old), false);
}

const struct rb_augment_callbacks min_vruntime_cb = {min_vruntime_propagate, min_vruntime_copy,
						      min_vruntime_rotate};

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	avg_vruntime_add(cfs_rq, se);
	se->min_vruntime = se->vruntime;
	se->min_slice = se->slice;

	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (vdiff(se->deadline, __node_2_se(parent)->deadline) < 0) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	// Raise the ancestors' minima on the way down the insertion path.
	for (struct rb_node *n = parent; n; n = rb_parent(n)) {
		struct sched_entity *a = __node_2_se(n);
		bool changed = false;
		if (vdiff(se->vruntime, a->min_vruntime) < 0) {
			a->min_vruntime = se->vruntime;
			changed = true;
		}
		if (se->slice < a->min_slice) {
			a->min_slice = se->slice;
			changed = true;
		}
		if (!changed)
			break;
	}
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost, &min_vruntime_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_vruntime_cb);
	avg_vruntime_sub(cfs_rq, se);
}

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *root = cfs_rq->tasks_timeline.rb_root.rb_node;
	return root ? __node_2_se(root) : nullptr;
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
	return left ? __node_2_se(left) : nullptr;
}

inline bool protect_slice(struct sched_entity *se) { return se->vlag == static_cast<s64>(se->deadline); }
inline void cancel_protect_slice(struct sched_entity *se)
{
	if (protect_slice(se))
		se->vlag = se->deadline + 1;
}

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq)
{
	struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *best = nullptr;

	if (cfs_rq->nr_running == 1)
		return curr && curr->on_rq ? curr : se;
	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;
	if (curr && protect_slice(curr))
		return curr;
	if (se && entity_eligible(cfs_rq, se)) {
		best = se;
		goto found;
	}
	while (node) {
		struct rb_node *left = node->left;
		if (left && vruntime_eligible(cfs_rq, __node_2_se(left)->min_vruntime)) {
			node = left;
			continue;
		}
		se = __node_2_se(node);
		if (entity_eligible(cfs_rq, se)) {
			best = se;
			break;
		}
		node = node->right;
	}
found:
	if (!best || (curr && vdiff(curr->deadline, best->deadline) < 0))
		return curr;
	return best;
}

bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (vdiff(se->vruntime, se->deadline) < 0)
		return false;
	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	avg_vruntime(cfs_rq);
	return true;
}

void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rq *rq = rq_of(cfs_rq);

	if (unlikely(!curr))
		return;
	s64 delta_exec = static_cast<s64>(rq_clock_task(rq) - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	curr->exec_start = rq_clock_task(rq);
	curr->sum_exec_runtime += delta_exec;
	account_group_exec_runtime(container_of(curr, struct task_struct, se), static_cast<u64>(delta_exec));
	curr->vruntime += calc_delta_fair(delta_exec, curr);
	bool resched = update_deadline(cfs_rq, curr);

	if (cfs_rq->nr_running == 1)
		return;
	if (resched || (!protect_slice(curr) && !entity_eligible(cfs_rq, curr))) {
		resched_curr(rq);
		if (cfs_rq->next == curr)
			cfs_rq->next = nullptr;
	}
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	static bool warned;
	u64 vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;

	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	u64 vslice = calc_delta_fair(se->slice, se);

	if (cfs_rq->nr_running) {
		struct sched_entity *curr = cfs_rq->curr;
		lag = se->vlag;
		s64 load = static_cast<s64>(cfs_rq->avg_load);
		if (curr && curr->on_rq)
			load += scale_load_down(curr->load.weight);
		lag *= load + static_cast<s64>(scale_load_down(se->load.weight));
		if (!load) {
			if (!warned) {
				warned = true;
				WARN_ON(1);
			}
			load = 1;
		}
		lag = div64_s64(lag, load);
	}
	se->vruntime = vruntime - lag;

	if (se->rel_deadline) {
		se->deadline += se->vruntime;
		se->rel_deadline = 0;
		return;
	}
	if (flags & ENQUEUE_INITIAL)
		vslice /= 2;
	se->deadline = se->vruntime + vslice;
}

// Load tracking of the fair queue.

inline void cfs_rq_util_change(struct cfs_rq *cfs_rq, int flags) {}

inline void sub_positive_ul(unsigned long *p, unsigned long v) { *p = *p > v ? *p - v : 0; }
inline void sub_positive_u64(u64 *p, u64 v) { *p = *p > v ? *p - v : 0; }
inline void sub_positive_u32(u32 *p, u32 v) { *p = *p > v ? *p - v : 0; }

int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	struct sched_avg *sa = &cfs_rq->avg;
	int decayed = 0;

	if (cfs_rq->removed.nr) {
		u32 divider = get_pelt_divider(&cfs_rq->avg);
		unsigned long removed_load, removed_util, removed_runnable;

		_raw_spin_lock(&cfs_rq->removed.lock);
		removed_load = cfs_rq->removed.load_avg;
		removed_util = cfs_rq->removed.util_avg;
		removed_runnable = cfs_rq->removed.runnable_avg;
		cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
		cfs_rq->removed.nr = 0;
		_raw_spin_unlock(&cfs_rq->removed.lock);

		sub_positive_ul(&sa->load_avg, removed_load);
		sub_positive_u64(&sa->load_sum, static_cast<u64>(removed_load) * divider);
		if (sa->load_sum < static_cast<u64>(sa->load_avg) * PELT_MIN_DIVIDER)
			sa->load_sum = static_cast<u64>(sa->load_avg) * PELT_MIN_DIVIDER;
		sub_positive_ul(&sa->util_avg, removed_util);
		sub_positive_u32(&sa->util_sum, removed_util * divider);
		if (sa->util_sum < sa->util_avg * PELT_MIN_DIVIDER)
			sa->util_sum = sa->util_avg * PELT_MIN_DIVIDER;
		sub_positive_ul(&sa->runnable_avg, removed_runnable);
		sub_positive_u64(&sa->runnable_sum, static_cast<u64>(removed_runnable) * divider);
		if (sa->runnable_sum < static_cast<u64>(sa->runnable_avg) * PELT_MIN_DIVIDER)
			sa->runnable_sum = static_cast<u64>(sa->runnable_avg) * PELT_MIN_DIVIDER;
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	cfs_rq->last_update_time_copy = sa->last_update_time;
	return decayed;
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = se->avg.util_avg * divider;
	se->avg.runnable_sum = static_cast<u64>(se->avg.runnable_avg) * divider;
	se->avg.load_sum = static_cast<u64>(se->avg.load_avg) * divider;
	if (se->load.weight < se->avg.load_sum)
		se->avg.load_sum = div_u64(se->avg.load_sum, se->load.weight);
	else
		se->avg.load_sum = 1;

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += static_cast<u64>(se->load.weight) * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
	cfs_rq_util_change(cfs_rq, 0);
}

void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct sched_avg *sa = &cfs_rq->avg;
	sub_positive_ul(&sa->load_avg, se->avg.load_avg);
	sub_positive_u64(&sa->load_sum, static_cast<u64>(se->load.weight) * se->avg.load_sum);
	if (sa->load_sum < static_cast<u64>(sa->load_avg) * PELT_MIN_DIVIDER)
		sa->load_sum = static_cast<u64>(sa->load_avg) * PELT_MIN_DIVIDER;
	sub_positive_ul(&sa->util_avg, se->avg.util_avg);
	sub_positive_u32(&sa->util_sum, se->avg.util_sum);
	if (sa->util_sum < sa->util_avg * PELT_MIN_DIVIDER)
		sa->util_sum = sa->util_avg * PELT_MIN_DIVIDER;
	sub_positive_ul(&sa->runnable_avg, se->avg.runnable_avg);
	sub_positive_u64(&sa->runnable_sum, se->avg.runnable_sum);
	if (sa->runnable_sum < static_cast<u64>(sa->runnable_avg) * PELT_MIN_DIVIDER)
		sa->runnable_sum = static_cast<u64>(sa->runnable_avg) * PELT_MIN_DIVIDER;
	cfs_rq_util_change(cfs_rq, 0);
}

constexpr int UPDATE_TG = 0x1, SKIP_AGE_LOAD = 0x2, DO_ATTACH = 0x4, DO_DETACH = 0x8;

void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = rq_clock_pelt(rq_of(cfs_rq));

	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	int decayed = update_cfs_rq_load_avg(now, cfs_rq);
	if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
		attach_entity_load_avg(cfs_rq, se);
	} else if (flags & DO_DETACH) {
		detach_entity_load_avg(cfs_rq, se);
	} else if (decayed) {
		cfs_rq_util_change(cfs_rq, 0);
	}
}

namespace {
// Brings a sleeping task's load average up to its queue's time.
void sync_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 last;
	do {
		last = READ_ONCE(cfs_rq->last_update_time_copy);
		smp_rmb();
	} while (last != READ_ONCE(cfs_rq->avg.last_update_time));
	__update_load_avg_blocked_se(last, se);
}
} // namespace

void remove_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	sync_entity_load_avg(se);

	unsigned long flags = _raw_spin_lock_irqsave(&cfs_rq->removed.lock);
	cfs_rq->removed.nr++;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
	_raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

// Utilisation estimates.
inline unsigned int task_util_est(struct task_struct *p) { return p->se.avg.util_est & ~UTIL_AVG_UNCHANGED; }

void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	cfs_rq->avg.util_est += task_util_est(p);
}

void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	unsigned int est = cfs_rq->avg.util_est, t = task_util_est(p);
	cfs_rq->avg.util_est = est > t ? est - t : 0;
}

void util_est_update(struct task_struct *p, bool task_sleep)
{
	if (!task_sleep)
		return;
	unsigned int ewma = p->se.avg.util_est;
	if (ewma & UTIL_AVG_UNCHANGED)
		return;
	unsigned int dequeued = p->se.avg.util_avg;
	if (ewma <= dequeued) {
		ewma = dequeued;
	} else {
		unsigned int last_ewma_diff = ewma - dequeued;
		if (last_ewma_diff < 10)
			goto done;
		if (dequeued > SCHED_CAPACITY_SCALE)
			return;
		if (dequeued + 10 < p->se.avg.runnable_avg)
			goto done;
		ewma = (3 * ewma + dequeued) / 4;
	}
done:
	p->se.avg.util_est = ewma | UTIL_AVG_UNCHANGED;
}

void init_entity_runnable_average(struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;
	memset(sa, 0, sizeof(*sa));
	sa->load_avg = se->load.weight;
}

void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	struct sched_avg *sa = &se->avg;
	long cap = (static_cast<long>(SCHED_CAPACITY_SCALE) - static_cast<long>(cfs_rq->avg.util_avg)) / 2;

	if (p->sched_class != &fair_sched_class) {
		se->avg.last_update_time = rq_clock_pelt(rq_of(cfs_rq));
		return;
	}
	if (cap > 0) {
		if (cfs_rq->avg.util_avg) {
			sa->util_avg = cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1);
			if (sa->util_avg > static_cast<unsigned long>(cap))
				sa->util_avg = cap;
		} else {
			sa->util_avg = cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

// Class operations.

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;
	struct rq *rq = rq_of(cfs_rq);

	if (curr)
		place_entity(cfs_rq, se, flags);
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	if (!curr)
		place_entity(cfs_rq, se, flags);
	update_load_add(&cfs_rq->load, se->load.weight);
	list_add(&se->group_node, &rq->cfs_tasks);
	cfs_rq->nr_running++;
	if (task_has_idle_policy(task_of(se)))
		cfs_rq->idle_nr_running++;
	if (flags & ENQUEUE_MIGRATED)
		se->exec_start = 0;
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
}

void set_delayed(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	se->sched_delayed = 1;
	cfs_rq->h_nr_runnable--;
	cfs_rq->h_nr_delayed++;
}

void clear_delayed(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	se->sched_delayed = 0;
	cfs_rq->h_nr_runnable++;
	cfs_rq->h_nr_delayed--;
}

void requeue_delayed_entity(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	update_curr(cfs_rq);
	se->vlag = entity_lag(avg_vruntime(cfs_rq), se);
	if (se->vlag > 0) {
		cfs_rq->nr_running--;
		if (se != cfs_rq->curr)
			__dequeue_entity(cfs_rq, se);
		se->vlag = 0;
		place_entity(cfs_rq, se, 0);
		if (se != cfs_rq->curr)
			__enqueue_entity(cfs_rq, se);
		cfs_rq->nr_running++;
	}
	update_load_avg(cfs_rq, se, 0);
	clear_delayed(se);
}

// -1: the dequeue is delayed; 1: done.
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct task_struct *p = task_of(se);
	bool sleep = flags & DEQUEUE_SLEEP;
	bool delayed_op = flags & DEQUEUE_DELAYED;
	bool was_idle_only = rq->nr_running && rq->nr_running == cfs_rq->idle_h_nr_running;
	int idle = task_has_idle_policy(p);
	int delayed = !(sleep || delayed_op) && se->sched_delayed;

	update_curr(cfs_rq);
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;

	if (sleep && !(flags & (DEQUEUE_SPECIAL | DEQUEUE_DELAYED)) && !entity_eligible(cfs_rq, se)) {
		update_load_avg(cfs_rq, se, 0);
		set_delayed(se);
		return -1;
	}

	update_load_avg(cfs_rq, se, task_on_rq_migrating(p) ? DO_DETACH : 0);
	se->vlag = entity_lag(avg_vruntime(cfs_rq), se);
	if (!sleep) {
		se->deadline -= se->vruntime;
		se->rel_deadline = 1;
	}
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	update_load_sub(&cfs_rq->load, se->load.weight);
	list_del_init(&se->group_node);
	cfs_rq->nr_running--;
	cfs_rq->idle_nr_running -= idle;

	if (delayed_op) {
		clear_delayed(se);
		if (se->vlag > 0)
			se->vlag = 0;
	}
	if (!delayed)
		cfs_rq->h_nr_runnable--;
	cfs_rq->h_nr_running--;
	cfs_rq->idle_h_nr_running -= idle;
	cfs_rq->h_nr_delayed -= delayed;
	rq->nr_running--;

	if (!was_idle_only && rq->nr_running && rq->nr_running == cfs_rq->idle_h_nr_running)
		rq->next_balance = jiffies;

	if (delayed_op) {
		if (p->sched_contributes_to_load)
			rq->nr_uninterruptible++;
		if (p->in_iowait)
			atomic_inc(&rq->nr_iowait);
		__atomic_store_n(&p->on_rq, 0, __ATOMIC_RELEASE);
	}
	return 1;
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;
	int idle = task_has_idle_policy(p);
	bool task_new = !(flags & ENQUEUE_WAKEUP);
	unsigned int h_before = cfs_rq->h_nr_running;

	if (!(se->sched_delayed && (task_on_rq_migrating(p) || (flags & ENQUEUE_RESTORE))))
		util_est_enqueue(cfs_rq, p);
	if (flags & ENQUEUE_DELAYED) {
		requeue_delayed_entity(se);
		return;
	}
	int delayed = task_new && se->sched_delayed;
	enqueue_entity(cfs_rq, se, flags);
	cfs_rq->h_nr_running++;
	if (!delayed)
		cfs_rq->h_nr_runnable++;
	cfs_rq->idle_h_nr_running += idle;
	cfs_rq->h_nr_delayed += delayed;
	(void)h_before; // the fair server of the deadline class is not built yet
	rq->nr_running++;
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(p->se.sched_delayed && (task_on_rq_migrating(p) || (flags & DEQUEUE_SAVE))))
		util_est_dequeue(&rq->cfs, p);
	util_est_update(p, flags & DEQUEUE_SLEEP);
	return dequeue_entities(rq, &p->se, flags) >= 0;
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		se->vlag = se->deadline;
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;
	set_next_entity(&rq->cfs, se);
	if (task_on_rq_queued(p)) {
		list_del(&se->group_node);
		list_add(&se->group_node, &rq->cfs_tasks);
	}
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct sched_entity *se = &prev->se;
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (se->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, 0);
	}
	cfs_rq->curr = nullptr;
}

struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	for (;;) {
		if (!cfs_rq->nr_running)
			return nullptr;
		if (cfs_rq->curr && cfs_rq->curr->on_rq)
			update_curr(cfs_rq);
		if (cfs_rq->next && entity_eligible(cfs_rq, cfs_rq->next))
			return task_of(cfs_rq->next);
		struct sched_entity *se = pick_eevdf(cfs_rq);
		if (!se)
			return nullptr;
		if (se->sched_delayed) {
			dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
			continue;
		}
		return task_of(se);
	}
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *p = pick_task_fair(rq);
	if (!p)
		return nullptr;
	WARN_ON_ONCE(prev != rq->curr);
	put_prev_set_next_task(rq, prev, p);
	return p;
}

struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return rq->nr_running != 0; }

void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *donor = rq->curr;
	struct sched_entity *se = &donor->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;

	if (unlikely(se == pse) || test_tsk_need_resched(donor))
		return;
	if (task_has_idle_policy(donor) && !task_has_idle_policy(p))
		goto preempt;
	if (task_has_idle_policy(donor) != task_has_idle_policy(p))
		return;
	if (p->policy != SCHED_NORMAL)
		return;
	update_curr(cfs_rq);
	if (pse->slice < se->slice && entity_eligible(cfs_rq, pse) &&
	    (vdiff(pse->deadline, se->deadline) < 0 || !entity_eligible(cfs_rq, se)) && protect_slice(se))
		cancel_protect_slice(se);
	if (pick_eevdf(cfs_rq) == pse)
		goto preempt;
	return;
preempt:
	cancel_protect_slice(se);
	resched_curr(rq);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, &curr->se, UPDATE_TG);
	if (queued)
		resched_curr(rq);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	update_rq_clock(rq);
	update_curr(cfs_rq);
	rq->clock_update_flags |= RQCF_REQ_SKIP;
	if (entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		update_deadline(cfs_rq, se);
	}
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	if (!task_has_idle_policy(p))
		rq->cfs.next = se;
	yield_task_fair(rq);
	return true;
}

void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	struct sched_entity *se = &p->se;
	if (!task_on_rq_migrating(p))
		remove_entity_load_avg(se);
	se->avg.last_update_time = 0;
	se->nr_migrations++;
}

void rq_online_fair(struct rq *rq) { update_sysctl(); }
void rq_offline_fair(struct rq *rq) { update_sysctl(); }

void task_fork_fair(struct task_struct *p) {}

void task_dead_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (se->sched_delayed) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		if (se->sched_delayed) {
			update_rq_clock(rq);
			dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		task_rq_unlock(rq, p, &rf);
	}
	remove_entity_load_avg(se);
}

void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_load_avg(cfs_rq, &p->se, 0);
	detach_entity_load_avg(cfs_rq, &p->se);
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_load_avg(cfs_rq, &p->se, 0);
	attach_entity_load_avg(cfs_rq, &p->se);
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p) || rq->cfs.nr_running <= 1)
		return;
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return static_cast<u32>(task->se.slice) / static_cast<u32>(TICK_NSEC);
}

void update_curr_fair(struct rq *rq) { update_curr(&rq->cfs); }

void update_curr_common(struct rq *rq)
{
	struct task_struct *donor = rq->curr;
	s64 delta_exec = static_cast<s64>(rq_clock_task(rq) - donor->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	donor->se.exec_start = rq_clock_task(rq);
	donor->se.sum_exec_runtime += delta_exec;
	account_group_exec_runtime(donor, static_cast<u64>(delta_exec));
}

void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;
	unsigned long weight = lw->weight, old_weight = se->load.weight;
	bool curr = cfs_rq->curr == se;
	u64 avruntime = 0;

	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		if (!curr)
			__dequeue_entity(cfs_rq, se);
		update_load_sub(&cfs_rq->load, se->load.weight);
	}
	detach_entity_load_avg(cfs_rq, se);

	if (se->on_rq) {
		if (avruntime != se->vruntime) {
			s64 lag = entity_lag(avruntime, se);
			lag = div64_s64(lag * static_cast<s64>(old_weight), static_cast<s64>(weight));
			se->vruntime = avruntime - lag;
		}
		s64 vslice = vdiff(se->deadline, avruntime);
		vslice = div64_s64(vslice * static_cast<s64>(old_weight), static_cast<s64>(weight));
		se->deadline = avruntime + vslice;
	} else {
		se->vlag = div64_s64(se->vlag * static_cast<s64>(old_weight), static_cast<s64>(weight));
	}

	se->load.weight = weight;
	se->load.inv_weight = 0;
	u32 divider = get_pelt_divider(&se->avg);
	se->avg.load_avg = div64_u64(static_cast<u64>(weight) * se->avg.load_sum, divider);
	attach_entity_load_avg(cfs_rq, se);
	if (se->on_rq) {
		update_load_add(&cfs_rq->load, se->load.weight);
		if (!curr)
			__enqueue_entity(cfs_rq, se);
	}
	se->load.inv_weight = lw->inv_weight;
}

void update_sysctl(void)
{
	unsigned int cpus = num_online_cpus();
	if (cpus > 8)
		cpus = 8;
	if (!cpus)
		cpus = 1;
	unsigned int factor = 1 + (31 - __builtin_clz(cpus));
	sysctl_sched_base_slice = 700000 * factor;
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	memset(cfs_rq, 0, sizeof(*cfs_rq));
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->zero_vruntime = static_cast<u64>(-(1LL << 20));
	spin_lock_init(&cfs_rq->removed.lock);
}

// Processor utilisation.

unsigned long cpu_util(int cpu, struct task_struct *p, bool boost)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	unsigned long runnable = boost ? READ_ONCE(cfs_rq->avg.runnable_avg) : 0;

	if (p && task_cpu(p) == static_cast<unsigned int>(cpu)) {
		sub_positive_ul(&util, p->se.avg.util_avg);
		if (boost)
			sub_positive_ul(&runnable, p->se.avg.runnable_avg);
	}
	if (boost && runnable > util)
		util = runnable;
	unsigned long est = READ_ONCE(cfs_rq->avg.util_est);
	if (p && (task_on_rq_queued(p) || p == current))
		sub_positive_ul(&est, task_util_est(p));
	if (est > util)
		util = est;
	return util < SCHED_CAPACITY_SCALE ? util : SCHED_CAPACITY_SCALE;
}

unsigned long cpu_util_cfs(int cpu) { return cpu_util(cpu, nullptr, false); }
unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util(cpu, nullptr, true); }

unsigned long effective_cpu_util(int cpu, unsigned long util_cfs, unsigned long *min, unsigned long *max)
{
	struct rq *rq = cpu_rq(cpu);
	if (min) {
		*min = (rq->dl.running_bw << SCHED_CAPACITY_SHIFT) >> 20;
		if (rq->rt.rt_nr_running)
			*min = SCHED_CAPACITY_SCALE;
	}
	unsigned long util = util_cfs + READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	if (max)
		*max = SCHED_CAPACITY_SCALE;
	return util < SCHED_CAPACITY_SCALE ? util : SCHED_CAPACITY_SCALE;
}

unsigned long sched_cpu_util(int cpu) { return effective_cpu_util(cpu, cpu_util_cfs(cpu), nullptr, nullptr); }

void sched_balance_update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	update_other_load_avgs(rq);
	update_cfs_rq_load_avg(rq_clock_pelt(rq), &rq->cfs);
	rq_unlock_irqrestore(rq, &rf);
}

// Choosing a processor for a waking, new or exec'ing task: a fast path that
// looks for an idle processor sharing the last-level cache with the waker
// or with the task's previous processor, and a slow path that descends the
// domains choosing the idlest group and processor.

bool sched_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	return rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
}

namespace {
inline bool idle_or_idle_only(int cpu) { return available_idle_cpu(cpu) || sched_idle_cpu(cpu); }
inline bool share_cache(int a, int b) { return a == b || sd_llc_id_of(a) == sd_llc_id_of(b); }
inline bool share_resources(int a, int b) { return a == b || sd_share_id_of(a) == sd_share_id_of(b); }
inline unsigned long cpu_load(struct rq *rq) { return rq->cfs.avg.load_avg; }
inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }

// Whether every SMT sibling of the core is idle.
bool core_idle(int cpu)
{
	unsigned int sibling;
	for_each_cpu(sibling, topology_smt_mask(cpu))
		if (static_cast<int>(sibling) != cpu && !idle_cpu(sibling))
			return false;
	return true;
}

// One core for the idle search: the core when all its siblings are idle;
// else -1 with the core's siblings taken out of the candidates. The first
// idle (or idle-policy-only) candidate met is noted in *idle_cpu.
int select_idle_core(struct task_struct *p, int core, struct cpumask *cpus, int *idle_cpu)
{
	bool idle = true;
	unsigned int cpu;
	for_each_cpu(cpu, topology_smt_mask(core)) {
		if (!available_idle_cpu(cpu)) {
			idle = false;
			if (*idle_cpu == -1 && sched_idle_cpu(cpu) && cpumask_test_cpu(cpu, cpus)) {
				*idle_cpu = cpu;
				break;
			}
			continue;
		}
		if (*idle_cpu == -1 && cpumask_test_cpu(cpu, cpus))
			*idle_cpu = cpu;
	}
	if (idle)
		return core;
	cpumask_andnot(cpus, cpus, topology_smt_mask(core));
	return -1;
}

// The first allowed SMT sibling of target (within the cache domain) that
// is idle or runs only idle-policy tasks.
int select_idle_smt(struct task_struct *p, struct sched_domain *sd, int target)
{
	unsigned int cpu;
	for_each_cpu_and(cpu, p->cpus_ptr, topology_smt_mask(target)) {
		if (static_cast<int>(cpu) == target || !cpumask_test_cpu(cpu, &sd->span))
			continue;
		if (idle_or_idle_only(cpu))
			return cpu;
	}
	return -1;
}

// Scans the cache domain from target on, examining at most the domain's
// idle-scan depth (none when the domain is overloaded).
int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, bool has_idle_core, int target)
{
	struct cpumask cpus;
	int idle_cpu = -1, nr = __INT_MAX__;
	struct sched_domain_shared *sds = sd_llc_shared_of(target);

	cpumask_and(&cpus, &sd->span, p->cpus_ptr);
	if (sds) {
		nr = READ_ONCE(sds->nr_idle_scan) + 1;
		if (nr == 1)
			return -1;
	}
	for (unsigned int cpu = cpumask_next_wrap(target, &cpus, target, true); cpu < nr_cpu_ids;
	     cpu = cpumask_next_wrap(cpu, &cpus, target, true)) {
		if (!cpumask_test_cpu(cpu, &cpus))
			continue; // a sibling of a core found busy
		if (has_idle_core) {
			int core = select_idle_core(p, cpu, &cpus, &idle_cpu);
			if (core >= 0)
				return core;
		} else {
			if (--nr <= 0)
				return -1;
			if (idle_or_idle_only(cpu))
				return cpu;
		}
	}
	if (has_idle_core && sds)
		WRITE_ONCE(sds->has_idle_cores, 0);
	return idle_cpu;
}
} // namespace

int select_idle_sibling(struct task_struct *p, int prev, int target)
{
	bool clusters = READ_ONCE(sched_cluster_active) > 0;
	int prev_aff = -1;

	if (idle_or_idle_only(target))
		return target;
	if (prev != target && share_cache(prev, target) && idle_or_idle_only(prev)) {
		if (!clusters || share_resources(prev, target))
			return prev;
		prev_aff = prev;
	}
	// A per-processor kernel thread woke the task and is done: stay.
	if ((current->flags & PF_KTHREAD) && current->nr_cpus_allowed == 1 &&
	    !(preempt_count() & IRQ_CONTEXT_MASK) && prev == static_cast<int>(smp_processor_id()) &&
	    this_rq()->nr_running <= 1)
		return prev;
	int recent = p->recent_used_cpu;
	p->recent_used_cpu = prev;
	if (recent != prev && recent != target && recent >= 0 && recent < static_cast<int>(nr_cpu_ids) &&
	    share_cache(recent, target) && idle_or_idle_only(recent) && cpumask_test_cpu(recent, p->cpus_ptr)) {
		if (!clusters || share_resources(recent, target))
			return recent;
	} else {
		recent = -1;
	}

	struct sched_domain *sd = sd_llc_of(target);
	if (!sd)
		return target;
	bool has_idle_core = false;
	if (READ_ONCE(sched_smt_present) > 0) {
		struct sched_domain_shared *sds = sd_llc_shared_of(target);
		has_idle_core = sds && READ_ONCE(sds->has_idle_cores);
		if (!has_idle_core && share_cache(prev, target)) {
			int i = select_idle_smt(p, sd, prev);
			if (i >= 0)
				return i;
		}
	}
	int i = select_idle_cpu(p, sd, has_idle_core, target);
	if (i >= 0)
		return i;
	if (prev_aff >= 0)
		return prev_aff;
	if (recent >= 0)
		return recent;
	return target;
}

// When a processor goes idle on an SMT machine: its core is wholly idle if
// every sibling is, which the cache domain's idle search may use.
void __update_idle_core(struct rq *rq)
{
	int cpu = cpu_of(rq);
	struct sched_domain_shared *sds = sd_llc_shared_of(cpu);
	if (!sds || READ_ONCE(sds->has_idle_cores))
		return;
	if (core_idle(cpu))
		WRITE_ONCE(sds->has_idle_cores, 1);
}

void record_wakee(struct task_struct *p)
{
	struct task_struct *waker = current;
	if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
		waker->wakee_flips >>= 1;
		waker->wakee_flip_decay_ts = jiffies;
	}
	if (waker->last_wakee != p) {
		waker->last_wakee = p;
		waker->wakee_flips++;
	}
}

// Waker and wakee switch partners often: spread them instead of pulling
// the wakee next to the waker.
bool wake_wide(struct task_struct *p)
{
	unsigned int master = current->wakee_flips, slave = p->wakee_flips;
	unsigned int factor = sd_llc_size_of(smp_processor_id());
	if (master < slave) {
		unsigned int t = master;
		master = slave;
		slave = t;
	}
	return !(slave < factor || master < slave * factor);
}

int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, bool sync)
{
	int target = -1;
	if (available_idle_cpu(this_cpu) && share_cache(this_cpu, prev_cpu))
		target = available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
	else if (sync && cpu_rq(this_cpu)->nr_running - cpu_rq(this_cpu)->cfs.h_nr_delayed == 1)
		target = this_cpu;
	else if (available_idle_cpu(prev_cpu))
		target = prev_cpu;
	if (target < 0) {
		s64 this_eff_load, prev_eff_load;
		unsigned long this_load = cpu_load(cpu_rq(this_cpu)), task_load;
		if (sync) {
			unsigned long current_load = current->se.avg.load_avg;
			if (current_load > this_load)
				return this_cpu;
			this_load -= current_load;
		}
		task_load = p->se.avg.load_avg;
		this_eff_load = static_cast<s64>(this_load + task_load) * 100 * static_cast<s64>(capacity_of(prev_cpu));
		prev_eff_load = (static_cast<s64>(cpu_load(cpu_rq(prev_cpu))) - static_cast<s64>(task_load)) *
				(100 + (static_cast<s64>(sd->imbalance_pct) - 100) / 2) *
				static_cast<s64>(capacity_of(this_cpu));
		if (sync)
			prev_eff_load += 1;
		target = this_eff_load < prev_eff_load ? this_cpu : prev_cpu;
	}
	return target == this_cpu ? this_cpu : prev_cpu;
}

namespace {
// Group types, least busy first.
enum group_type {
	group_has_spare = 0,
	group_fully_busy,
	group_misfit_task,
	group_smt_balance,
	group_asym_packing,
	group_imbalanced,
	group_overloaded,
};

// A group as a waking or new task would find it, without the task itself.
struct sg_wakeup_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned long group_runnable;
	unsigned int sum_nr_running;
	unsigned int sum_h_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	unsigned long group_misfit_task_load;
};

inline bool counts_p(struct task_struct *p, int cpu)
{
	return task_cpu(p) == static_cast<unsigned int>(cpu) && p->se.avg.last_update_time;
}

unsigned long cpu_load_without(struct rq *rq, struct task_struct *p)
{
	unsigned long load = cpu_load(rq);
	if (counts_p(p, cpu_of(rq)))
		sub_positive_ul(&load, p->se.avg.load_avg);
	return load;
}

unsigned long cpu_runnable_without(struct rq *rq, struct task_struct *p)
{
	unsigned long runnable = rq->cfs.avg.runnable_avg;
	if (counts_p(p, cpu_of(rq)))
		sub_positive_ul(&runnable, p->se.avg.runnable_avg);
	return runnable;
}

// A utilisation fits a capacity with a fifth to spare.
inline bool fits_capacity(unsigned long util, unsigned long capacity) { return util * 1280 < capacity * 1024; }

bool group_has_capacity(unsigned int imbalance_pct, const struct sg_wakeup_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100)
		return false;
	return sgs->group_capacity * 100 > sgs->group_util * imbalance_pct;
}

bool group_is_overloaded(unsigned int imbalance_pct, const struct sg_wakeup_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return sgs->group_capacity * 100 < sgs->group_util * imbalance_pct ||
	       sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100;
}

void update_sg_wakeup_stats(struct sched_domain *sd, struct sched_group *group, struct sg_wakeup_stats *sgs,
			    struct task_struct *p)
{
	unsigned int i;
	memset(sgs, 0, sizeof(*sgs));
	if (sd->flags & SD_ASYM_CPUCAPACITY)
		sgs->group_misfit_task_load = 1;
	for_each_cpu_and(i, &group->span, p->cpus_ptr) {
		struct rq *rq = cpu_rq(i);
		unsigned int local = counts_p(p, i) && task_on_rq_queued(p) ? 1 : 0;
		sgs->group_load += cpu_load_without(rq, p);
		sgs->group_util += cpu_util(i, p, false);
		sgs->group_runnable += cpu_runnable_without(rq, p);
		sgs->sum_h_nr_running += rq->cfs.h_nr_running - local;
		unsigned int nr_running = rq->nr_running - local;
		sgs->sum_nr_running += nr_running;
		if (!nr_running && idle_cpu(i))
			sgs->idle_cpus++;
		// The task fits one processor of the group: not a misfit.
		if ((sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_misfit_task_load &&
		    fits_capacity(p->se.avg.util_avg, capacity_of(i)))
			sgs->group_misfit_task_load = 0;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->group_weight = group->group_weight;
	if (group_is_overloaded(sd->imbalance_pct, sgs))
		sgs->group_type = group_overloaded;
	else if (group->sgc->imbalance)
		sgs->group_type = group_imbalanced;
	else if (sgs->group_misfit_task_load)
		sgs->group_type = group_misfit_task;
	else if (!group_has_capacity(sd->imbalance_pct, sgs))
		sgs->group_type = group_fully_busy;
	else
		sgs->group_type = group_has_spare;
	if (sgs->group_type == group_fully_busy || sgs->group_type == group_overloaded)
		sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
}

// Whether group is idler than the idlest found so far.
bool update_pick_idlest(const struct sg_wakeup_stats *idlest_sgs, const struct sg_wakeup_stats *sgs)
{
	if (sgs->group_type != idlest_sgs->group_type)
		return sgs->group_type < idlest_sgs->group_type;
	switch (sgs->group_type) {
	case group_overloaded:
	case group_fully_busy:
		return sgs->avg_load < idlest_sgs->avg_load;
	case group_has_spare:
		if (idlest_sgs->idle_cpus != sgs->idle_cpus)
			return sgs->idle_cpus > idlest_sgs->idle_cpus;
		return sgs->group_util < idlest_sgs->group_util;
	default:
		return false;
	}
}

// The idlest processor of a group for p.
int find_idlest_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	if (group->group_weight == 1)
		return cpumask_first(&group->span);
	unsigned long min_load = ~0ul;
	u64 latest_idle = 0;
	int least_loaded = -1, shallowest = -1;
	unsigned int i;
	for_each_cpu_and(i, &group->span, p->cpus_ptr) {
		struct rq *rq = cpu_rq(i);
		if (sched_idle_cpu(i))
			return i;
		if (available_idle_cpu(i)) {
			// No exit latencies are known: the most recently idle wins.
			if (shallowest == -1 || rq->idle_stamp > latest_idle) {
				latest_idle = rq->idle_stamp;
				shallowest = i;
			}
		} else if (shallowest == -1) {
			unsigned long load = cpu_load(rq);
			if (load < min_load || least_loaded == -1) {
				min_load = load;
				least_loaded = i;
			}
		}
	}
	if (shallowest != -1)
		return shallowest;
	return least_loaded != -1 ? least_loaded : this_cpu;
}
} // namespace

struct sched_group *sched_balance_find_dst_group(struct sched_domain *sd, struct task_struct *p, int this_cpu)
{
	struct sched_group *idlest = nullptr, *local = nullptr, *group = sd->groups;
	struct sg_wakeup_stats local_sgs = {}, tmp_sgs = {}, idlest_sgs = {};

	do {
		if (!cpumask_intersects(&group->span, p->cpus_ptr))
			continue;
		bool local_group = cpumask_test_cpu(this_cpu, &group->span);
		struct sg_wakeup_stats *sgs = local_group ? &local_sgs : &tmp_sgs;
		update_sg_wakeup_stats(sd, group, sgs, p);
		if (local_group) {
			local = group;
		} else if (!idlest || update_pick_idlest(&idlest_sgs, sgs)) {
			idlest = group;
			idlest_sgs = *sgs;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest)
		return nullptr;
	if (!local)
		return idlest;
	if (local_sgs.group_type < idlest_sgs.group_type)
		return nullptr;
	if (local_sgs.group_type > idlest_sgs.group_type)
		return idlest;
	switch (local_sgs.group_type) {
	case group_overloaded:
	case group_fully_busy: {
		unsigned long imbalance = SCHED_CAPACITY_SCALE * (sd->imbalance_pct - 100) / 100;
		if ((sd->flags & SD_NUMA) && idlest_sgs.avg_load + imbalance >= local_sgs.avg_load)
			return nullptr;
		if (idlest_sgs.avg_load >= local_sgs.avg_load + imbalance)
			return nullptr;
		if (100 * local_sgs.avg_load <= sd->imbalance_pct * idlest_sgs.avg_load)
			return nullptr;
		return idlest;
	}
	case group_misfit_task:
		return local->sgc->max_capacity >= idlest->sgc->max_capacity ? nullptr : idlest;
	case group_has_spare:
		return local_sgs.idle_cpus >= idlest_sgs.idle_cpus ? nullptr : idlest;
	default:
		return nullptr;
	}
}

namespace {
// The slow path: from the highest domain with the balance flag down, the
// idlest group and its idlest processor.
int find_idlest_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
	int new_cpu = cpu;
	if (!cpumask_intersects(&sd->span, p->cpus_ptr))
		return prev_cpu;
	if (!(sd_flag & SD_BALANCE_FORK))
		sync_entity_load_avg(&p->se);
	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		struct sched_group *group = sched_balance_find_dst_group(sd, p, cpu);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		// Go down from the new processor's own domains.
		cpu = new_cpu;
		unsigned int weight = sd->span_weight;
		sd = nullptr;
		for (struct sched_domain *tmp = rcu_dereference(cpu_rq(cpu)->sd); tmp; tmp = tmp->parent) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}
} // namespace

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
	bool sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
	struct sched_domain *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	bool want_affine = false;
	int sd_flag = wake_flags & 0xf;

	if (wake_flags & WF_TTWU) {
		record_wakee(p);
		if ((wake_flags & WF_CURRENT_CPU) && cpumask_test_cpu(cpu, p->cpus_ptr))
			return cpu;
		want_affine = !wake_wide(p) && cpumask_test_cpu(cpu, p->cpus_ptr);
	}

	rcu_read_lock();
	for (struct sched_domain *tmp = rcu_dereference(cpu_rq(cpu)->sd); tmp; tmp = tmp->parent) {
		// The waker's domain spans the previous processor: choose
		// between the two, then look near the choice.
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, &tmp->span)) {
			if (cpu != prev_cpu)
				new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}
	if (unlikely(sd))
		new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
	else if (wake_flags & WF_TTWU)
		new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
	rcu_read_unlock();
	return new_cpu;
}

void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx) { set_cpus_allowed_common(p, ctx); }
