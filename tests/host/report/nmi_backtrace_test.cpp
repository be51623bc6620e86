// NMI backtraces: who reports at once, who is sent an NMI, idle
// processors, processors that never answer, and overlapping requests.
#include <string>

#include <gtest/gtest.h>

#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <x86/ptrace.h>
#include "host_layer.h"
#include "report_services.h"

namespace {

unsigned long raised_mask;
int raise_calls;
struct pt_regs *nmi_regs;
bool answer = true;
bool nest_request;

// The x86 side of a request: every pending processor takes its NMI.
void raise(struct cpumask *mask)
{
	raise_calls++;
	raised_mask = mask->bits[0];
	if (nest_request) {
		struct cpumask again = {{0xf}};
		nmi_trigger_cpumask_backtrace(&again, -1, raise);
	}
	if (!answer)
		return;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (raised_mask & (1UL << cpu))
			host::report::run_nmi_on(cpu, nmi_regs);
}

class NmiBacktrace : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::report::reset();
		host::printk_clear();
		raised_mask = 0;
		raise_calls = 0;
		nmi_regs = nullptr;
		answer = true;
		nest_request = false;
		backtrace_idle = false;
	}
	static std::string log() { return host::printk_log(); }
};

TEST_F(NmiBacktrace, OnlyTheCallerReportsWithoutAnNmi)
{
	struct cpumask mask = {{1UL << 1}};
	host::report::set_cpu(1);
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_EQ(raise_calls, 0);
	const std::string text = log();
	EXPECT_EQ(text.find(KERN_WARNING "NMI backtrace for cpu 1\n"), 0u) << text;
	EXPECT_NE(text.find("Call Trace:"), std::string::npos);
	EXPECT_EQ(text.find("Sending NMI"), std::string::npos);
	EXPECT_EQ(host::report::udelay_calls(), 0);
	EXPECT_EQ(host::report::flush_calls(), 1);
	EXPECT_EQ(host::report::printk_lock_owner(), -1);
	// Nothing is pending any more.
	EXPECT_FALSE(nmi_cpu_backtrace(nullptr));
}

TEST_F(NmiBacktrace, OthersAreSentAnNmi)
{
	struct cpumask mask = {{0x7}};
	nmi_trigger_cpumask_backtrace(&mask, 2, raise);
	EXPECT_EQ(raise_calls, 1);
	EXPECT_EQ(raised_mask, 0x2UL); // cpu 0 reported first, cpu 2 excluded
	const std::string text = log();
	const size_t self = text.find("NMI backtrace for cpu 0\n");
	const size_t sending = text.find(KERN_INFO "Sending NMI from CPU 0 to CPUs ");
	const size_t other = text.find("NMI backtrace for cpu 1\n");
	ASSERT_NE(self, std::string::npos) << text;
	ASSERT_NE(sending, std::string::npos) << text;
	ASSERT_NE(other, std::string::npos) << text;
	EXPECT_LT(self, sending);
	EXPECT_LT(sending, other);
	EXPECT_EQ(text.find("NMI backtrace for cpu 2"), std::string::npos);
	EXPECT_EQ(host::report::udelay_calls(), 0);
}

TEST_F(NmiBacktrace, IdleProcessorsAreSkippedUnlessAsked)
{
	struct pt_regs regs = {};
	regs.ip = 0x1234;
	nmi_regs = &regs;
	host::report::set_idle_range(0x1000, 0x2000);
	struct cpumask mask = {{0x8}};

	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_NE(log().find(KERN_WARNING "NMI backtrace for cpu 3 skipped: idling at "), std::string::npos);
	EXPECT_EQ(log().find("EIP:"), std::string::npos);

	host::printk_clear();
	backtrace_idle = true;
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_NE(log().find(KERN_WARNING "NMI backtrace for cpu 3\n"), std::string::npos);
	EXPECT_NE(log().find("EIP:"), std::string::npos); // the register dump
}

TEST_F(NmiBacktrace, SilentProcessorsAreLeftOutAfterTenSeconds)
{
	answer = false;
	struct cpumask mask = {{0x6}};
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_EQ(host::report::udelay_calls(), 10000);
	EXPECT_EQ(host::report::flush_calls(), 1);

	// The request is over: the next one runs, and the stale bits are gone.
	answer = true;
	raise_calls = 0;
	mask = {{0x4}};
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_EQ(raise_calls, 1);
	EXPECT_EQ(raised_mask, 0x4UL);
}

TEST_F(NmiBacktrace, SecondRequestWhileOneRunsIsIgnored)
{
	nest_request = true;
	struct cpumask mask = {{0x2}};
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_EQ(raise_calls, 1);
	const std::string text = log();
	EXPECT_EQ(text.find("Sending NMI"), text.rfind("Sending NMI"));
	EXPECT_EQ(text.find("NMI backtrace for cpu 0"), std::string::npos);
}

} // namespace
