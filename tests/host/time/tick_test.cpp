// Tick devices: the first device takes the jiffies duty, the periodic
// handler advances time, a global device becomes the broadcast device, and
// broadcast control follows the processor's requests.
#include <gtest/gtest.h>

#include <kavro/clockchips.h>
#include <kavro/cpumask.h>
#include <kavro/hrtimer.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/tick.h>

#include "bits_services.h"
#include "textsvc_services.h"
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

// A dying processor hands its jiffies duty to the first online one and
// leaves broadcasting.
TEST(Tick, DyingProcessorHandsOverTheDuty)
{
	static struct clockevent_device local;
	local = model("local", 100, FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP);
	local.cpumask = cpumask_of_cpu(0);
	tick_init();
	host::set_ktime(1000000000);
	clockevents_config_and_register(&local, 1000000, 1, 0xffff);
	tick_broadcast_control(1);

	struct {
		int owner;
		unsigned long online;
		int after;
	} cases[] = {{0, 0x6, 1}, {2, 0xb, 2}, {3, 0x9, 0}};
	for (auto &c : cases) {
		host::set_cpus(0xf, 0xf, c.online, 4);
		tick_do_timer_cpu = c.owner;
		EXPECT_EQ(tick_cpu_dying(static_cast<unsigned int>(c.owner == 2 ? 0 : c.owner)), 0);
		EXPECT_EQ(tick_do_timer_cpu, c.after);
	}
	host::set_cpus(0xf, 0xf, 0xf, 4);
	// Processor 0 left the broadcast mask: it no longer depends on it.
	EXPECT_EQ(tick_device_uses_broadcast(&local, 0), 0);
}

// The hrtimer broadcast device: programming it arms its hrtimer on this
// processor, and the hrtimer runs the device's handler.
TEST(Tick, HrtimerBroadcastDevice)
{
	static int handled;
	hrtimers_init();
	host::set_ktime(1000000000);
	tick_setup_hrtimer_broadcast();
	struct clockevent_device *bc = tick_get_broadcast_device_evt();
	ASSERT_NE(bc, nullptr);
	EXPECT_STREQ(bc->name, "bc_hrtimer");
	EXPECT_EQ(bc->bound_cpu, -1);
	bc->event_handler = [](struct clockevent_device *) { handled++; };
	clockevents_switch_state(bc, STATE_ONESHOT);
	EXPECT_EQ(clockevents_program_event(bc, 1000500000, true), 0);
	EXPECT_EQ(bc->bound_cpu, 0);
	host::set_ktime(1000400000);
	hrtimer_run_queues();
	EXPECT_EQ(handled, 0);
	host::set_ktime(1000600000);
	hrtimer_run_queues();
	EXPECT_EQ(handled, 1);
	// Shut down before it fires: nothing runs.
	clockevents_program_event(bc, 1000700000, true);
	clockevents_shutdown(bc);
	host::set_ktime(1000800000);
	hrtimer_run_queues();
	EXPECT_EQ(handled, 1);
}

