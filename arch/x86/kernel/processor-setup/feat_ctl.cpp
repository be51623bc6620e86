// The feature-control MSR, which decides whether VMX may be used, the VMX
// capability words, and the system-wide UMWAIT control register.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include "topo_internal.h"

using namespace topo;

#define MSR_IA32_FEAT_CTL 0x3a
#define FEAT_CTL_LOCKED (1u << 0)
#define FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX (1u << 2)
#define FEAT_CTL_SGX_ENABLED (1u << 18)

#define MSR_IA32_VMX_PINBASED_CTLS 0x481
#define MSR_IA32_VMX_PROCBASED_CTLS 0x482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x48b
#define MSR_IA32_VMX_EPT_VPID_CAP 0x48c
#define MSR_IA32_VMX_VMFUNC 0x491
#define MSR_IA32_VMX_PROCBASED_CTLS3 0x492

#define MSR_IA32_UMWAIT_CONTROL 0xe1

namespace {

u64 read_safe(u32 msr)
{
	int err;
	u64 v = native_read_msr_safe(msr, &err);
	return err ? 0 : v;
}

enum : unsigned int {
	VMX_W_MISC,
	VMX_W_PRIMARY,
	VMX_W_SECONDARY,
	VMX_W_TERTIARY_LO,
	VMX_W_TERTIARY_HI,
};

void init_vmx_capabilities(struct x86_cpu_info *c)
{
	u32 supported, funcs, ept, vpid;
	u64 v;

	c->vmx_words[VMX_W_PRIMARY] = read_safe(MSR_IA32_VMX_PROCBASED_CTLS) >> 32;
	c->vmx_words[VMX_W_SECONDARY] = read_safe(MSR_IA32_VMX_PROCBASED_CTLS2) >> 32;
	v = read_safe(MSR_IA32_VMX_PROCBASED_CTLS3);
	c->vmx_words[VMX_W_TERTIARY_LO] = static_cast<u32>(v);
	c->vmx_words[VMX_W_TERTIARY_HI] = static_cast<u32>(v >> 32);

	supported = read_safe(MSR_IA32_VMX_PINBASED_CTLS) >> 32;
	v = read_safe(MSR_IA32_VMX_EPT_VPID_CAP);
	ept = static_cast<u32>(v);
	vpid = static_cast<u32>(v >> 32);
	funcs = static_cast<u32>(read_safe(MSR_IA32_VMX_VMFUNC));

	WARN_ON_ONCE(supported >> 16);
	WARN_ON_ONCE(funcs >> 4);
	c->vmx_words[VMX_W_MISC] = (supported & 0xffff) | ((vpid & 1) << 16) | (funcs << 28);

	if (ept & (1u << 0))
		c->vmx_words[VMX_W_MISC] |= 1u << 17; // execute-only EPT
	if (ept & (1u << 21))
		c->vmx_words[VMX_W_MISC] |= 1u << 18; // accessed/dirty bits
	if (ept & (1u << 17))
		c->vmx_words[VMX_W_MISC] |= 1u << 19; // 1 GB pages
	if (ept & (1u << 7))
		c->vmx_words[VMX_W_MISC] |= 1u << 20; // 5-level walks

	if (c->vmx_words[VMX_W_PRIMARY] & (1u << 21)) {
		if (c->vmx_words[VMX_W_SECONDARY] & (1u << 0))
			c->vmx_words[VMX_W_MISC] |= 1u << 24;
		if ((c->vmx_words[VMX_W_SECONDARY] & (3u << 8)) == (3u << 8) &&
		    (c->vmx_words[VMX_W_MISC] & (1u << 7)))
			c->vmx_words[VMX_W_MISC] |= 1u << 25;
		set_cap(c, X86_FEATURE_TPR_SHADOW);
	}

	if (c->vmx_words[VMX_W_MISC] & (1u << 24))
		set_cap(c, X86_FEATURE_FLEXPRIORITY);
	if (c->vmx_words[VMX_W_MISC] & (1u << 5))
		set_cap(c, X86_FEATURE_VNMI);
	if (c->vmx_words[VMX_W_SECONDARY] & (1u << 1))
		set_cap(c, X86_FEATURE_EPT);
	if (c->vmx_words[VMX_W_MISC] & (1u << 18))
		set_cap(c, X86_FEATURE_EPT_AD);
	if (c->vmx_words[VMX_W_SECONDARY] & (1u << 5))
		set_cap(c, X86_FEATURE_VPID);
}

} // namespace

