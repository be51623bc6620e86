// Choosing the hypervisor among the descriptors, the Hyper-V detection
// checks, its nested MSR redirection and TSC frequency, and the VMware call
// mode.
#include <string>
#include <gtest/gtest.h>

#include <kavro/string.h>
#include <x86/hypervisor.h>
#include <x86/mshyperv.h>
#include <x86/vmware.h>

#include "host_layer.h"

namespace {

u32 pri_zero() { return 0; }
u32 pri_one() { return 1; }
u32 pri_high() { return 0x40000000; }
int calls;
u32 pri_counted()
{
	calls++;
	return 5;
}

hypervisor_descriptor desc(const char *name, u32 (*detect)(), bool ignore_nopv = false)
{
	hypervisor_descriptor d = {};
	d.name = name;
	d.detect = detect;
	d.ignore_nopv = ignore_nopv;
	return d;
}

TEST(HypervisorChoice, HighestPriorityWinsAndEqualsKeepTheFirst)
{
	struct {
		u32 (*a)();
		u32 (*b)();
		u32 (*c)();
		int chosen; // index, or -1
	} cases[] = {
		{pri_zero, pri_zero, pri_zero, -1},
		{pri_zero, pri_one, pri_zero, 1},
		{pri_one, pri_high, pri_one, 1},
		{pri_high, pri_high, pri_one, 0},
		{pri_one, pri_zero, pri_one, 0},
		{pri_zero, pri_one, pri_high, 2},
	};
	for (auto &c : cases) {
		hypervisor_descriptor d[3] = {desc("a", c.a), desc("b", c.b), desc("c", c.c)};
		const hypervisor_descriptor *table[3] = {&d[0], &d[1], &d[2]};
		const hypervisor_descriptor *h = detect_hypervisor_vendor(table, 3, false);
		if (c.chosen < 0)
			EXPECT_EQ(h, nullptr);
		else
			EXPECT_EQ(h, &d[c.chosen]) << "expected " << c.chosen;
	}
}

TEST(HypervisorChoice, NopvTriesOnlyTheDescriptorsThatIgnoreIt)
{
	calls = 0;
	hypervisor_descriptor xen = desc("Xen HVM", pri_one, true);
	hypervisor_descriptor other = desc("other", pri_counted);
	const hypervisor_descriptor *table[2] = {&xen, &other};
	EXPECT_EQ(detect_hypervisor_vendor(table, 2, true), &xen);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(detect_hypervisor_vendor(table, 2, false), &other);
	EXPECT_EQ(calls, 1);
}

u32 reg(const char *four)
{
	u32 v;
	memcpy(&v, four, 4);
	return v;
}

TEST(HyperV, DetectionNeedsTheSignatureTheLeavesAndBothMsrs)
{
	const u32 b = reg("Micr"), c = reg("osof"), d = reg("t Hv");
	const u32 both = HV_MSR_HYPERCALL_AVAILABLE | HV_MSR_VP_INDEX_AVAILABLE;
	EXPECT_EQ(ms_hyperv_check_leaves(0x40000005, b, c, d, both), 0x40000000u);
	EXPECT_EQ(ms_hyperv_check_leaves(0x4000ffff, b, c, d, both), 0x40000000u);
	EXPECT_EQ(ms_hyperv_check_leaves(0x40000004, b, c, d, both), 0u);
	EXPECT_EQ(ms_hyperv_check_leaves(0x40010000, b, c, d, both), 0u);
	EXPECT_EQ(ms_hyperv_check_leaves(0x40000005, b, c, reg("t Hx"), both), 0u);
	// A missing MSR is named before detection gives up.
	host::printk_clear();
	EXPECT_EQ(ms_hyperv_check_leaves(0x40000005, b, c, d, HV_MSR_VP_INDEX_AVAILABLE), 0u);
	EXPECT_NE(std::string(host::printk_log()).find("x86/hyperv: HYPERCALL MSR not available.\n"), std::string::npos);
	host::printk_clear();
	EXPECT_EQ(ms_hyperv_check_leaves(0x40000005, b, c, d, HV_MSR_HYPERCALL_AVAILABLE), 0u);
	EXPECT_NE(std::string(host::printk_log()).find("x86/hyperv: VP_INDEX MSR not available.\n"), std::string::npos);
}

TEST(HyperV, NestedRedirectsOnlySynicControlAndSints)
{
	struct {
		u32 reg;
		bool nested;
		u32 reached;
	} cases[] = {
		{0x40000080, true, 0x40001080}, {0x40000084, true, 0x40001084}, {0x40000085, true, 0x40000085},
		{0x4000008f, true, 0x4000008f}, {0x40000090, true, 0x40001090}, {0x4000009f, true, 0x4000109f},
		{0x400000a0, true, 0x400000a0}, {0x40000022, true, 0x40000022}, {0x40000090, false, 0x40000090},
		{0x40000080, false, 0x40000080},
	};
	for (auto &c : cases)
		EXPECT_EQ(hv_msr_redirect(c.reg, c.nested), c.reached) << std::hex << c.reg;
}

TEST(HyperV, OnlyOneProcessorClaimsAnUnknownNmiForThePanic)
{
	atomic_t owner = ATOMIC_INIT(-1);
	// Without unknown_nmi_panic nobody claims it and it stays unhandled.
	EXPECT_EQ(hv_unknown_nmi_claim(&owner, 0, false), 0);
	EXPECT_EQ(atomic_read(&owner), -1);
	// The first processor goes on to panic; the others report it handled.
	EXPECT_EQ(hv_unknown_nmi_claim(&owner, 1, true), 0);
	EXPECT_EQ(atomic_read(&owner), 1);
	EXPECT_EQ(hv_unknown_nmi_claim(&owner, 0, true), 1);
	EXPECT_EQ(hv_unknown_nmi_claim(&owner, 1, true), 1);
	EXPECT_EQ(atomic_read(&owner), 1);
}

TEST(HyperV, TscFrequencyInKilohertz) { EXPECT_EQ(hv_khz_from_hz(5000000000ULL), 5000000ULL); }

TEST(VMware, CallModeComesFromTheLeafAboveF)
{
	EXPECT_EQ(vmware_mode_from_cpuid(0x40000010, 1), VMWARE_CALL_VMMCALL);
	EXPECT_EQ(vmware_mode_from_cpuid(0x40000010, 2), VMWARE_CALL_VMCALL);
	EXPECT_EQ(vmware_mode_from_cpuid(0x40000010, 0xfe), VMWARE_CALL_VMCALL);
	// Both bits: neither instruction, so the I/O port.
	const u8 both = vmware_mode_from_cpuid(0x40000010, 3);
	EXPECT_NE(both, VMWARE_CALL_VMMCALL);
	EXPECT_NE(both, VMWARE_CALL_VMCALL);
	EXPECT_EQ(vmware_mode_from_cpuid(0x4000000f, 2), 0);
}

} // namespace
