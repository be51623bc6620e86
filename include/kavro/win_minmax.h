// Windowed running minimum and maximum: the best, second-best and
// third-best samples seen within a sliding window of time.
#pragma once

#include <kavro/types.h>

struct minmax_sample {
	u32 time;
	u32 value;
};

struct minmax {
	struct minmax_sample s[3];
};

inline u32 minmax_get(const struct minmax *m) { return m->s[0].value; }

inline u32 minmax_reset(struct minmax *m, u32 time, u32 meas)
{
	struct minmax_sample val = {time, meas};
	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].value;
}

u32 minmax_running_max(struct minmax *m, u32 win, u32 time, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 time, u32 meas);
