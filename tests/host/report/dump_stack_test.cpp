// Stack dumps: the identification lines, the printk processor lock around
// them, and the small oops flags.
#include <string>

#include <gtest/gtest.h>

#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/version.h>
#include "host_layer.h"
#include "report_services.h"

namespace {

class DumpStack : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::report::reset();
		host::printk_clear();
		arch_description[0] = '\0';
	}
	void TearDown() override { arch_description[0] = '\0'; }
	static std::string log() { return host::printk_log(); }
};

const std::string id_line_tail = std::string(" ") + KAVRO_RELEASE + " #1\n";

TEST_F(DumpStack, IdentificationLine)
{
	dump_stack_print_info(KERN_ERR);
	EXPECT_EQ(log(), KERN_ERR "CPU: 0 UID: 0 PID: 0 Comm: swapper/0 Not tainted" + id_line_tail);

	// Crash kernel, taint and machine name each add their part.
	host::printk_clear();
	host::report::set_cpu(2);
	host::report::set_kexec_loaded(true);
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	dump_stack_set_arch_desc("%s %s", "Vendor", "Board");
	show_regs_print_info(KERN_INFO);
	const std::string tainted = print_tainted();
	EXPECT_EQ(log(), KERN_INFO "CPU: 2 UID: 0 PID: 0 Comm: swapper/0 Kdump: loaded " + tainted + id_line_tail +
				 KERN_INFO + print_tainted_verbose() + "\n" KERN_INFO "Hardware name: Vendor Board\n");
}

TEST_F(DumpStack, MachineNameIsCutToFit)
{
	const std::string long_name(300, 'x');
	dump_stack_set_arch_desc("%s", long_name.c_str());
	EXPECT_EQ(std::string(arch_description), long_name.substr(0, sizeof(arch_description) - 1));
}

TEST_F(DumpStack, TakesAndReleasesThePrintkLock)
{
	dump_stack_lvl(KERN_WARNING);
	EXPECT_EQ(host::report::printk_lock_takes(), 1);
	EXPECT_EQ(host::report::printk_lock_owner(), -1);
	EXPECT_EQ(host::report::irq_saves(), 1);
	EXPECT_FALSE(host::report::irqs_disabled());
	const std::string text = log();
	EXPECT_EQ(text.find(KERN_WARNING "CPU: 0 UID: 0"), 0u);
	EXPECT_NE(text.find(KERN_WARNING "Call Trace:\n"), std::string::npos);

	// Nested inside a holder on the same processor: the holder keeps it.
	host::printk_clear();
	ASSERT_TRUE(__printk_cpu_sync_try_get());
	dump_stack();
	EXPECT_EQ(host::report::printk_lock_owner(), 0);
	__printk_cpu_sync_put();
	EXPECT_EQ(host::report::printk_lock_owner(), -1);
	EXPECT_EQ(log().find("CPU: 0 UID: 0"), 0u);

	// Interrupts that were off stay off.
	arch_local_irq_save();
	dump_stack();
	EXPECT_TRUE(host::report::irqs_disabled());
}

TEST_F(DumpStack, PanickingProcessorSkipsTheLock)
{
	host::report::set_panic_cpu(true);
	dump_stack();
	EXPECT_EQ(host::report::printk_lock_takes(), 0);
	EXPECT_EQ(host::report::irq_saves(), 0);
	EXPECT_NE(log().find("Call Trace:"), std::string::npos);
}

TEST(OopsFlags, BustSpinlocksCountsNesting)
{
	host::report::reset();
	oops_in_progress = 0;
	bust_spinlocks(1);
	bust_spinlocks(1);
	EXPECT_EQ(oops_in_progress, 2);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, 1);
	EXPECT_EQ(host::report::unblank_calls(), 1);
	EXPECT_EQ(host::report::klogd_wakeups(), 0);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, 0);
	EXPECT_EQ(host::report::unblank_calls(), 2);
	EXPECT_EQ(host::report::klogd_wakeups(), 1);
}

TEST(OopsFlags, DebugLocksTurnOffOnce)
{
	host::report::reset();
	debug_locks = 1;
	debug_locks_silent = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(host::report::verbose_calls(), 1);
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(host::report::verbose_calls(), 1);

	// Silenced: off all the same, but nothing to report.
	debug_locks = 1;
	debug_locks_silent = 1;
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(host::report::verbose_calls(), 1);
	debug_locks = 1;
	debug_locks_silent = 0;
}

} // namespace
