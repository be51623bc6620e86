// Rate limits for messages that could repeat: at most burst messages per
// interval, the rest counted and reported when the next interval starts.
#pragma once

#include <kavro/jiffies.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

// Do not report missed messages when an interval starts; the owner reports
// them when it releases the state.
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1ul << 0;

struct ratelimit_state {
	spinlock_word lock;
	int interval; // ticks; 0 = no limit
	int burst;
	int passed;
	int suppressed;
	unsigned long flags;
	unsigned long window_start; // tick the interval began at; 0 = not begun
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{{0}, (interval_init), (burst_init), 0, 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	*rs = ratelimit_state{};
	rs->interval = interval;
	rs->burst = burst;
}

inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }

// 1 when the caller may print, 0 when not; func names the caller in the
// report of suppressed messages.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
