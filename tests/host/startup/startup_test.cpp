// Start-up services seen from the host: the system's names and the
// "hostname" word, the taint and SysRq sysctl handlers, the restart-method
// choice from the firmware's machine names, and the reboot call from a
// child process-id name space.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/panic.h>
#include <kavro/pid_namespace.h>
#include <kavro/reboot.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include <x86/legacy_standins.h>
#include <x86/reboot.h>
#include "host_layer.h"
#include "report_services.h"

namespace {
bool may_admin;
bool may_boot;
// Set: the caller is taken to be in a child name space, which answers the
// reboot command with this result.
bool in_child_ns;
int child_ns_result;
int child_ns_cmd;
// The firmware's answers: an EFI reset is required; EFI runtime services work.
bool efi_reset_required;
bool efi_runtime;
} // namespace

extern "C" bool __wrap__Z19efi_reboot_requiredv() { return efi_reset_required; }
extern "C" bool __wrap__Z11efi_enabledi(int flag) { return flag == EFI_FLAG_RUNTIME && efi_runtime; }

extern "C" bool __wrap__Z7capablei(int cap) { return (cap == 21 && may_admin) || (cap == 22 && may_boot); }

extern "C" int __real__Z13reboot_pid_nsP13pid_namespacei(struct pid_namespace *ns, int cmd);
extern "C" int __wrap__Z13reboot_pid_nsP13pid_namespacei(struct pid_namespace *ns, int cmd)
{
	if (!in_child_ns)
		return __real__Z13reboot_pid_nsP13pid_namespacei(ns, cmd);
	child_ns_cmd = cmd;
	return child_ns_result;
}

namespace {

struct result {
	int ret;
	size_t len;
};

result write(const struct ctl_table *t, const std::string &text, loff_t pos = 0)
{
	std::string buf = text;
	size_t len = buf.size();
	const int ret = t->proc_handler(t, 1, buf.data(), &len, &pos);
	return {ret, len};
}

std::string read(const struct ctl_table *t)
{
	char buf[64] = {};
	size_t len = sizeof(buf);
	loff_t pos = 0;
	EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

// ---- The system's names ----

const struct obs_kernel_param *setup_entry(const char *name)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, name))
			return p;
	return nullptr;
}

TEST(Utsname, InitialNamesAndTheHostnameWord)
{
	struct new_utsname *u = init_utsname();
	EXPECT_STREQ(u->sysname, "Kavro");
	EXPECT_STREQ(u->release, KAVRO_RELEASE);
	EXPECT_EQ(std::string(u->version).rfind("#1 ", 0), 0u);
	EXPECT_STREQ(u->machine, "i386");
	EXPECT_STREQ(u->domainname, "(none)");
	// The name record leads the name space: crash-dump readers rely on it.
	EXPECT_EQ(static_cast<void *>(&init_uts_ns), static_cast<void *>(&init_uts_ns.name));

	const obs_kernel_param *p = setup_entry("hostname");
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(p->early);

	const std::string names[] = {"", "box", std::string(64, 'a'), std::string(65, 'b'), std::string(70, 'c')};
	for (const std::string &name : names) {
		host::printk_clear();
		std::string arg = name;
		EXPECT_EQ(p->setup_func(arg.data()), 0);
		EXPECT_EQ(std::string(u->nodename), name.substr(0, 64)) << name.size();
		const bool warned = strstr(host::printk_log(),
					   "hostname parameter exceeds 64 characters and will be truncated") != nullptr;
		EXPECT_EQ(warned, name.size() > 64) << name.size();
	}
	// A bare word names nothing: malformed, and the name stays.
	EXPECT_EQ(p->setup_func(nullptr), -EINVAL);
	EXPECT_EQ(strlen(u->nodename), 64u);
	strcpy(u->nodename, "(none)");
}

// ---- Sysctl handlers ----

class Handlers : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::report::reset();
		sysctl_writes_strict = SYSCTL_WRITES_STRICT;
		may_admin = true;
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
	}
	void TearDown() override
	{
		may_admin = false;
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
		sysrq_toggle_support(1);
	}
	const struct ctl_table tainted = {"tainted", nullptr, sizeof(long), 0644, proc_taint, nullptr, nullptr, nullptr};
	int sysrq_data = 0;
	const struct ctl_table sysrq = {"sysrq", &sysrq_data, sizeof(int), 0644, sysrq_sysctl_handler, nullptr,
					nullptr, nullptr};
};

