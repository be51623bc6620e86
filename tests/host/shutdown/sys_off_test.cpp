#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include <kavro/errno.h>
#include <kavro/string.h>
#include <kavro/reboot.h>
#include <kavro/system_state.h>
#include "host_layer.h"
#include "shutdown_services.h"

namespace {

std::vector<int> calls;

int record(struct sys_off_data *data)
{
	calls.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data->cb_data)));
	return NOTIFY_DONE;
}

void *tag(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

class SysOffTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		calls.clear();
		host::shutdown::reset();
	}
	void TearDown() override
	{
		for (struct sys_off_record *h : handlers)
			unregister_sys_off_handler(h);
		host::rcu_grace_period();
	}
	struct sys_off_record *reg(enum sys_off_mode mode, int prio, int n)
	{
		struct sys_off_record *h = register_sys_off_handler(mode, prio, record, tag(n));
		if (!IS_ERR(h))
			handlers.push_back(h);
		return h;
	}
	std::vector<struct sys_off_record *> handlers;
};

TEST_F(SysOffTest, UniquePrioritiesButSharedDefault)
{
	EXPECT_FALSE(IS_ERR(reg(SYS_OFF_MODE_POWER_OFF, 10, 1)));
	EXPECT_EQ(PTR_ERR(reg(SYS_OFF_MODE_POWER_OFF, 10, 2)), -EBUSY);
	EXPECT_FALSE(IS_ERR(reg(SYS_OFF_MODE_POWER_OFF, 0, 3)));
	EXPECT_FALSE(IS_ERR(reg(SYS_OFF_MODE_POWER_OFF, 0, 4)));
	EXPECT_FALSE(IS_ERR(reg(SYS_OFF_MODE_POWER_OFF, 20, 5)));
	do_kernel_power_off();
	EXPECT_EQ(calls, (std::vector<int>{5, 1, 3, 4}));
}

TEST_F(SysOffTest, BadModeIsRefusedWithoutLeaking)
{
	const long live = host::live_allocations();
	EXPECT_EQ(PTR_ERR(register_sys_off_handler(static_cast<enum sys_off_mode>(7), 0, record, nullptr)), -EINVAL);
	EXPECT_EQ(host::live_allocations(), live);
	host::fail_nth_alloc(1);
	EXPECT_EQ(PTR_ERR(register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, record, nullptr)), -ENOMEM);
	host::fail_nth_alloc(0);
}

TEST_F(SysOffTest, PowerOffNeedsAHandlerOrTheLegacyHook)
{
	EXPECT_FALSE(kernel_can_power_off());
	struct sys_off_record *h = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 0, record, tag(1));
	EXPECT_TRUE(kernel_can_power_off());
	unregister_sys_off_handler(h);
	EXPECT_FALSE(kernel_can_power_off());
	// The prepare list alone does not power anything off.
	reg(SYS_OFF_MODE_POWER_OFF_PREPARE, 0, 2);
	EXPECT_FALSE(kernel_can_power_off());
}

void legacy_off() { calls.push_back(99); }

TEST_F(SysOffTest, LegacyHookRunsThroughATemporaryHandler)
{
	pm_power_off = legacy_off;
	EXPECT_TRUE(kernel_can_power_off());
	reg(SYS_OFF_MODE_POWER_OFF, 5, 1);
	do_kernel_power_off();
	pm_power_off = nullptr;
	EXPECT_EQ(calls, (std::vector<int>{1, 99}));
	// The temporary handler is gone again.
	calls.clear();
	do_kernel_power_off();
	EXPECT_EQ(calls, (std::vector<int>{1}));
}

void platform_a() { calls.push_back(100); }
void platform_b() { calls.push_back(200); }

TEST_F(SysOffTest, PlatformSlotHoldsOneFunction)
{
	ASSERT_EQ(register_platform_power_off(platform_a), 0);
	EXPECT_EQ(register_platform_power_off(platform_b), -EBUSY);
	reg(SYS_OFF_MODE_POWER_OFF, 0, 1);
	do_kernel_power_off();
	EXPECT_EQ(calls, (std::vector<int>{1, 100})); // the platform slot runs last
	unregister_platform_power_off(platform_b); // not the installed one
	EXPECT_EQ(register_platform_power_off(platform_b), -EBUSY);
	unregister_platform_power_off(platform_a);
	ASSERT_EQ(register_platform_power_off(platform_b), 0);
	unregister_platform_power_off(platform_b);
}

TEST_F(SysOffTest, RacingPlatformClaimsHaveOneWinner)
{
	for (int round = 0; round < 20; round++) {
		std::atomic<int> go{0}, won{0}, busy{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < 4; t++)
			threads.emplace_back([&] {
				go++;
				while (go < 4)
					;
				const int ret = register_platform_power_off(platform_a);
				(ret == 0 ? won : busy)++;
			});
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(won, 1);
		EXPECT_EQ(busy, 3);
		unregister_platform_power_off(platform_a);
	}
}

TEST_F(SysOffTest, RestartPreparationTellsTheRebootNotifiers)
{
	static std::vector<std::pair<unsigned long, void *>> events;
	events.clear();
	struct notifier_entry nb = {[](struct notifier_entry *, unsigned long ev, void *data) {
					    events.push_back({ev, data});
					    return NOTIFY_DONE;
				    },
				    nullptr, 0};
	ASSERT_EQ(register_reboot_notifier(&nb), 0);
	char cmd[] = "bootloader";
	kernel_restart_prepare(cmd);
	EXPECT_EQ(events, (std::vector<std::pair<unsigned long, void *>>{{SYS_RESTART, cmd}}));
	EXPECT_EQ(system_state, SYSTEM_RESTART);
	EXPECT_EQ(unregister_reboot_notifier(&nb), 0);
	system_state = SYSTEM_BOOTING;
}

} // namespace
