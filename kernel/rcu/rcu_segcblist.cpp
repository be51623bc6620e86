// Segmented callback lists: appending, giving the newest callbacks a grace
// period, moving finished ones to the front and extracting them are all
// pointer operations on the segment tails, never a walk of the records.
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcu_seq.h>

void rcu_cblist_init(struct rcu_cblist *rclp)
{
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
}

void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_callback *rhp)
{
	*rclp->tail = rhp;
	rclp->tail = &rhp->next;
	WRITE_ONCE(rclp->len, rclp->len + 1);
}

void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp, struct rcu_callback *rhp)
{
	drclp->head = srclp->head;
	if (drclp->head)
		drclp->tail = srclp->tail;
	else
		drclp->tail = &drclp->head;
	drclp->len = srclp->len;
	if (!rhp) {
		rcu_cblist_init(srclp);
	} else {
		rhp->next = nullptr;
		srclp->head = rhp;
		srclp->tail = &rhp->next;
		WRITE_ONCE(srclp->len, 1);
	}
}

struct rcu_callback *rcu_cblist_dequeue(struct rcu_cblist *rclp)
{
	struct rcu_callback *rhp = rclp->head;

	if (!rhp)
		return nullptr;
	rclp->len--;
	rclp->head = rhp->next;
	if (!rclp->head)
		rclp->tail = &rclp->head;
	return rhp;
}

static void rcu_segcblist_set_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], v);
}

static void rcu_segcblist_add_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], rsclp->seglen[seg] + v);
}

// Moves the count of segment from into segment to.
static void rcu_segcblist_move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
	if (from == to)
		return;
	long len = rsclp->seglen[from];
	if (!len)
		return;
	rcu_segcblist_add_seglen(rsclp, to, len);
	rcu_segcblist_set_seglen(rsclp, from, 0);
}

static void rcu_segcblist_inc_seglen(struct rcu_segcblist *rsclp, int seg) { rcu_segcblist_add_seglen(rsclp, seg, 1); }

long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg) { return READ_ONCE(rsclp->seglen[seg]); }

long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp)
{
	long len = 0;

	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++)
		len += rcu_segcblist_get_seglen(rsclp, i);
	return len;
}

// The barriers order the count against the caller's accesses on both
// sides: rcu_barrier relies on a count that drops only after invocation.
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v)
{
	smp_mb();
	WRITE_ONCE(rsclp->len, rsclp->len + v);
	smp_mb();
}

void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp) { rcu_segcblist_add_len(rsclp, 1); }

void rcu_segcblist_init(struct rcu_segcblist *rsclp)
{
	rsclp->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		rsclp->tails[i] = &rsclp->head;
		rsclp->gp_seq[i] = 0;
		rcu_segcblist_set_seglen(rsclp, i, 0);
	}
	WRITE_ONCE(rsclp->len, 0);
	rsclp->flags |= SEGCBLIST_ENABLED;
}

void rcu_segcblist_disable(struct rcu_segcblist *rsclp)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
	rsclp->flags &= static_cast<u8>(~SEGCBLIST_ENABLED);
}

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && &rsclp->head != READ_ONCE(rsclp->tails[RCU_DONE_TAIL]);
}

bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL);
}

struct rcu_callback *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? rsclp->head : nullptr;
}

struct rcu_callback *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[RCU_DONE_TAIL] : nullptr;
}

bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return false;
	*lp = rsclp->gp_seq[RCU_WAIT_TAIL];
	return true;
}

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_callback *rhp)
{
	rcu_segcblist_inc_len(rsclp);
	rcu_segcblist_inc_seglen(rsclp, RCU_NEXT_TAIL);
	rhp->next = nullptr;
	WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rhp);
	WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], &rhp->next);
}

bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_callback *rhp)
{
	int i;

	if (rcu_segcblist_n_cbs(rsclp) == 0)
		return false;
	rcu_segcblist_inc_len(rsclp);
	smp_mb(); // the count before the record, for rcu_barrier
	rhp->next = nullptr;
	for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
		if (!rcu_segcblist_segempty(rsclp, i))
			break;
	rcu_segcblist_inc_seglen(rsclp, i);
	WRITE_ONCE(*rsclp->tails[i], rhp);
	for (; i <= RCU_NEXT_TAIL; i++)
		WRITE_ONCE(rsclp->tails[i], &rhp->next);
	return true;
}

