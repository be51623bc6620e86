// Interrupt moderation: rates between samples, the walk over the profile
// table (up while throughput improves, parking on top or when tired), the
// RDMA variant, the built-in profiles and the per-device copies.
#include <gtest/gtest.h>
#include <kavro/dim.h>
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include "hashq_services.h"
#include "host_layer.h"
#include "hwaccess_services.h"

namespace {
constexpr s64 US = 1000; // nanoseconds

struct dim_sample sample(s64 us, u32 packets, u32 bytes, u16 events, u32 comps = 0)
{
	return {us * US, packets, bytes, events, comps};
}

TEST(DimStats, RatesPerMillisecond)
{
	struct dim_stats st = {1, 2, 3, 4, 5};
	auto a = sample(100, 7, 7, 0), same = sample(100, 99, 99, 64);
	EXPECT_FALSE(dim_calc_stats(&a, &same, &st));
	EXPECT_EQ(st.packet_rate + st.byte_rate + st.event_rate + st.completion_rate + st.completion_ratio, 15);

	struct {
		struct dim_sample start, end;
		struct dim_stats want;
	} cases[] = {
		{sample(0, 0, 0, 0, 0), sample(1000, 500, 64000, 64, 32), {500, 64000, 64, 32, 50}},
		// Rounded up.
		{sample(0, 0, 0, 0, 0), sample(3, 10, 1, 64, 1), {3334, 334, 21334, 334, 1}},
		// Counters wrap.
		{sample(10, 0xfffffff0, 0xffffff00, 0, 0xffffffff), sample(1010, 0x10, 0x100, 64, 0x3f),
		 {32, 512, 64, 64, 100}},
		// Large counts do not overflow while scaled.
		{sample(0, 0, 0, 0, 0), sample(1000000, 5000000, 4000000000u, 64, 0), {5000, 4000000, 1, 0, 0}},
		// More than a rate can show is held at the largest.
		{sample(0, 0, 0, 0, 0), sample(1, 0, 4000000000u, 64, 0), {0, 0x7fffffff, 64000, 0, 0}},
	};
	for (auto &c : cases) {
		ASSERT_TRUE(dim_calc_stats(&c.start, &c.end, &st));
		EXPECT_EQ(st.packet_rate, c.want.packet_rate);
		EXPECT_EQ(st.byte_rate, c.want.byte_rate);
		EXPECT_EQ(st.event_rate, c.want.event_rate);
		EXPECT_EQ(st.completion_rate, c.want.completion_rate);
		EXPECT_EQ(st.completion_ratio, c.want.completion_ratio);
	}
}

TEST(DimWalk, OnTopTurnAndPark)
{
	struct {
		u8 walk, up, down;
		bool on_top;
	} cases[] = {
		{DIM_PARKED_ON_TOP, 0, 0, true},
		{DIM_PARKED_TIRED, 3, 3, true},
		{DIM_MOVING_UP, 1, 2, true},
		{DIM_MOVING_UP, 1, 1, false},
		{DIM_MOVING_UP, 2, 2, false},
		{DIM_MOVING_DOWN, 2, 1, true},
		{DIM_MOVING_DOWN, 1, 2, false},
	};
	for (auto &c : cases) {
		struct dim d = {};
		d.walk_state = c.walk;
		d.moves_up = c.up;
		d.moves_down = c.down;
		EXPECT_EQ(dim_on_top(&d), c.on_top) << int(c.walk) << " " << int(c.up) << " " << int(c.down);
	}

	struct dim d = {};
	d.walk_state = DIM_MOVING_UP;
	d.moves_up = 3;
	d.moves_down = 4;
	dim_turn(&d);
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.moves_down, 0);
	EXPECT_EQ(d.moves_up, 3);
	dim_turn(&d);
	EXPECT_EQ(d.walk_state, DIM_MOVING_UP);
	EXPECT_EQ(d.moves_up, 0);
	d.tired_count = 7;
	d.moves_down = 2;
	dim_park_tired(&d);
	EXPECT_EQ(d.walk_state, DIM_PARKED_TIRED);
	EXPECT_EQ(d.tired_count, 7);
	EXPECT_EQ(d.moves_down, 0);
	dim_turn(&d); // parked: no turn
	EXPECT_EQ(d.walk_state, DIM_PARKED_TIRED);
	dim_park_on_top(&d);
	EXPECT_EQ(d.walk_state, DIM_PARKED_ON_TOP);
	EXPECT_EQ(d.tired_count, 0);
}

