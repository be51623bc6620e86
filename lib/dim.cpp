// The parts of interrupt moderation shared by the network and RDMA
// variants: the walk state and the rates between two samples.
#include <kavro/dim.h>

bool dim_on_top(struct dim *dim)
{
	switch (dim->walk_state) {
	case DIM_PARKED_ON_TOP:
	case DIM_PARKED_TIRED:
		return true;
	case DIM_MOVING_UP:
		return dim->moves_down > 1 && dim->moves_up == 1;
	default: // moving down
		return dim->moves_up > 1 && dim->moves_down == 1;
	}
}

void dim_turn(struct dim *dim)
{
	switch (dim->walk_state) {
	case DIM_MOVING_UP:
		dim->walk_state = DIM_MOVING_DOWN;
		dim->moves_down = 0;
		break;
	case DIM_MOVING_DOWN:
		dim->walk_state = DIM_MOVING_UP;
		dim->moves_up = 0;
		break;
	default:
		break;
	}
}

void dim_park_on_top(struct dim *dim)
{
	dim->moves_up = 0;
	dim->moves_down = 0;
	dim->tired_count = 0;
	dim->walk_state = DIM_PARKED_ON_TOP;
}

void dim_park_tired(struct dim *dim)
{
	dim->moves_up = 0;
	dim->moves_down = 0;
	dim->walk_state = DIM_PARKED_TIRED;
}

namespace {
// ceil(n * 1000 / us), worked out in 64 bits so that large counts do not
// wrap, and held at the largest rate an int can show.
int per_msec(u32 n, u32 us)
{
	const u64 r = (static_cast<u64>(n) * USEC_PER_MSEC + us - 1) / us;

	return r > 0x7fffffffULL ? 0x7fffffff : static_cast<int>(r);
}
} // namespace

bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats)
{
	const u32 delta_us = static_cast<u32>(ktime_us_delta(end->time, start->time));
	const u32 npkts = end->packets - start->packets;
	const u32 nbytes = end->bytes - start->bytes;
	const u32 ncomps = end->completions - start->completions;

	if (!delta_us)
		return false;
	curr_stats->packet_rate = per_msec(npkts, delta_us);
	curr_stats->byte_rate = per_msec(nbytes, delta_us);
	curr_stats->event_rate = per_msec(DIM_NEVENTS, delta_us);
	curr_stats->completion_rate = per_msec(ncomps, delta_us);
	if (curr_stats->event_rate)
		curr_stats->completion_ratio =
			static_cast<int>(static_cast<u64>(curr_stats->completion_rate) * 100 / curr_stats->event_rate);
	else
		curr_stats->completion_ratio = 0;
	return true;
}
