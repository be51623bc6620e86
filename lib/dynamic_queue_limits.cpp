// Dynamic queue limits. The limit grows when the queue ran dry while it
// was held back by the limit (the device starved), and shrinks by the
// smallest slack seen over a hold time while the queue stays busy.
#include <kavro/bug.h>
#include <kavro/dynamic_queue_limits.h>
#include <kavro/jiffies.h>
#include <kavro/string.h>

namespace {
constexpr unsigned int UINT_MAX_VAL = ~0U;

// a - b when positive, else 0, for wrapping totals.
inline unsigned int posdiff(unsigned int a, unsigned int b) { return static_cast<int>(a - b) > 0 ? a - b : 0; }
inline bool after_eq(unsigned int a, unsigned int b) { return static_cast<int>(a - b) >= 0; }

inline bool history_bit(const struct dql *dql, unsigned long t)
{
	const unsigned long pos = t % (DQL_HIST_LEN * DQL_HIST_BITS);

	return READ_ONCE(dql->history[pos / DQL_HIST_BITS]) & (1UL << (pos % DQL_HIST_BITS));
}

// A stall: something was queued in a tick of the history window and nothing
// has completed since, for at least the threshold.
void dql_check_stall(struct dql *dql, unsigned short stall_thrs)
{
	if (!stall_thrs)
		return;
	const unsigned long now = jiffies;

	if (time_after_eq(now, dql->last_completion_tick + stall_thrs)) {
		unsigned long hist_head, t, start, end;
retry:
		hist_head = READ_ONCE(dql->history_newest);
		smp_rmb();
		// The oldest tick the history still holds, or the first one after
		// the last completion if that is later.
		start = (hist_head - DQL_HIST_LEN + 1) * DQL_HIST_BITS;
		if (time_before(start, dql->last_completion_tick + 1))
			start = dql->last_completion_tick + 1;
		// The newest tick for which a completion should have come by now.
		end = hist_head * DQL_HIST_BITS + (DQL_HIST_BITS - 1);
		if (time_before(now, end + stall_thrs / 2))
			end = now - stall_thrs / 2;
		for (t = start; time_before_eq(t, end); t++)
			if (history_bit(dql, t))
				break;
		if (!time_before_eq(t, end))
			goto no_stall;
		// The enqueuer moved the window meanwhile.
		if (hist_head != READ_ONCE(dql->history_newest))
			goto retry;
		dql->stall_cnt++;
		// A stall longer than the field can hold counts as the longest it can.
		const unsigned long len = now - t;
		const unsigned short stalled = len > 0xffff ? 0xffff : static_cast<unsigned short>(len);
		if (stalled > dql->stall_max)
			dql->stall_max = stalled;
	}
no_stall:
	dql->last_completion_tick = now;
}
} // namespace

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit;
	unsigned int ovlimit, completed, num_queued;
	bool all_prev_completed;
	const unsigned short stall_thrs = READ_ONCE(dql->stall_thrs);

	num_queued = READ_ONCE(dql->queued_total);
	// Nobody completes more than is outstanding.
	BUG_ON(count > num_queued - dql->completed_total);

	completed = dql->completed_total + count;
	limit = dql->limit;
	ovlimit = posdiff(num_queued - dql->completed_total, limit);
	inprogress = num_queued - completed;
	prev_inprogress = dql->prev_queued_total - dql->completed_total;
	all_prev_completed = after_eq(completed, dql->prev_queued_total);

	if ((ovlimit && !inprogress) || (dql->last_over_limit && all_prev_completed)) {
		// The queue starved: grow by what completed beyond the previous
		// queue and by the previous excess over the limit.
		limit += posdiff(completed, dql->prev_queued_total) + dql->last_over_limit;
		dql->slack_window_start = jiffies;
		dql->min_slack = UINT_MAX_VAL;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		// Busy without starving: the slack is how far the limit could drop.
		unsigned int slack = posdiff(limit + dql->last_over_limit, 2 * (completed - dql->completed_total));
		const unsigned int slack_last_objs =
			dql->last_over_limit ? posdiff(dql->prev_last_queued, dql->last_over_limit) : 0;

		if (slack_last_objs > slack)
			slack = slack_last_objs;
		if (slack < dql->min_slack)
			dql->min_slack = slack;
		if (time_after(jiffies, dql->slack_window_start + dql->hold_time)) {
			limit = posdiff(limit, dql->min_slack);
			dql->slack_window_start = jiffies;
			dql->min_slack = UINT_MAX_VAL;
		}
	}

	if (limit < dql->limit_min)
		limit = dql->limit_min;
	if (limit > dql->limit_max)
		limit = dql->limit_max;
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	WRITE_ONCE(dql->queue_bound, limit + completed);
	dql->last_over_limit = ovlimit;
	dql->prev_last_queued = READ_ONCE(dql->last_queued);
	dql->completed_total = completed;
	dql->prev_queued_total = num_queued;

	dql_check_stall(dql, stall_thrs);
}

void dql_reset(struct dql *dql)
{
	const unsigned long now = jiffies;

	dql->limit = dql->limit_min;
	dql->queued_total = 0;
	dql->last_queued = 0;
	// The bound follows the totals, so that the queue is not held full
	// (or left unbounded) by a bound from before the reset.
	dql->queue_bound = dql->limit;
	dql->completed_total = 0;
	dql->last_over_limit = 0;
	dql->prev_queued_total = 0;
	dql->prev_last_queued = 0;
	dql->min_slack = UINT_MAX_VAL;
	dql->slack_window_start = now;
	dql->last_completion_tick = now;
	dql->history_newest = now / DQL_HIST_BITS;
	memset(dql->history, 0, sizeof(dql->history));
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->limit_max = DQL_MAX_LIMIT;
	dql->limit_min = 0;
	dql->hold_time = hold_time;
	dql->stall_thrs = 0;
	dql->stall_max = 0;
	dql->stall_cnt = 0;
	dql_reset(dql);
}