void noop_work(struct work_item *) {}

class NetDimTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_ktime(0);
		INIT_WORK(&d.work, noop_work);
	}
	void TearDown() override { cancel_work_sync(&d.work); }
	// One measurement: 64 events over 1 ms with the given byte and packet rates.
	void measure(u32 bytes_per_ms, u32 packets_per_ms)
	{
		now += 1000;
		bytes += bytes_per_ms;
		packets += packets_per_ms;
		events += 64;
		host::set_ktime(now * US);
		auto s = sample(now, packets, bytes, events);
		net_dim(&d, &s);
	}
	// The driver's work applied the profile.
	void applied()
	{
		ASSERT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
		ASSERT_TRUE(cancel_work_sync(&d.work));
		d.state = DIM_START_MEASURE;
		measure(0, 0); // restarts the measurement only
	}
	struct dim d = {};
	s64 now = 0;
	u32 bytes = 0, packets = 0;
	u16 events = 0;
};

TEST_F(NetDimTest, FirstSampleStartsMeasuring)
{
	host::set_ktime(5 * US);
	auto s = sample(5, 10, 20, 30);
	net_dim(&d, &s);
	EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
	EXPECT_EQ(d.first_sample.time, 5 * US);
	EXPECT_EQ(d.first_sample.packets, 10u);
	EXPECT_EQ(d.first_sample.bytes, 20u);
	EXPECT_EQ(d.first_sample.events, 30);
	// Fewer than 64 events: nothing is decided.
	host::set_ktime(500 * US);
	s = sample(500, 1000, 1000, 30 + 63);
	net_dim(&d, &s);
	EXPECT_EQ(d.first_sample.time, 5 * US);
	EXPECT_FALSE(work_pending(&d.work));
}

TEST_F(NetDimTest, ClimbsWhileBetterAndParksOnTop)
{
	measure(0, 0);
	// Parked at index 0 with no history: any traffic is better, so it leaves
	// parking upwards.
	measure(1000, 100);
	EXPECT_EQ(d.profile_index, 1);
	EXPECT_EQ(d.walk_state, DIM_MOVING_UP);
	EXPECT_TRUE(work_pending(&d.work));
	applied();
	measure(2000, 100); // better: up again
	EXPECT_EQ(d.profile_index, 2);
	applied();
	measure(1500, 100); // worse: turn and step down
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 1);
	applied();
	// Up twice, down once, and better again: this is the top.
	measure(1700, 100);
	EXPECT_EQ(d.walk_state, DIM_PARKED_ON_TOP);
	EXPECT_EQ(d.profile_index, 1);
	EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS); // no change to apply
	EXPECT_FALSE(work_pending(&d.work));
	EXPECT_EQ(d.last_stats.byte_rate, 1700);

	// Parked with unchanged throughput: it stays and keeps the old statistics.
	measure(1750, 100);
	EXPECT_EQ(d.walk_state, DIM_PARKED_ON_TOP);
	EXPECT_EQ(d.last_stats.byte_rate, 1700);
	// A real change makes it leave, downwards from a non-zero index.
	measure(3000, 100);
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 0);
	EXPECT_EQ(d.last_stats.byte_rate, 3000);
}

TEST_F(NetDimTest, NotBetterTurnsBack)
{
	measure(0, 0);
	measure(1000, 100);
	applied();
	measure(1040, 100); // the same: turn down and step
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 0);
	applied();
	measure(1000, 130); // same bytes, more packets: better, but at the bottom edge
	EXPECT_EQ(d.walk_state, DIM_PARKED_ON_TOP);
	EXPECT_EQ(d.profile_index, 0);
	// Same bytes and packets with fewer events per millisecond counts as better.
	d.walk_state = DIM_MOVING_UP;
	d.moves_up = d.moves_down = 0;
	now += 1000; // this measurement takes 2 ms
	measure(2000, 260);
	EXPECT_EQ(d.profile_index, 1);
}

