// The CPU hot-plug ladder: callbacks in order going up, in reverse going
// down, rollback on failure, and state registration.
#include <string>

#include <gtest/gtest.h>

#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/smpboot.h>
#include "bits_services.h"
#include "host_layer.h"

namespace {
std::string trace;

int startup_a(unsigned int cpu) { trace += "upA" + std::to_string(cpu) + ' '; return 0; }
int startup_b(unsigned int cpu) { trace += "upB" + std::to_string(cpu) + ' '; return 0; }
int startup_c(unsigned int cpu) { trace += "upC" + std::to_string(cpu) + ' '; return 0; }
int teardown_a(unsigned int cpu) { trace += "downA" + std::to_string(cpu) + ' '; return 0; }
int teardown_b(unsigned int cpu) { trace += "downB" + std::to_string(cpu) + ' '; return 0; }
int teardown_c(unsigned int cpu) { trace += "downC" + std::to_string(cpu) + ' '; return 0; }

class Hotplug : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::set_cpus(0xf, 0xf, 0xf);
		trace.clear();
	}
};

TEST_F(Hotplug, LadderRunsInOrderAndRollsBackOnFailure)
{
	int a = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:a", false, startup_a, teardown_a, false);
	int b = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:b", false, startup_b, teardown_b, false);
	int c = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:c", false, startup_c, teardown_c, false);
	ASSERT_GE(a, CPUHP_BP_PREPARE_DYN);
	EXPECT_EQ(b, a + 1);
	EXPECT_EQ(c, a + 2);

	ASSERT_EQ(cpuhp_get_state(2), CPUHP_OFFLINE);
	EXPECT_EQ(_cpu_up(2, 0, CPUHP_BP_PREPARE_DYN_END), 0);
	EXPECT_EQ(trace, "upA2 upB2 upC2 ");
	EXPECT_EQ(cpuhp_get_state(2), CPUHP_BP_PREPARE_DYN_END);
	// Already there: nothing runs.
	trace.clear();
	EXPECT_EQ(_cpu_up(2, 0, CPUHP_BP_PREPARE_DYN_END), 0);
	EXPECT_EQ(trace, "");
	EXPECT_EQ(_cpu_down(2, 0, CPUHP_OFFLINE), 0);
	EXPECT_EQ(trace, "downC2 downB2 downA2 ");
	EXPECT_EQ(cpuhp_get_state(2), CPUHP_OFFLINE);

	// The third state fails once: the two before it are undone in reverse.
	trace.clear();
	cpuhp_set_fail(2, c);
	EXPECT_EQ(_cpu_up(2, 0, CPUHP_BP_PREPARE_DYN_END), -EAGAIN);
	EXPECT_EQ(trace, "upA2 upB2 downB2 downA2 ");
	EXPECT_EQ(cpuhp_get_state(2), CPUHP_OFFLINE);
	// The fail mark is used up: the next attempt succeeds.
	trace.clear();
	EXPECT_EQ(_cpu_up(2, 0, CPUHP_BP_PREPARE_DYN_END), 0);
	EXPECT_EQ(trace, "upA2 upB2 upC2 ");
	EXPECT_EQ(_cpu_down(2, 0, CPUHP_OFFLINE), 0);

	__cpuhp_remove_state(static_cast<enum cpuhp_state>(c), false);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(b), false);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(a), false);
}

TEST_F(Hotplug, UpAndDownRefusals)
{
	host::set_cpus(0xf, 0x7, 0xf);
	EXPECT_EQ(_cpu_up(3, 0, CPUHP_BP_PREPARE_DYN_END), -EINVAL); // not present
	EXPECT_EQ(cpu_up(7, CPUHP_ONLINE), -EINVAL);
	host::set_cpus(0xf, 0xf, 0x1);
	EXPECT_EQ(_cpu_down(1, 0, CPUHP_OFFLINE), -EBUSY); // the last online CPU
}