// Unbinding: an unused device just leaves the registry, a processor's tick
// device is replaced by the best detached device that suits it, and without
// a replacement the device stays. A dead processor's devices leave too.
TEST(Tick, UnbindAndDeadProcessorCleanup)
{
	static struct clockevent_device a, b, c, d, e, shared;
	const unsigned int features = FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP;
	a = model("a", 100, features);
	b = model("b", 50, features);
	c = model("c", 60, features);
	a.cpumask = b.cpumask = c.cpumask = cpumask_of_cpu(0);
	tick_init();
	host::set_ktime(1000000000);
	clockevents_config_and_register(&a, 1000000, 1, 0xffff);
	clockevents_config_and_register(&b, 1000000, 1, 0xffff);
	EXPECT_EQ(tick_get_device(0)->evtdev, &a);
	EXPECT_EQ(clockevents_unbind_device(&b, 0), 0);
	EXPECT_TRUE(list_empty(&b.list));

	clockevents_config_and_register(&b, 1000000, 1, 0xffff);
	clockevents_config_and_register(&c, 1000000, 1, 0xffff);
	EXPECT_EQ(tick_get_device(0)->evtdev, &a);
	EXPECT_EQ(clockevents_unbind_device(&a, 0), 0);
	EXPECT_EQ(tick_get_device(0)->evtdev, &c);
	EXPECT_TRUE(list_empty(&a.list));
	EXPECT_EQ(clockevent_get_state(&a), STATE_DETACHED);
	EXPECT_EQ(clockevents_unbind_device(&c, 0), 0);
	EXPECT_EQ(tick_get_device(0)->evtdev, &b);
	// Nothing left to take over, and b is not processor 1's device.
	EXPECT_EQ(clockevents_unbind_device(&b, 0), -16);
	EXPECT_EQ(clockevents_unbind_device(&b, 1), -16);
	EXPECT_EQ(tick_get_device(0)->evtdev, &b);
	EXPECT_FALSE(list_empty(&b.list));

	d = model("d", 100, features);
	e = model("e", 40, features);
	d.cpumask = e.cpumask = cpumask_of_cpu(1);
	shared = model("shared", 10, features);
	shared.cpumask = cpu_possible_mask;
	host::set_this_cpu(1);
	clockevents_config_and_register(&d, 1000000, 1, 0xffff);
	clockevents_config_and_register(&e, 1000000, 1, 0xffff);
	clockevents_config_and_register(&shared, 1000000, 1, 0xffff);
	host::set_this_cpu(0);
	EXPECT_EQ(tick_get_device(1)->evtdev, &d);
	tick_cleanup_dead_cpu(1);
	EXPECT_EQ(tick_get_device(1)->evtdev, nullptr);
	EXPECT_TRUE(list_empty(&d.list));
	EXPECT_TRUE(list_empty(&e.list));
	EXPECT_FALSE(list_empty(&shared.list));
	EXPECT_EQ(tick_get_device(0)->evtdev, &b);
}

// Deep idle hands the tick to the one-shot broadcast device; an interrupt
// that wakes the processor first gives it its own device back.
TEST(Tick, InterruptFromIdleTakesTheDeviceBack)
{
	static struct clockevent_device local, global;
	local = model("local", 100, FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP);
	local.cpumask = cpumask_of_cpu(0);
	global = model("global", 50, FEAT_PERIODIC | FEAT_ONESHOT);
	global.cpumask = cpu_possible_mask;
	tick_init();
	host::set_ktime(1000000000);
	clockevents_config_and_register(&local, 1000000, 1, 0xffff);
	clockevents_config_and_register(&global, 1000000, 1, 0xffff);
	ASSERT_EQ(tick_switch_to_oneshot(tick_handle_periodic), 0);
	local.next_event = 1005000000;

	EXPECT_EQ(tick_broadcast_oneshot_control(1), 0);
	EXPECT_TRUE(clockevent_state_shutdown(&local));
	EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
	tick_irq_enter();
	EXPECT_TRUE(clockevent_state_oneshot(&local));
	// Not in the mask: nothing changes.
	tick_broadcast_oneshot_control(0);
	EXPECT_FALSE(cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
	clockevents_switch_state(&local, STATE_SHUTDOWN);
	tick_irq_enter();
	EXPECT_TRUE(clockevent_state_shutdown(&local));
}

// A tick device's module stays pinned while the device serves; a module on
// its way out cannot provide a new one.
TEST(Tick, TickDevicesPinTheirModules)
{
	static struct clockevent_device a, b;
	static char module_a, module_b; // module identities
	struct module *ma = reinterpret_cast<struct module *>(&module_a);
	struct module *mb = reinterpret_cast<struct module *>(&module_b);
	const unsigned int features = FEAT_PERIODIC | FEAT_ONESHOT | FEAT_C3STOP;
	host::reset_modules();
	a = model("a", 100, features);
	b = model("b", 50, features);
	a.cpumask = b.cpumask = cpumask_of_cpu(0);
	a.owner = ma;
	b.owner = mb;
	tick_init();
	host::set_ktime(1000000000);
	clockevents_config_and_register(&a, 1000000, 1, 0xffff);
	clockevents_config_and_register(&b, 1000000, 1, 0xffff);
	EXPECT_EQ(host::module_refs(ma), 1);
	EXPECT_EQ(host::module_refs(mb), 0);

	EXPECT_EQ(clockevents_unbind_device(&a, 0), 0);
	EXPECT_EQ(tick_get_device(0)->evtdev, &b);
	EXPECT_EQ(host::module_refs(ma), 0);
	EXPECT_EQ(host::module_refs(mb), 1);

	host::set_module_going(ma, true);
	clockevents_config_and_register(&a, 1000000, 1, 0xffff);
	EXPECT_EQ(tick_get_device(0)->evtdev, &b);
	EXPECT_EQ(host::module_refs(ma), 0);
	host::reset_modules();
}
