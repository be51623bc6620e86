// Interrupt moderation for network queues: five profiles per direction and
// period mode, a walk up or down while throughput improves, and the
// per-device copies of the profile tables.
#include <kavro/bug.h>
#include <kavro/dim.h>
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

namespace {
using profile_table = struct moderation_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES];

#define P(us, pkts, mode) {us, pkts, 0, mode, {}}
constexpr profile_table rx_profile = {
	{P(1, 256, 0), P(8, 256, 0), P(64, 256, 0), P(128, 256, 0), P(256, 256, 0)},
	{P(2, 256, 1), P(8, 128, 1), P(16, 64, 1), P(32, 64, 1), P(64, 64, 1)},
};
constexpr profile_table tx_profile = {
	{P(1, 128, 0), P(8, 128, 0), P(32, 128, 0), P(64, 128, 0), P(128, 128, 0)},
	{P(5, 128, 1), P(8, 64, 1), P(16, 32, 1), P(32, 32, 1), P(64, 32, 1)},
};
#undef P

// The table entry, with an unknown mode or index reported and answered
// with the default entry of the first mode instead of a read past the table.
struct moderation_profile get_moderation(const profile_table &table, u8 mode, int ix)
{
	if (WARN_ON_ONCE(mode >= DIM_CQ_PERIOD_NUM_MODES || ix < 0 ||
			 ix >= static_cast<int>(NET_DIM_PARAMS_NUM_PROFILES))) {
		struct moderation_profile m = table[0][NET_DIM_DEF_PROFILE_EQE];
		m.period_mode = mode;
		return m;
	}
	struct moderation_profile m = table[mode][ix];
	m.period_mode = mode;
	return m;
}

// A difference counts when it is more than 10% of a non-zero reference.
bool significant(int val, int ref)
{
	if (!ref)
		return false;
	const s64 diff = static_cast<s64>(val) - ref;
	const u64 mag = static_cast<u64>(diff < 0 ? -diff : diff);

	return mag * 100 / static_cast<u64>(ref < 0 ? -static_cast<s64>(ref) : ref) > 10;
}

int net_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
	if (!prev->byte_rate)
		return curr->byte_rate ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (significant(curr->byte_rate, prev->byte_rate))
		return curr->byte_rate > prev->byte_rate ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (!prev->packet_rate)
		return curr->packet_rate ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (significant(curr->packet_rate, prev->packet_rate))
		return curr->packet_rate > prev->packet_rate ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (!prev->event_rate)
		return DIM_STATS_SAME;
	if (significant(curr->event_rate, prev->event_rate))
		return curr->event_rate < prev->event_rate ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	return DIM_STATS_SAME;
}

int net_dim_step(struct dim *dim)
{
	if (dim->tired_count == NET_DIM_PARAMS_NUM_PROFILES * 2)
		return DIM_TOO_TIRED;
	switch (dim->walk_state) {
	case DIM_PARKED_ON_TOP:
	case DIM_PARKED_TIRED:
		break;
	case DIM_MOVING_UP:
		if (dim->profile_index == NET_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_index++;
		dim->moves_up++;
		break;
	case DIM_MOVING_DOWN:
		if (dim->profile_index == 0)
			return DIM_ON_EDGE;
		dim->profile_index--;
		dim->moves_down++;
		break;
	}
	dim->tired_count++;
	return DIM_STEPPED;
}

void net_dim_exit_parking(struct dim *dim)
{
	dim->walk_state = dim->profile_index ? DIM_MOVING_DOWN : DIM_MOVING_UP;
	net_dim_step(dim);
}

// True when the profile index changed.
bool net_dim_decision(const struct dim_stats *curr_stats, struct dim *dim)
{
	const u8 prev_state = dim->walk_state;
	const u8 prev_ix = dim->profile_index;

	switch (dim->walk_state) {
	case DIM_PARKED_ON_TOP:
		if (net_dim_stats_compare(curr_stats, &dim->last_stats) != DIM_STATS_SAME)
			net_dim_exit_parking(dim);
		break;
	case DIM_PARKED_TIRED:
		dim->tired_count--;
		if (!dim->tired_count)
			net_dim_exit_parking(dim);
		break;
	case DIM_MOVING_UP:
	case DIM_MOVING_DOWN:
		if (net_dim_stats_compare(curr_stats, &dim->last_stats) != DIM_STATS_BETTER)
			dim_turn(dim);
		if (dim_on_top(dim)) {
			dim_park_on_top(dim);
			break;
		}
		switch (net_dim_step(dim)) {
		case DIM_ON_EDGE:
			dim_park_on_top(dim);
			break;
		case DIM_TOO_TIRED:
			dim_park_tired(dim);
			break;
		}
		break;
	}
	if (prev_state != DIM_PARKED_ON_TOP || dim->walk_state != DIM_PARKED_ON_TOP)
		dim->last_stats = *curr_stats;
	return dim->profile_index != prev_ix;
}

struct moderation_profile *copy_profile(const profile_table &table, u8 mode)
{
	auto *p = static_cast<struct moderation_profile *>(kmalloc(sizeof(table[mode]), GFP_KERNEL));

	if (p)
		memcpy(p, table[mode], sizeof(table[mode]));
	return p;
}

struct moderation_profile irq_moder_entry(struct moderation_profile __rcu *const *slot, struct dim *dim)
{
	struct moderation_profile m = {};

	rcu_read_lock();
	const struct moderation_profile *profile = rcu_dereference(*slot);
	if (profile && dim->profile_index < NET_DIM_PARAMS_NUM_PROFILES)
		m = profile[dim->profile_index];
	rcu_read_unlock();
	m.period_mode = dim->mode;
	return m;
}
} // namespace

