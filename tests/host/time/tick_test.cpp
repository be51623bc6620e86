// Tick devices: the first device takes the jiffies duty, the periodic
// handler advances time, a global device becomes the broadcast device, and
// broadcast control follows the processor's requests.
#include <gtest/gtest.h>

#include <kavro/clockchips.h>
#include <kavro/cpumask.h>
#include <kavro/jiffies.h>
#include <kavro/tick.h>

#include "hwaccess_services.h"
#include "time_services.h"

const struct cpumask *cpumask_of_cpu(unsigned int cpu);

namespace {
int periodic_calls, shutdown_calls;
int set_periodic(struct clockevent_device *) { return ++periodic_calls, 0; }
int set_shutdown(struct clockevent_device *) { return ++shutdown_calls, 0; }
int next_event(unsigned long, struct clockevent_device *) { return 0; }
void send_ipi(const struct cpumask *) {}

struct clockevent_device model(const char *name, int rating, unsigned int features)
{
	struct clockevent_device dev = {};
	dev.name = name;
	dev.rating = rating;
	dev.features = features;
	dev.irq = -1;
	dev.set_next_event = next_event;
	dev.set_state_periodic = set_periodic;
	dev.set_state_shutdown = set_shutdown;
	dev.broadcast = send_ipi;
	return dev;
}
} // namespace

TEST(Tick, DevicesJiffiesDutyAndBroadcast)
{
	static struct clockevent_device local, global;
	local = model("local", 100, FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP);
	local.cpumask = cpumask_of_cpu(0);
	global = model("global", 50, FEAT_PERIODIC | FEAT_ONESHOT);
	global.cpumask = cpu_possible_mask;

	tick_init();
	host::set_ktime(1000000000);
	clockevents_config_and_register(&local, 1000000, 1, 0xffff);
	EXPECT_EQ(tick_get_device(0)->evtdev, &local);
	EXPECT_EQ(tick_do_timer_cpu, 0);
	EXPECT_TRUE(clockevent_state_periodic(&local));
	EXPECT_EQ(local.event_handler, tick_handle_periodic);

	u64 j = jiffies_64;
	unsigned long updates = host_tk.wall_updates;
	local.event_handler(&local);
	EXPECT_EQ(jiffies_64, j + 1);
	EXPECT_EQ(host_tk.wall_updates, updates + 1);

	// A shared device loses against the processor's own one and serves
	// as the broadcast device instead.
	clockevents_config_and_register(&global, 1000000, 1, 0xffff);
	EXPECT_EQ(tick_get_device(0)->evtdev, &local);
	EXPECT_EQ(tick_get_broadcast_device_evt(), &global);

	tick_broadcast_control(1);
	EXPECT_TRUE(clockevent_state_shutdown(&local));
	EXPECT_TRUE(clockevent_state_periodic(&global));
	tick_broadcast_control(0);
	EXPECT_TRUE(clockevent_state_periodic(&local));
	EXPECT_TRUE(clockevent_state_shutdown(&global));
	// After a forced request, switching off has no effect.
	tick_broadcast_control(2);
	tick_broadcast_control(0);
	EXPECT_TRUE(clockevent_state_shutdown(&local));
	EXPECT_TRUE(clockevent_state_periodic(&global));
	EXPECT_EQ(tick_device_uses_broadcast(&local, 0), 1);
}