TEST_F(NetDimTest, EdgeParksAndTirednessRests)
{
	measure(0, 0);
	u32 rate = 1000;
	// Better every time: up to the top profile, then the edge parks it.
	for (int ix = 1; ix <= 4; ix++) {
		measure(rate *= 2, 100);
		EXPECT_EQ(d.profile_index, ix);
		applied();
	}
	measure(rate *= 2, 100);
	EXPECT_EQ(d.walk_state, DIM_PARKED_ON_TOP);
	EXPECT_EQ(d.profile_index, 4);

	// Walking without end tires it after ten steps; parked tired it counts down.
	d.walk_state = DIM_MOVING_DOWN;
	d.tired_count = 10;
	d.moves_up = d.moves_down = 0;
	measure(rate *= 2, 100);
	EXPECT_EQ(d.walk_state, DIM_PARKED_TIRED);
	EXPECT_EQ(d.tired_count, 10);
	for (int i = 0; i < 9; i++)
		measure(rate, 100);
	EXPECT_EQ(d.walk_state, DIM_PARKED_TIRED);
	EXPECT_EQ(d.tired_count, 1);
	measure(rate, 100); // rested: leaves parking, downwards from index 4
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 3);
	EXPECT_EQ(d.tired_count, 1);
}

TEST_F(NetDimTest, EventCounterWraps)
{
	events = 0xfff0;
	measure(0, 0);
	measure(1000, 100); // 64 events across the wrap
	EXPECT_EQ(d.profile_index, 1);
}

class RdmaDimTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_ktime(0);
		INIT_WORK(&d.work, noop_work);
	}
	void TearDown() override { cancel_work_sync(&d.work); }
	// 64 events over 1 ms with comps completions in all.
	void measure(u32 comps)
	{
		for (int i = 0; i < 64; i++) {
			now += 1000 / 64;
			host::set_ktime(now * US);
			rdma_dim(&d, i == 0 ? comps : 0);
		}
	}
	struct dim d = {};
	s64 now = 0;
};

TEST_F(RdmaDimTest, StepsOnCompletionsAndTurnsAtTheEdges)
{
	rdma_dim(&d, 0); // starts measuring
	EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
	measure(64);
	// Parked: only the statistics are kept.
	EXPECT_EQ(d.profile_index, 0);
	EXPECT_GT(d.last_stats.completion_rate, 0);

	d.walk_state = DIM_MOVING_UP;
	measure(640); // better
	EXPECT_EQ(d.profile_index, 1);
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
	rdma_dim(&d, 0); // nothing happens while the profile is applied
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
	ASSERT_TRUE(cancel_work_sync(&d.work));
	d.state = DIM_START_MEASURE;
	rdma_dim(&d, 0);
	measure(64); // worse: turn and step down
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 0);
	cancel_work_sync(&d.work);

	// At an edge the step turns instead.
	d.state = DIM_START_MEASURE;
	rdma_dim(&d, 0);
	measure(640);
	EXPECT_EQ(d.walk_state, DIM_MOVING_UP);
	EXPECT_EQ(d.profile_index, 0);
	d.profile_index = 8;
	measure(6400);
	EXPECT_EQ(d.walk_state, DIM_MOVING_DOWN);
	EXPECT_EQ(d.profile_index, 8);

	// The same rate: with many completions per event the profile stays,
	// with few (at most 50 per 100 events per profile step) it falls back to 0.
	d.walk_state = DIM_PARKED_ON_TOP;
	measure(6400); // parked: statistics only
	d.walk_state = DIM_MOVING_UP;
	d.profile_index = 3;
	measure(6400);
	EXPECT_EQ(d.profile_index, 3);
	d.walk_state = DIM_PARKED_ON_TOP;
	measure(64);
	d.walk_state = DIM_MOVING_UP;
	measure(64);
	EXPECT_EQ(d.profile_index, 0);
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
}