TEST_F(Handlers, TaintWritesOnlyAddDefinedFlags)
{
	// Bits 0 and 19 and above are not flags; W (9) and U (6) are.
	const unsigned long value = 1UL | (1UL << TAINT_WARN) | (1UL << TAINT_USER) | (1UL << 19) | (1UL << 30);
	const result r = write(&tainted, std::to_string(value));
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, std::to_string(value).size());
	EXPECT_EQ(get_taint(), (1UL << TAINT_WARN) | (1UL << TAINT_USER));
	EXPECT_EQ(read(&tainted), std::to_string(get_taint()) + "\n");

	// 0 clears nothing; a later write adds to what is there.
	EXPECT_EQ(write(&tainted, "0").ret, 0);
	EXPECT_EQ(write(&tainted, "0x4").ret, 0);
	EXPECT_EQ(get_taint(), (1UL << TAINT_WARN) | (1UL << TAINT_USER) | (1UL << TAINT_CPU_OUT_OF_SPEC));
}

TEST_F(Handlers, TaintRefusals)
{
	struct {
		bool admin;
		bool nousertaint;
		const char *text;
		int want;
	} cases[] = {
		{false, false, "64", -EPERM},	   // no administrator capability
		{true, true, "512", -EINVAL},	   // W is watched, user taint refused
		{true, false, "5x", -EINVAL},	   // not a number
		{true, false, "-64", -EINVAL},	   // negative
	};
	for (const auto &c : cases) {
		host::report::reset();
		may_admin = c.admin;
		panic_on_taint = 1UL << TAINT_WARN;
		panic_on_taint_nousertaint = c.nousertaint;
		EXPECT_EQ(write(&tainted, c.text).ret, c.want) << c.text;
		EXPECT_EQ(get_taint(), 0UL) << c.text;
	}
	// Reading needs no capability.
	may_admin = false;
	EXPECT_EQ(read(&tainted), "0\n");
	// In no-user-taint mode, flags that are not watched are still added.
	may_admin = true;
	panic_on_taint_nousertaint = true;
	EXPECT_EQ(write(&tainted, "64").ret, 0);
	EXPECT_EQ(get_taint(), 1UL << TAINT_USER);
}

TEST_F(Handlers, SysrqMaskGoesToTheSwitch)
{
	EXPECT_EQ(read(&sysrq), "1\n");
	EXPECT_EQ(write(&sysrq, "0x10\n").ret, 0);
	EXPECT_EQ(sysrq_mask(), 16);
	EXPECT_EQ(read(&sysrq), "16\n");
	EXPECT_EQ(write(&sysrq, "on").ret, -EINVAL);
	EXPECT_EQ(sysrq_mask(), 16);
	// A write the strict rule ignores leaves the mask alone.
	EXPECT_EQ(write(&sysrq, "0", 3).ret, 0);
	EXPECT_EQ(sysrq_mask(), 16);
	EXPECT_EQ(write(&sysrq, "0").ret, 0);
	EXPECT_EQ(sysrq_mask(), 0);
	// The handler works on its own copy, never on the entry's variable.
	EXPECT_EQ(sysrq_data, 0);
}

// ---- Restart-method quirks ----

class RebootQuirks : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(dmi_ident, 0, sizeof(dmi_ident));
		reboot_type = BOOT_ACPI;
		reboot_default = 1;
		efi_reset_required = efi_runtime = false;
		host::printk_clear();
	}
	void TearDown() override
	{
		memset(dmi_ident, 0, sizeof(dmi_ident));
		reboot_type = BOOT_ACPI;
		reboot_default = 1;
		efi_reset_required = efi_runtime = false;
	}
};

TEST_F(RebootQuirks, MachineNamesChooseTheMethod)
{
	struct {
		const char *vendor, *product;
		enum reboot_type want;
		const char *message;
	} cases[] = {
		{"Dell Inc.", "OptiPlex 745", BOOT_BIOS,
		 "reboot: Dell OptiPlex 745 series board detected. Selecting BIOS-method for reboots.\n"},
		{"Apple Inc.", "MacBookPro5,5", BOOT_CF9_SAFE,
		 "reboot: Apple MacBookPro5 series board detected. Selecting PCI-method for reboots.\n"},
		// The machine's names need only contain the row's texts.
		{"Apple Inc.", "MacBook5,1", BOOT_CF9_SAFE, "Apple MacBook5 series"},
		{"Dell Inc.", "OptiPlex 755", BOOT_ACPI, nullptr},
		{"Apple Computer", "MacBook5,1", BOOT_ACPI, nullptr},
		{nullptr, "OptiPlex 745", BOOT_ACPI, nullptr},
	};
	for (const auto &c : cases) {
		SetUp();
		dmi_ident[DMI_SYS_VENDOR] = c.vendor;
		dmi_ident[DMI_PRODUCT_NAME] = c.product;
		EXPECT_EQ(reboot_init(), 0);
		EXPECT_EQ(reboot_type, c.want) << c.product;
		if (c.message)
			EXPECT_NE(strstr(host::printk_log(), c.message), nullptr) << host::printk_log();
		else
			EXPECT_STREQ(host::printk_log(), "") << c.product;
	}
}

