// Dynamic interrupt moderation: walks a table of coalescing profiles up and
// down while measuring throughput, parking where it is best.
#pragma once

#include <kavro/ktime.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct net_device;

// Events per measurement.
constexpr unsigned int DIM_NEVENTS = 64;
constexpr unsigned int NET_DIM_PARAMS_NUM_PROFILES = 5;
constexpr unsigned int NET_DIM_DEF_PROFILE_CQE = 1;
constexpr unsigned int NET_DIM_DEF_PROFILE_EQE = 1;
constexpr unsigned int RDMA_DIM_PARAMS_NUM_PROFILES = 9;

// Period modes: the moderation period counts from the event or from the completion.
enum dim_cq_period_mode : u8 {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
	DIM_CQ_PERIOD_NUM_MODES,
};

enum dim_state : u8 {
	DIM_START_MEASURE = 0,
	DIM_MEASURE_IN_PROGRESS = 1,
	DIM_APPLY_NEW_PROFILE = 2,
};

enum dim_walk_state : u8 {
	DIM_PARKED_ON_TOP = 0,
	DIM_PARKED_TIRED = 1,
	DIM_MOVING_UP = 2,
	DIM_MOVING_DOWN = 3,
};

enum dim_stats_state { DIM_STATS_WORSE, DIM_STATS_SAME, DIM_STATS_BETTER };
enum dim_step_result { DIM_STEPPED, DIM_TOO_TIRED, DIM_ON_EDGE };

// Profile flags and coalescing flags of a device's moderation record.
constexpr u8 DIM_PROFILE_RX = 1 << 0;
constexpr u8 DIM_PROFILE_TX = 1 << 1;
constexpr u8 DIM_COALESCE_USEC = 1 << 0;
constexpr u8 DIM_COALESCE_PKTS = 1 << 1;
constexpr u8 DIM_COALESCE_COMPS = 1 << 2;

struct dim_sample {
	ktime_t time;
	u32 packets;
	u32 bytes;
	u16 events;
	u32 completions;
};

// Rates per millisecond; completion_ratio is completions per 100 events.
struct dim_stats {
	int packet_rate;
	int byte_rate;
	int event_rate;
	int completion_rate;
	int completion_ratio;
};

struct dim {
	u8 state;
	struct dim_stats last_stats;
	struct dim_sample first_sample;
	struct dim_sample running_sample;
	struct work_item work; // applies the new profile; set up by the driver
	void *priv;
	u8 profile_index;
	u8 mode;
	u8 walk_state;
	u8 moves_up;
	u8 moves_down;
	u8 tired_count;
};

struct moderation_profile {
	u16 period_us;
	u16 packet_count;
	u16 completion_count;
	u8 period_mode;
	struct rcu_callback rcu;
};

// A device's moderation settings and its copies of the profile tables.
struct irq_moder {
	u8 profile_mask;
	u8 coalesce_mask;
	u8 rx_mode;
	u8 tx_mode;
	struct moderation_profile __rcu *rx_profile;
	struct moderation_profile __rcu *tx_profile;
	work_func_t rx_dim_work;
	work_func_t tx_dim_work;
};

bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
// Rates between two samples; false (and nothing written) when no time passed.
bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats);

inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, struct dim_sample *s)
{
	s->time = ktime_get();
	s->packets = static_cast<u32>(packets);
	s->bytes = static_cast<u32>(bytes);
	s->events = event_ctr;
}

inline void dim_update_sample_with_comps(u16 event_ctr, u64 packets, u64 bytes, u64 comps, struct dim_sample *s)
{
	dim_update_sample(event_ctr, packets, bytes, s);
	s->completions = static_cast<u32>(comps);
}

// Feeds one sample of a network queue, or a count of RDMA completions.
void net_dim(struct dim *dim, const struct dim_sample *end_sample);
void rdma_dim(struct dim *dim, u64 completions);

// Entries of the built-in tables with period_mode = mode.
struct moderation_profile net_dim_get_rx_moderation(u8 mode, int ix);
struct moderation_profile net_dim_get_def_rx_moderation(u8 mode);
struct moderation_profile net_dim_get_tx_moderation(u8 mode, int ix);
struct moderation_profile net_dim_get_def_tx_moderation(u8 mode);

// Per-device moderation.
int net_dim_init_irq_moder(struct net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
			   work_func_t rx_dim_work, work_func_t tx_dim_work);
void net_dim_free_irq_moder(struct net_device *dev);
void net_dim_setting(struct net_device *dev, struct dim *dim, bool is_tx);
void net_dim_work_cancel(struct dim *dim);
struct moderation_profile net_dim_get_rx_irq_moder(struct net_device *dev, struct dim *dim);
struct moderation_profile net_dim_get_tx_irq_moder(struct net_device *dev, struct dim *dim);
void net_dim_set_rx_mode(struct net_device *dev, u8 rx_mode);
void net_dim_set_tx_mode(struct net_device *dev, u8 tx_mode);
