// Hypervisor detection and the paravirtual operation defaults on the
// machine itself. QEMU without acceleration reports no hypervisor unless
// asked to ("hypervisor_present" boots with the CPUID hypervisor bit), and
// then answers its base leaf with its own signature, which no descriptor
// claims: both boots stay native.
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/hypervisor.h>
#include <x86/idle.h>
#include <x86/tsc.h>
#include <x86/legacy_pc.h>
#include <x86/mshyperv.h>
#include <x86/paravirt.h>
#include <x86/processor.h>

namespace {

void expect_native(struct ktest *__kt)
{
	KEXPECT_EQ(x86_hyper_type, 0u);
	KEXPECT_STREQ(pv_info.name, "bare hardware");
	KEXPECT_TRUE(pv_ops.port_delay == native_io_delay);
	KEXPECT_TRUE(pv_lock_ops.queued_spin_lock_slowpath == native_queued_spin_lock_slowpath);
	KEXPECT_TRUE(pv_is_native_spin_unlock());
	KEXPECT_TRUE(pv_is_native_vcpu_is_preempted());
	KEXPECT_FALSE(vcpu_is_preempted(0));
	KEXPECT_EQ(native_steal_clock(0), 0ull);
	// Patching forced neither paravirtual lock capability.
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_PVUNLOCK));
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_VCPUPREEMPT));
	KEXPECT_EQ(kvm_detect(), 0u);
}

} // namespace

KTEST(hypervisor_native, bare_hardware_keeps_every_native_slot)
{
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_HYPERVISOR));
	expect_native(__kt);
}

KTEST(hypervisor_present, an_unclaimed_signature_leaves_the_machine_native)
{
	KEXPECT_TRUE(boot_cpu_has(X86_FEATURE_HYPERVISOR));
	// The leaf scan finds the emulator's own signature where it is.
	KEXPECT_EQ(hypervisor_cpuid_base("TCGTCGTCGTCG", 0), 0x40000000u);
	KEXPECT_EQ(hypervisor_cpuid_base("TCGTCGTCGTCG", 1), 0x40000000u);
	// It reports one leaf beyond the base: asking for two fails.
	KEXPECT_EQ(hypervisor_cpuid_base("TCGTCGTCGTCG", 2), 0u);
	KEXPECT_EQ(hypervisor_cpuid_base("VMwareVMware", 0), 0u);
	// Its leaves stop short of the Hyper-V version leaf.
	u32 version[4] = {1, 2, 3, 4};
	ktest_log::capture_start();
	KEXPECT_EQ(hv_get_hypervisor_version(version), -19);
	ktest_log::capture_stop();
	KEXPECT_TRUE(strstr(ktest_log::captured, "hv_get_hypervisor_version: Could not detect Hyper-V version\n") !=
		     nullptr);
	expect_native(__kt);
}

KTEST(paravirt, the_sched_clock_can_be_replaced_and_restored)
{
	// Stands in for a hypervisor clock: a fixed time.
	struct fixed {
		static u64 clock() { return 123456789; }
	};
	paravirt_set_sched_clock(fixed::clock);
	KEXPECT_EQ(static_call(pv_sched_clock)(), 123456789ull);
	paravirt_set_sched_clock(native_sched_clock);
	KEXPECT_NE(static_call(pv_sched_clock)(), 123456789ull);
}