TEST_F(RebootQuirks, RebootWordWinsAndTheChosenMethodIsNotAnnouncedAgain)
{
	dmi_ident[DMI_SYS_VENDOR] = "Dell Inc.";
	dmi_ident[DMI_PRODUCT_NAME] = "OptiPlex 745";
	reboot_default = 0;
	reboot_type = BOOT_KBD;
	EXPECT_EQ(reboot_init(), 0);
	EXPECT_EQ(reboot_type, BOOT_KBD);

	reboot_default = 1;
	reboot_type = BOOT_BIOS;
	EXPECT_EQ(reboot_init(), 0);
	EXPECT_EQ(reboot_type, BOOT_BIOS);
	EXPECT_STREQ(host::printk_log(), "");

	// The first matching row decides and stops the walk.
	dmi_ident[DMI_SYS_VENDOR] = "Apple Inc.";
	dmi_ident[DMI_PRODUCT_NAME] = "MacBookPro5 MacBook5";
	EXPECT_EQ(dmi_check_system(reboot_dmi_table), 1);
	EXPECT_NE(strstr(host::printk_log(), "Apple MacBook5 series"), nullptr);
	EXPECT_EQ(strstr(host::printk_log(), "Apple MacBookPro5 series"), nullptr);
}

TEST_F(RebootQuirks, FirmwareThatRequiresAnEfiResetGetsIt)
{
	struct {
		const char *product;
		bool required, runtime;
		int reboot_default;
		enum reboot_type want;
	} cases[] = {
		{nullptr, true, true, 1, BOOT_EFI},
		{nullptr, true, false, 1, BOOT_ACPI},	      // runtime services unusable
		{nullptr, false, true, 1, BOOT_ACPI},	      // the firmware does not ask for it
		{nullptr, true, true, 0, BOOT_ACPI},	      // "reboot=" chose
		{"OptiPlex 745", true, true, 1, BOOT_BIOS},  // a listed machine keeps its method
	};
	for (const auto &c : cases) {
		SetUp();
		dmi_ident[DMI_SYS_VENDOR] = "Dell Inc.";
		dmi_ident[DMI_PRODUCT_NAME] = c.product;
		efi_reset_required = c.required;
		efi_runtime = c.runtime;
		reboot_default = c.reboot_default;
		EXPECT_EQ(reboot_init(), 0);
		EXPECT_EQ(reboot_type, c.want) << c.required << c.runtime << c.reboot_default;
	}
}

// ---- The reboot call from a child process-id name space ----

class RebootNamespace : public ::testing::Test {
protected:
	void SetUp() override
	{
		may_boot = true;
		in_child_ns = false;
		child_ns_cmd = 0;
		C_A_D = 1;
	}
	void TearDown() override
	{
		may_boot = false;
		in_child_ns = false;
		C_A_D = 1;
	}
};

TEST_F(RebootNamespace, ChildNamespaceAnswersInsteadOfTheMachine)
{
	const int magic1 = static_cast<int>(LINUX_REBOOT_MAGIC1), magic2 = static_cast<int>(LINUX_REBOOT_MAGIC2);

	// The initial name space: the command is the machine's.
	EXPECT_EQ(task_active_pid_ns(nullptr), &init_pid_ns);
	EXPECT_EQ(__do_sys_reboot(magic1, magic2, LINUX_REBOOT_CMD_CAD_OFF, nullptr), 0);
	EXPECT_EQ(C_A_D, 0);

	// A child name space's refusal is the call's result, and the machine's
	// switch is untouched.
	in_child_ns = true;
	child_ns_result = -EINVAL;
	EXPECT_EQ(__do_sys_reboot(magic1, magic2, LINUX_REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	EXPECT_EQ(child_ns_cmd, static_cast<int>(LINUX_REBOOT_CMD_CAD_ON));
	EXPECT_EQ(C_A_D, 0);

	// Capability and magic words are checked before the name space.
	child_ns_cmd = 0;
	EXPECT_EQ(__do_sys_reboot(magic1, 0, LINUX_REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	may_boot = false;
	EXPECT_EQ(__do_sys_reboot(magic1, magic2, LINUX_REBOOT_CMD_CAD_ON, nullptr), -EPERM);
	EXPECT_EQ(child_ns_cmd, 0);
}

} // namespace