struct moderation_profile net_dim_get_rx_moderation(u8 mode, int ix) { return get_moderation(rx_profile, mode, ix); }
struct moderation_profile net_dim_get_tx_moderation(u8 mode, int ix) { return get_moderation(tx_profile, mode, ix); }

struct moderation_profile net_dim_get_def_rx_moderation(u8 mode)
{
	return net_dim_get_rx_moderation(mode, mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
										     : NET_DIM_DEF_PROFILE_EQE);
}

struct moderation_profile net_dim_get_def_tx_moderation(u8 mode)
{
	return net_dim_get_tx_moderation(mode, mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
										     : NET_DIM_DEF_PROFILE_EQE);
}

void net_dim(struct dim *dim, const struct dim_sample *end_sample)
{
	struct dim_stats curr_stats;

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS: {
		const u16 nevents = static_cast<u16>(end_sample->events - dim->first_sample.events);
		if (nevents < DIM_NEVENTS)
			break;
		if (!dim_calc_stats(&dim->first_sample, end_sample, &curr_stats))
			break;
		if (net_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&dim->work);
			break;
		}
	}
		[[fallthrough]];
	case DIM_START_MEASURE:
		dim_update_sample(end_sample->events, end_sample->packets, end_sample->bytes, &dim->first_sample);
		dim->state = DIM_MEASURE_IN_PROGRESS;
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}

int net_dim_init_irq_moder(struct net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
			   work_func_t rx_dim_work, work_func_t tx_dim_work)
{
	struct irq_moder *moder;

	BUG_ON(rx_mode >= DIM_CQ_PERIOD_NUM_MODES || tx_mode >= DIM_CQ_PERIOD_NUM_MODES);
	moder = static_cast<struct irq_moder *>(kzalloc(sizeof(*moder), GFP_KERNEL));
	if (!moder)
		return -ENOMEM;
	moder->profile_mask = profile_flags;
	moder->coalesce_mask = coal_flags;
	if (profile_flags & DIM_PROFILE_RX) {
		moder->rx_dim_work = rx_dim_work;
		moder->rx_mode = rx_mode;
		struct moderation_profile *p = copy_profile(rx_profile, rx_mode);
		if (!p)
			goto err;
		RCU_INIT_POINTER(moder->rx_profile, p);
	}
	if (profile_flags & DIM_PROFILE_TX) {
		moder->tx_dim_work = tx_dim_work;
		moder->tx_mode = tx_mode;
		struct moderation_profile *p = copy_profile(tx_profile, tx_mode);
		if (!p)
			goto err;
		RCU_INIT_POINTER(moder->tx_profile, p);
	}
	dev->irq_moder = moder;
	return 0;
err:
	kfree(rcu_dereference_protected(moder->rx_profile, true));
	kfree(moder);
	return -ENOMEM;
}

void net_dim_free_irq_moder(struct net_device *dev)
{
	struct irq_moder *moder = dev->irq_moder;

	if (!moder)
		return;
	struct moderation_profile *rx = rcu_replace_pointer(moder->rx_profile, nullptr, true);
	struct moderation_profile *tx = rcu_replace_pointer(moder->tx_profile, nullptr, true);
	kfree_rcu(rx, rcu);
	kfree_rcu(tx, rcu);
	dev->irq_moder = nullptr;
	kfree(moder);
}

void net_dim_setting(struct net_device *dev, struct dim *dim, bool is_tx)
{
	struct irq_moder *moder = dev->irq_moder;

	if (!moder)
		return;
	if (is_tx) {
		INIT_WORK(&dim->work, moder->tx_dim_work);
		dim->mode = READ_ONCE(moder->tx_mode);
		return;
	}
	INIT_WORK(&dim->work, moder->rx_dim_work);
	dim->mode = READ_ONCE(moder->rx_mode);
}

void net_dim_work_cancel(struct dim *dim) { cancel_work_sync(&dim->work); }

struct moderation_profile net_dim_get_rx_irq_moder(struct net_device *dev, struct dim *dim)
{
	return irq_moder_entry(&dev->irq_moder->rx_profile, dim);
}

struct moderation_profile net_dim_get_tx_irq_moder(struct net_device *dev, struct dim *dim)
{
	return irq_moder_entry(&dev->irq_moder->tx_profile, dim);
}

void net_dim_set_rx_mode(struct net_device *dev, u8 rx_mode)
{
	if (!WARN_ON_ONCE(rx_mode >= DIM_CQ_PERIOD_NUM_MODES))
		WRITE_ONCE(dev->irq_moder->rx_mode, rx_mode);
}

void net_dim_set_tx_mode(struct net_device *dev, u8 tx_mode)
{
	if (!WARN_ON_ONCE(tx_mode >= DIM_CQ_PERIOD_NUM_MODES))
		WRITE_ONCE(dev->irq_moder->tx_mode, tx_mode);
}
