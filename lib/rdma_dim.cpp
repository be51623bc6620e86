// Interrupt moderation for RDMA completion queues: nine profiles, judged by
// the completion rate and the completions per event.
#include <kavro/dim.h>
#include <kavro/workqueue.h>

namespace {
bool significant(int val, int ref)
{
	if (!ref)
		return false;
	const s64 diff = static_cast<s64>(val) - ref;
	const u64 mag = static_cast<u64>(diff < 0 ? -diff : diff);

	return mag * 100 / static_cast<u64>(ref < 0 ? -static_cast<s64>(ref) : ref) > 10;
}

int rdma_dim_step(struct dim *dim)
{
	if (dim->walk_state == DIM_MOVING_UP) {
		if (dim->profile_index == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_index++;
		dim->moves_up++;
	}
	if (dim->walk_state == DIM_MOVING_DOWN) {
		if (dim->profile_index == 0)
			return DIM_ON_EDGE;
		dim->profile_index--;
		dim->moves_down++;
	}
	return DIM_STEPPED;
}

int rdma_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
	if (!prev->completion_rate)
		return DIM_STATS_SAME;
	if (significant(curr->completion_rate, prev->completion_rate))
		return curr->completion_rate > prev->completion_rate ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (significant(curr->completion_ratio, prev->completion_ratio))
		return curr->completion_ratio > prev->completion_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	return DIM_STATS_SAME;
}

bool rdma_dim_decision(const struct dim_stats *curr_stats, struct dim *dim)
{
	const u8 prev_ix = dim->profile_index;
	const u8 state = dim->walk_state;

	if (state != DIM_PARKED_ON_TOP && state != DIM_PARKED_TIRED) {
		switch (rdma_dim_stats_compare(curr_stats, &dim->last_stats)) {
		case DIM_STATS_SAME:
			if (curr_stats->completion_ratio <= 50 * prev_ix)
				dim->profile_index = 0;
			break;
		case DIM_STATS_WORSE:
			dim_turn(dim);
			[[fallthrough]];
		case DIM_STATS_BETTER:
			if (rdma_dim_step(dim) == DIM_ON_EDGE)
				dim_turn(dim);
			break;
		}
	}
	dim->last_stats = *curr_stats;
	return dim->profile_index != prev_ix;
}
} // namespace

void rdma_dim(struct dim *dim, u64 completions)
{
	struct dim_sample *curr = &dim->running_sample;
	struct dim_stats curr_stats;

	dim_update_sample_with_comps(static_cast<u16>(curr->events + 1), 0, 0, curr->completions + completions, curr);
	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS: {
		const u16 nevents = static_cast<u16>(curr->events - dim->first_sample.events);
		if (nevents < DIM_NEVENTS)
			break;
		if (!dim_calc_stats(&dim->first_sample, curr, &curr_stats))
			break;
		if (rdma_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&dim->work);
			break;
		}
	}
		[[fallthrough]];
	case DIM_START_MEASURE:
		dim->state = DIM_MEASURE_IN_PROGRESS;
		dim_update_sample_with_comps(curr->events, 0, 0, curr->completions, &dim->first_sample);
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}