TEST(DimProfiles, BuiltInTables)
{
	const u16 rx[2][5][2] = {{{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}},
				 {{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}}};
	const u16 tx[2][5][2] = {{{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
				 {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}}};
	for (u8 mode = 0; mode < 2; mode++) {
		for (int ix = 0; ix < 5; ix++) {
			auto r = net_dim_get_rx_moderation(mode, ix);
			auto t = net_dim_get_tx_moderation(mode, ix);
			EXPECT_EQ(r.period_us, rx[mode][ix][0]);
			EXPECT_EQ(r.packet_count, rx[mode][ix][1]);
			EXPECT_EQ(r.period_mode, mode);
			EXPECT_EQ(t.period_us, tx[mode][ix][0]);
			EXPECT_EQ(t.packet_count, tx[mode][ix][1]);
		}
		EXPECT_EQ(net_dim_get_def_rx_moderation(mode).period_us, rx[mode][1][0]);
		EXPECT_EQ(net_dim_get_def_tx_moderation(mode).packet_count, tx[mode][1][1]);
	}
	// Out of the table: a warning and the default entry, never a read past it.
	host::printk_clear();
	auto bad = net_dim_get_rx_moderation(0, 5);
	EXPECT_EQ(bad.period_us, 8);
	bad = net_dim_get_tx_moderation(2, 0);
	EXPECT_EQ(bad.period_us, 8);
	bad = net_dim_get_rx_moderation(1, -1);
	EXPECT_EQ(bad.packet_count, 256);
	EXPECT_GE(host::warn_count(), 1);
}

void rx_work(struct work_item *) {}
void tx_work(struct work_item *) {}

TEST(DimIrqModer, DeviceProfilesFollowTheDim)
{
	struct net_device dev = {};
	const long live = host::live_allocations();

	ASSERT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, DIM_COALESCE_USEC, 1, 0, rx_work,
					 tx_work),
		  0);
	ASSERT_NE(dev.irq_moder, nullptr);
	EXPECT_EQ(dev.irq_moder->profile_mask, DIM_PROFILE_RX | DIM_PROFILE_TX);
	EXPECT_EQ(dev.irq_moder->coalesce_mask, DIM_COALESCE_USEC);

	struct dim rxd = {}, txd = {};
	net_dim_setting(&dev, &rxd, false);
	net_dim_setting(&dev, &txd, true);
	EXPECT_EQ(rxd.work.func, rx_work);
	EXPECT_EQ(rxd.mode, 1);
	EXPECT_EQ(txd.work.func, tx_work);
	EXPECT_EQ(txd.mode, 0);
	rxd.profile_index = 2;
	auto m = net_dim_get_rx_irq_moder(&dev, &rxd);
	EXPECT_EQ(m.period_us, 16);
	EXPECT_EQ(m.period_mode, 1);
	txd.profile_index = 4;
	m = net_dim_get_tx_irq_moder(&dev, &txd);
	EXPECT_EQ(m.period_us, 128);

	net_dim_set_rx_mode(&dev, 0);
	net_dim_setting(&dev, &rxd, false);
	EXPECT_EQ(rxd.mode, 0);
	net_dim_set_tx_mode(&dev, 7); // refused
	EXPECT_EQ(dev.irq_moder->tx_mode, 0);
	net_dim_work_cancel(&rxd);

	net_dim_free_irq_moder(&dev);
	EXPECT_EQ(dev.irq_moder, nullptr);
	host::rcu_grace_period();
	EXPECT_EQ(host::live_allocations(), live);
	net_dim_free_irq_moder(&dev); // nothing to free
}

TEST(DimIrqModer, AllocationFailuresLeaveNothing)
{
	const long live = host::live_allocations();
	for (int n = 1; n <= 3; n++) {
		struct net_device dev = {};
		host::fail_nth_alloc(n);
		EXPECT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX | DIM_PROFILE_TX, 0, 0, 0, rx_work, tx_work),
			  -ENOMEM)
			<< n;
		EXPECT_EQ(dev.irq_moder, nullptr);
		EXPECT_EQ(host::live_allocations(), live);
	}
	host::fail_nth_alloc(0);
	// Only the directions asked for get a copy.
	struct net_device dev = {};
	ASSERT_EQ(net_dim_init_irq_moder(&dev, DIM_PROFILE_TX, 0, 0, 1, nullptr, tx_work), 0);
	EXPECT_EQ(dev.irq_moder->rx_profile, nullptr);
	EXPECT_NE(dev.irq_moder->tx_profile, nullptr);
	net_dim_free_irq_moder(&dev);
	host::rcu_grace_period();
	EXPECT_EQ(host::live_allocations(), live);

	EXPECT_DEATH(net_dim_init_irq_moder(&dev, DIM_PROFILE_RX, 0, 2, 0, rx_work, tx_work), "kernel BUG at");
}
} // namespace
