// Clock event devices, the periodic tick and the PIT, against modelled
// devices and a modelled PIT.
#include <gtest/gtest.h>

#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/jiffies.h>
#include <kavro/tick.h>

#include "hwaccess_services.h"
#include "time_services.h"

using host::set_ktime;

namespace {
int fail_all(unsigned long, struct clockevent_device *) { return -62; }
unsigned long last_ticks;
int record(unsigned long ticks, struct clockevent_device *)
{
	last_ticks = ticks;
	return 0;
}

struct clockevent_device oneshot_dev(u32 freq, int (*next)(unsigned long, struct clockevent_device *))
{
	struct clockevent_device dev = {};
	dev.name = "model";
	dev.features = FEAT_ONESHOT;
	dev.set_next_event = next;
	dev.min_ticks = 1;
	dev.max_ticks = 0xffffffff;
	clockevents_config(&dev, freq);
	dev.state = STATE_ONESHOT;
	return dev;
}
} // namespace

TEST(Clockevents, LimitsFromFrequency)
{
	EXPECT_EQ(oneshot_dev(10000000, record).min_delta_ns, 1000u); // 100 ns raised to 1 us
	EXPECT_EQ(oneshot_dev(10000, record).min_delta_ns, 100000u);
	struct clockevent_device dev = oneshot_dev(1193182, record);
	EXPECT_EQ(clockevent_delta2ns(15, &dev), 12572u); // 15 PIT ticks, rounded up
	// 1 ms programmed is about 1193 PIT ticks.
	set_ktime(5000000);
	EXPECT_EQ(clockevents_program_event(&dev, 6000000, false), 0);
	EXPECT_NEAR(static_cast<double>(last_ticks), 1193.0, 2.0);
}

TEST(Clockevents, PastExpiryAndBackOff)
{
	set_ktime(5000000);
	struct clockevent_device dev = oneshot_dev(10000000, record);
	EXPECT_EQ(clockevents_program_event(&dev, 4000000, false), -62);
	EXPECT_EQ(dev.next_event, 4000000);
	EXPECT_EQ(clockevents_program_event(&dev, -1, true), -62);

	// A device that refuses everything: the minimum grows 5000, 7500, ...
	// up to 10 ms, then programming gives up.
	struct clockevent_device bad = oneshot_dev(10000000, fail_all);
	EXPECT_EQ(clockevents_program_event(&bad, 4000000, true), -62);
	EXPECT_EQ(bad.min_delta_ns, 10000000u);
	EXPECT_EQ(bad.next_event, KTIME_MAX);
	u64 steps = 0;
	for (u64 m = 5000; m < 10000000; m += m >> 1)
		steps++;
	EXPECT_EQ(bad.retries, 3 * (steps + 2));

	// No one-shot-stopped operation: the device stays one-shot.
	clockevents_switch_state(&dev, STATE_ONESHOT_STOPPED);
	EXPECT_EQ(clockevent_get_state(&dev), STATE_ONESHOT);
}

namespace {
int pit_count;
bool pit_device(u16 port, bool write, u32 *value, int size)
{
	if (port == 0x40 && !write) {
		static bool high;
		*value = high ? (pit_count >> 8) & 0xff : pit_count & 0xff;
		high = !high;
	}
	return false;
}
} // namespace

extern struct clocksource i8253_clocksource;

TEST(Pit, CountsCombineWithJiffiesAndNeverStepBack)
{
	struct clocksource *cs = &i8253_clocksource;

	host::io_reset();
	host::set_port_device(pit_device);
	jiffies = 1000;
	pit_count = 0xffff; // above the latch: reprogrammed, read as 11931
	EXPECT_EQ(cs->read(cs), 1000u * PIT_LATCH);
	EXPECT_EQ(host::port_value(0x43), 0x34u);
	pit_count = 5000;
	u64 a = cs->read(cs);
	EXPECT_EQ(a, 1000u * PIT_LATCH + PIT_LATCH - 1 - 5000);
	pit_count = 6000; // a larger count in the same tick: no step back
	EXPECT_EQ(cs->read(cs), a);
	jiffies = 1001;
	EXPECT_EQ(cs->read(cs), 1001u * PIT_LATCH + PIT_LATCH - 1 - 6000);
	host::set_port_device(nullptr);
}
