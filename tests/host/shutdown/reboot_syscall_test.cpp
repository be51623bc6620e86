#include <gtest/gtest.h>
#include <string.h>

#include <kavro/errno.h>
#include <kavro/panic.h>
#include <kavro/reboot.h>
#include "hashq_services.h"
#include "shutdown_services.h"

namespace {
bool may_boot = true;
} // namespace

// capable(): only the boot capability, and only while the test allows it.
extern "C" bool __wrap__Z7capablei(int cap) { return cap == 22 && may_boot; }

namespace {

class RebootSyscallTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		may_boot = true;
		C_A_D = 1;
		host::shutdown::reset();
	}
};

TEST_F(RebootSyscallTest, MagicWordsAreCheckedBeforeTheCommand)
{
	struct {
		unsigned int magic1, magic2;
		long want;
	} cases[] = {
		{0xfee1dead, 0x28121969, 0},	   {0xfee1dead, 0x05121996, 0},
		{0xfee1dead, 0x16041998, 0},	   {0xfee1dead, 0x20112000, 0},
		{0xfee1dead, 0x28121968, -EINVAL}, {0xfee1dead, 0, -EINVAL},
		{0xfee1deae, 0x28121969, -EINVAL}, {0x28121969, 0xfee1dead, -EINVAL},
		{0, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		C_A_D = 1;
		EXPECT_EQ(__do_sys_reboot(static_cast<int>(c.magic1), static_cast<int>(c.magic2), LINUX_REBOOT_CMD_CAD_OFF,
					  nullptr),
			  c.want)
			<< std::hex << c.magic1 << " " << c.magic2;
		EXPECT_EQ(C_A_D, c.want ? 1 : 0);
	}
}

TEST_F(RebootSyscallTest, CapabilityComesFirst)
{
	may_boot = false;
	EXPECT_EQ(__do_sys_reboot(static_cast<int>(0xfee1dead), 0x28121969, LINUX_REBOOT_CMD_CAD_OFF, nullptr), -EPERM);
	EXPECT_EQ(__do_sys_reboot(0, 0, LINUX_REBOOT_CMD_CAD_OFF, nullptr), -EPERM);
	EXPECT_EQ(C_A_D, 1);
}

TEST_F(RebootSyscallTest, UnknownCommandIsInvalid)
{
	EXPECT_EQ(__do_sys_reboot(static_cast<int>(0xfee1dead), 0x28121969, 0x12345678, nullptr), -EINVAL);
	EXPECT_EQ(__do_sys_reboot(static_cast<int>(0xfee1dead), 0x28121969, LINUX_REBOOT_CMD_CAD_ON, nullptr), 0);
	EXPECT_EQ(C_A_D, 1);
	EXPECT_EQ(host::shutdown::machine_restarts() + host::shutdown::machine_halts(), 0);
}

TEST_F(RebootSyscallTest, RebootOptionSplitsPanicModeAndProcessor)
{
	char opt[] = "panic_warm,s1";
	reboot_mode = REBOOT_COLD;
	reboot_setup(opt);
	EXPECT_EQ(panic_reboot_mode, REBOOT_WARM);
	EXPECT_EQ(reboot_mode, REBOOT_COLD);
	EXPECT_EQ(reboot_cpu, 1);
	EXPECT_EQ(reboot_default, 0);

	char methods[] = "t,f,smp9,soft";
	reboot_setup(methods);
	EXPECT_EQ(reboot_type, BOOT_TRIPLE);
	EXPECT_EQ(reboot_force, 1);
	EXPECT_EQ(reboot_cpu, 1); // 9 is beyond the possible processors
	EXPECT_EQ(reboot_mode, REBOOT_SOFT);
	panic_reboot_mode = REBOOT_UNDEFINED;
	reboot_mode = REBOOT_COLD;
	reboot_type = BOOT_ACPI;
	reboot_force = 0;
	reboot_cpu = 0;
}

} // namespace

// A hardware-protection shutdown with no time limit orders the power-off
// and arms no forced one; only the first request acts.
TEST_F(RebootSyscallTest, ProtectionShutdownWithoutTimeLimitArmsNoForcedPowerOff)
{
	const long before = host::pending_work();
	__hw_protection_shutdown("too hot", 0, true);
	EXPECT_EQ(host::pending_work(), before + 1) << "the orderly power-off alone";
	__hw_protection_shutdown("still too hot", 5000, true);
	EXPECT_EQ(host::pending_work(), before + 1);
}