TEST_F(Hotplug, DynamicSlotsAreHandedOutInOrderAndReused)
{
	int s[3];
	for (int i = 0; i < 3; i++)
		s[i] = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, startup_a, nullptr, false);
	EXPECT_EQ(s[1], s[0] + 1);
	EXPECT_EQ(s[2], s[0] + 2);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(s[1]), false);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:again", false, startup_a, nullptr, false), s[1]);
	// A fixed state that is taken already is refused.
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_WORKQUEUE_ONLINE, "test:fixed", false, startup_a, nullptr, false),
		  -EBUSY);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_OFFLINE, "test:bad", false, startup_a, nullptr, false), -EINVAL);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, nullptr, false, startup_a, nullptr, false), -EINVAL);
	for (int i = 0; i < 3; i++)
		__cpuhp_remove_state(static_cast<enum cpuhp_state>(s[i]), false);
	// Every slot is free again, the first one included.
	int first = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:first", false, startup_a, nullptr, false);
	EXPECT_EQ(first, s[0]);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(first), false);
}

TEST_F(Hotplug, DynamicRangeRunsOut)
{
	int taken[64], n = 0, ret;
	const int warns = host::warn_count();
	while ((ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:fill", false, startup_a, nullptr, false)) > 0)
		taken[n++] = ret;
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ(host::warn_count() - warns, 1);
	EXPECT_LE(n, 21);
	for (int i = 0; i < n; i++)
		__cpuhp_remove_state(static_cast<enum cpuhp_state>(taken[i]), false);
}

TEST_F(Hotplug, InvokedSetupRollsBackOnFailure)
{
	static int calls;
	calls = 0;
	// The boot CPU stands online: an invoked online state runs at once.
	int s = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:inv", true, startup_b, teardown_b, false);
	ASSERT_GT(s, 0);
	EXPECT_EQ(trace, "upB0 ");
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(s), true);
	EXPECT_EQ(trace, "upB0 downB0 ");
	trace.clear();
	int r = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:fail", true,
				    [](unsigned int) { return ++calls == 1 ? -EIO : 0; }, teardown_b, false);
	EXPECT_EQ(r, -EIO);
	// The slot is free again.
	int again = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:free", false, startup_a, nullptr, false);
	EXPECT_EQ(again, s);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(again), false);
}

struct instance {
	struct hlist_node node;
	int id;
	bool fail;
};
std::string inst_trace;
int inst_up(unsigned int cpu, struct hlist_node *node)
{
	auto *in = reinterpret_cast<instance *>(node);
	if (in->fail)
		return -ENOMEM;
	inst_trace += "up" + std::to_string(in->id) + ' ';
	return 0;
}
int inst_down(unsigned int cpu, struct hlist_node *node)
{
	inst_trace += "down" + std::to_string(reinterpret_cast<instance *>(node)->id) + ' ';
	return 0;
}

TEST_F(Hotplug, MultiInstanceFailureUndoesEarlierInstancesOnly)
{
	int s = cpuhp_setup_state_multi(CPUHP_BP_PREPARE_DYN, "test:multi", inst_up, inst_down);
	ASSERT_GT(s, 0);
	instance i1 = {{}, 1, false}, i2 = {{}, 2, true}, i3 = {{}, 3, false};
	// Newest first on the list: 3, 2, 1.
	EXPECT_EQ(__cpuhp_state_add_instance(static_cast<enum cpuhp_state>(s), &i1.node, false), 0);
	EXPECT_EQ(__cpuhp_state_add_instance(static_cast<enum cpuhp_state>(s), &i2.node, false), 0);
	EXPECT_EQ(__cpuhp_state_add_instance(static_cast<enum cpuhp_state>(s), &i3.node, false), 0);
	inst_trace.clear();
	EXPECT_EQ(_cpu_up(2, 0, CPUHP_BP_PREPARE_DYN_END), -ENOMEM);
	EXPECT_EQ(inst_trace, "up3 down3 ");
	EXPECT_EQ(cpuhp_get_state(2), CPUHP_OFFLINE);
	// Not a multi-instance state.
	int plain = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:plain", false, startup_a, nullptr, false);
	EXPECT_EQ(__cpuhp_state_add_instance(static_cast<enum cpuhp_state>(plain), &i1.node, false), -EINVAL);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(plain), false);
	for (instance *i : {&i1, &i2, &i3})
		__cpuhp_state_remove_instance(static_cast<enum cpuhp_state>(s), &i->node, false);
	__cpuhp_remove_state(static_cast<enum cpuhp_state>(s), false);
}

} // namespace