void init_ia32_feat_ctl(struct x86_cpu_info *c)
{
	int err;
	u64 msr = native_read_msr_safe(MSR_IA32_FEAT_CTL, &err);

	if (err) {
		clear_cap(c, X86_FEATURE_VMX);
		clear_cap(c, X86_FEATURE_SGX);
		return;
	}

	if (!(msr & FEAT_CTL_LOCKED)) {
		msr = FEAT_CTL_LOCKED;
		if (has(c, X86_FEATURE_VMX))
			msr |= FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX;
		native_write_msr_safe(MSR_IA32_FEAT_CTL, static_cast<u32>(msr), static_cast<u32>(msr >> 32));
	}

	set_cap(c, F_MSR_IA32_FEAT_CTL);

	if (has(c, X86_FEATURE_VMX)) {
		if (!(msr & FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX)) {
			pr_err_once("x86/cpu: VMX (%s TXT) disabled by BIOS\n", "outside");
			clear_cap(c, X86_FEATURE_VMX);
		} else {
			init_vmx_capabilities(c);
		}
	}

	if (!(msr & FEAT_CTL_SGX_ENABLED))
		clear_cap(c, X86_FEATURE_SGX);
}

// --- UMWAIT control ---

// Maximum wait 100000 TSC cycles, C0.2 allowed.
constinit u32 umwait_control_value = 100000;
constinit u32 umwait_control_saved;

namespace {

DEFINE_MUTEX(umwait_lock);

#define UMWAIT_C02_DISABLE 1u
#define UMWAIT_CTRL_MASK 3u

void umwait_update_control_msr(void *)
{
	u32 v = __atomic_load_n(&umwait_control_value, __ATOMIC_RELAXED);
	unsigned long flags = arch_local_irq_save();
	native_write_msr(MSR_IA32_UMWAIT_CONTROL, v, 0);
	arch_local_irq_restore(flags);
}

int umwait_cpu_online(unsigned int cpu)
{
	umwait_update_control_msr(nullptr);
	return 0;
}

int umwait_cpu_offline(unsigned int cpu)
{
	unsigned long flags = arch_local_irq_save();
	native_write_msr(MSR_IA32_UMWAIT_CONTROL, umwait_control_saved, 0);
	arch_local_irq_restore(flags);
	return 0;
}

void umwait_update_control(u32 value)
{
	__atomic_store_n(&umwait_control_value, value, __ATOMIC_RELAXED);
	on_each_cpu(umwait_update_control_msr, nullptr, 1);
}

} // namespace

// The resume step: the value goes back into this processor's register.
void umwait_syscore_resume(void) { umwait_update_control_msr(nullptr); }

int umwait_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_WAITPKG))
		return -ENODEV;

	umwait_control_saved = static_cast<u32>(native_read_msr(MSR_IA32_UMWAIT_CONTROL));
	// The online step also runs at once on every processor already online.
	int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "umwait:online", true, umwait_cpu_online,
				      umwait_cpu_offline, false);
	if (ret < 0)
		return ret;
	// The resume step (umwait_syscore_resume) and the "umwait_control"
	// files hang off the CPU subsystem's root device; until the driver
	// model provides one the group is not created.
	return 0;
}
// Device level: its control files hang off the CPU subsystem's devices.
device_initcall(umwait_init);

ssize_t enable_c02_show(char *buf)
{
	u32 v = __atomic_load_n(&umwait_control_value, __ATOMIC_RELAXED);
	return sprintf(buf, "%d\n", !(v & UMWAIT_C02_DISABLE));
}

ssize_t enable_c02_store(const char *buf, size_t count)
{
	bool c02_enable;
	int ret = kstrtobool(buf, &c02_enable);
	if (ret)
		return ret;

	mutex_lock(&umwait_lock);
	u32 ctrl = umwait_control_value;
	if (c02_enable != !(ctrl & UMWAIT_C02_DISABLE))
		umwait_update_control((ctrl & ~UMWAIT_CTRL_MASK) | (c02_enable ? 0 : UMWAIT_C02_DISABLE));
	mutex_unlock(&umwait_lock);
	return count;
}

ssize_t max_time_show(char *buf)
{
	u32 v = __atomic_load_n(&umwait_control_value, __ATOMIC_RELAXED);
	return sprintf(buf, "%u\n", v & ~UMWAIT_CTRL_MASK);
}

ssize_t max_time_store(const char *buf, size_t count)
{
	u32 max_time;
	int ret = kstrtou32(buf, 0, &max_time);
	if (ret)
		return ret;
	if (max_time & UMWAIT_CTRL_MASK)
		return -EINVAL;

	mutex_lock(&umwait_lock);
	u32 ctrl = umwait_control_value;
	if (max_time != (ctrl & ~UMWAIT_CTRL_MASK))
		umwait_update_control(max_time | (ctrl & UMWAIT_C02_DISABLE));
	mutex_unlock(&umwait_lock);
	return count;
}
