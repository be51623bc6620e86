// Callback lists of RCU.
//
// rcu_cblist is a plain counted list. rcu_segcblist is one singly linked
// list cut by four tail pointers into segments, oldest first: DONE (ready
// to invoke), WAIT and NEXT_READY (each waiting for the grace period in
// gp_seq[]), and NEXT (not yet given a grace period). A list belongs to one
// processor, which changes it with interrupts disabled.
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/types.h>

struct rcu_cblist {
	struct rcu_callback *head;
	struct rcu_callback **tail;
	long len;
};

#define RCU_CBLIST_INITIALIZER(n) {nullptr, &(n).head, 0}

enum : int {
	RCU_DONE_TAIL = 0,
	RCU_WAIT_TAIL = 1,
	RCU_NEXT_READY_TAIL = 2,
	RCU_NEXT_TAIL = 3,
	RCU_CBLIST_NSEGS = 4,
};

constexpr u8 SEGCBLIST_ENABLED = 0x1;

struct rcu_segcblist {
	struct rcu_callback *head;
	struct rcu_callback **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	long len;
	long seglen[RCU_CBLIST_NSEGS];
	u8 flags;
};

void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_callback *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp, struct rcu_callback *rhp);
struct rcu_callback *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct rcu_callback *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct rcu_callback *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_callback *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_callback *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);

inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }
inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp) { return rsclp->flags & SEGCBLIST_ENABLED; }
// Segment seg holds no records.
inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
// No record follows the end of segment seg.
inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}
