// Dynamic queue limits: how many bytes a transmit queue may hold, so that
// the device never starves while latency stays low, and detection of
// completion stalls.
//
// One enqueuer and one completer may run at once on different processors;
// their fields sit on separate cache lines. Byte counts are running totals
// that wrap; they are compared through signed differences.
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/jiffies.h>
#include <kavro/types.h>

constexpr unsigned int DQL_HIST_LEN = 4;
constexpr unsigned int DQL_HIST_BITS = 32; // ticks per history word
constexpr unsigned int DQL_MAX_LIMIT = 0x70000000;

struct dql {
	// Enqueue side.
	unsigned int queued_total;
	unsigned int queue_bound;  // limit + completed total: full when queued_total reaches it
	unsigned int last_queued;  // count of the last enqueue
	unsigned short stall_thrs; // ticks; 0 disables stall detection
	unsigned long history_newest; // tick / 32 of the newest history word
	// One bit per tick in which something was queued: a ring of words indexed by tick mod 128.
	unsigned long history[DQL_HIST_LEN];

	// Completion side.
	alignas(64) unsigned int limit;
	unsigned int completed_total;
	unsigned int last_over_limit;
	unsigned int prev_queued_total;
	unsigned int prev_last_queued;
	unsigned int min_slack;
	unsigned long slack_window_start; // ticks

	// Configuration.
	unsigned int limit_max;
	unsigned int limit_min;
	unsigned int hold_time; // ticks

	// Stall statistics.
	unsigned short stall_max; // longest stall, ticks
	unsigned long last_completion_tick;
	unsigned long stall_cnt;
};

// Marks the current tick in the history, clearing the words it skips.
inline void dql_queue_stall(struct dql *dql)
{
	const unsigned long now = jiffies;
	const unsigned long now_hi = now / DQL_HIST_BITS;
	const unsigned long newest = dql->history_newest;

	if (unlikely(now_hi != newest)) {
		const unsigned long ahead = now_hi - newest;
		if (static_cast<long>(ahead) > 0) {
			const unsigned long n = ahead < DQL_HIST_LEN ? ahead : DQL_HIST_LEN;
			for (unsigned long i = 1; i <= n; i++)
				WRITE_ONCE(dql->history[(newest + i) % DQL_HIST_LEN], 0UL);
		}
		smp_wmb();
		WRITE_ONCE(dql->history_newest, now_hi);
	}
	unsigned long *word = &dql->history[now_hi % DQL_HIST_LEN];
	const unsigned long bit = 1UL << (now % DQL_HIST_BITS);
	const unsigned long map = READ_ONCE(*word);
	if (!(map & bit))
		WRITE_ONCE(*word, map | bit);
}

// Records count bytes put on the queue.
inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_queued = count;
	// The count is visible before the total that includes it.
	smp_wmb();
	WRITE_ONCE(dql->queued_total, dql->queued_total + count);
	if (READ_ONCE(dql->stall_thrs))
		dql_queue_stall(dql);
}

// Bytes that may still be queued; negative when over the limit.
inline int dql_avail(const struct dql *dql)
{
	return static_cast<int>(READ_ONCE(dql->queue_bound) - READ_ONCE(dql->queued_total));
}

// Records count bytes completed and recomputes the limit.
void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