void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(rsclp))
		return;
	rclp->len = rcu_segcblist_get_seglen(rsclp, RCU_DONE_TAIL);
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, *rsclp->tails[RCU_DONE_TAIL]);
	WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
	rclp->tail = rsclp->tails[RCU_DONE_TAIL];
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
		if (rsclp->tails[i] == rsclp->tails[RCU_DONE_TAIL])
			WRITE_ONCE(rsclp->tails[i], &rsclp->head);
	rcu_segcblist_set_seglen(rsclp, RCU_DONE_TAIL, 0);
}

void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return;
	rclp->len = 0;
	*rclp->tail = *rsclp->tails[RCU_DONE_TAIL];
	rclp->tail = rsclp->tails[RCU_NEXT_TAIL];
	WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
	for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++) {
		rclp->len += rcu_segcblist_get_seglen(rsclp, i);
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_DONE_TAIL]);
		rcu_segcblist_set_seglen(rsclp, i, 0);
	}
}

void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	rcu_segcblist_add_len(rsclp, rclp->len);
}

void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	rcu_segcblist_add_seglen(rsclp, RCU_DONE_TAIL, rclp->len);
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, rclp->head);
	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++) {
		if (&rsclp->head != rsclp->tails[i])
			break;
		WRITE_ONCE(rsclp->tails[i], rclp->tail);
	}
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
}

void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	rcu_segcblist_add_seglen(rsclp, RCU_NEXT_TAIL, rclp->len);
	WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rclp->head);
	WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], rclp->tail);
}

void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq)
{
	int i, j;

	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
		return;

	// Segments whose grace period has ended join DONE.
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (ULONG_CMP_LT(seq, rsclp->gp_seq[i]))
			break;
		WRITE_ONCE(rsclp->tails[RCU_DONE_TAIL], rsclp->tails[i]);
		rcu_segcblist_move_seglen(rsclp, i, RCU_DONE_TAIL);
	}
	if (i == RCU_WAIT_TAIL)
		return;

	for (j = RCU_WAIT_TAIL; j < i; j++)
		WRITE_ONCE(rsclp->tails[j], rsclp->tails[RCU_DONE_TAIL]);

	// Close the gap: the segments still waiting move down behind DONE.
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (rsclp->tails[j] == rsclp->tails[RCU_NEXT_TAIL])
			break;
		WRITE_ONCE(rsclp->tails[j], rsclp->tails[i]);
		rcu_segcblist_move_seglen(rsclp, i, j);
		rsclp->gp_seq[j] = rsclp->gp_seq[i];
	}
}

bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq)
{
	int i, j;

	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
		return false;

	// The highest waiting segment whose grace period ends before seq.
	for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
		if (!rcu_segcblist_segempty(rsclp, i) && ULONG_CMP_LT(rsclp->gp_seq[i], seq))
			break;

	// Nothing after it, or only NEXT would take seq from NEXT: no change.
	if (rcu_segcblist_restempty(rsclp, i) || ++i >= RCU_NEXT_TAIL)
		return false;

	// Every callback after it already waits for seq: nothing gains it.
	if (rcu_segcblist_segempty(rsclp, RCU_NEXT_TAIL)) {
		j = i;
		while (j < RCU_NEXT_TAIL && (rcu_segcblist_segempty(rsclp, j) || rsclp->gp_seq[j] == seq))
			j++;
		if (j == RCU_NEXT_TAIL)
			return false;
	}

	for (j = i + 1; j <= RCU_NEXT_TAIL; j++)
		rcu_segcblist_move_seglen(rsclp, j, i);

	for (; i < RCU_NEXT_TAIL; i++) {
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_NEXT_TAIL]);
		rsclp->gp_seq[i] = seq;
	}
	return true;
}

void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp)
{
	struct rcu_cblist donecbs;
	struct rcu_cblist pendcbs;

	rcu_cblist_init(&donecbs);
	rcu_cblist_init(&pendcbs);

	rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
	rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);

	WRITE_ONCE(src_rsclp->len, 0);
	rcu_segcblist_add_len(dst_rsclp, donecbs.len + pendcbs.len);
	rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
	rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);
	rcu_segcblist_init(src_rsclp);
}
