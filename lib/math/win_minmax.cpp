// Windowed running maximum and minimum. Three samples are kept: the best
// in the window and the best ones that arrived after it, so that when the
// best ages out a good replacement is already known.
#include <kavro/win_minmax.h>

namespace {
// Ages the samples after a new measurement val was taken into account.
u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
{
	u32 dt = val->time - m->s[0].time;

	if (dt > win) {
		// The best has left the window: promote the others, and once
		// more when the new best is also out of it.
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = *val;
		if (val->time - m->s[0].time > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = *val;
		}
	} else if (m->s[1].time == m->s[0].time && dt > win / 4) {
		// A quarter of the window passed without a second-best: take one.
		m->s[2] = m->s[1] = *val;
	} else if (m->s[2].time == m->s[1].time && dt > win / 2) {
		// Half the window passed without a third-best: take one.
		m->s[2] = *val;
	}
	return m->s[0].value;
}
} // namespace

u32 minmax_running_max(struct minmax *m, u32 win, u32 time, u32 meas)
{
	struct minmax_sample val = {time, meas};

	if (val.value >= m->s[0].value || val.time - m->s[2].time > win)
		return minmax_reset(m, time, meas);
	if (val.value >= m->s[1].value)
		m->s[2] = m->s[1] = val;
	else if (val.value >= m->s[2].value)
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(struct minmax *m, u32 win, u32 time, u32 meas)
{
	struct minmax_sample val = {time, meas};

	if (val.value <= m->s[0].value || val.time - m->s[2].time > win)
		return minmax_reset(m, time, meas);
	if (val.value <= m->s[1].value)
		m->s[2] = m->s[1] = val;
	else if (val.value <= m->s[2].value)
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}
