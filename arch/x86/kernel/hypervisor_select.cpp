// Choosing among the hypervisor descriptors, and finding a hypervisor's
// CPUID leaves by signature.
#include <kavro/string.h>
#include <x86/hypervisor.h>
#include <kavro/atomic.h>
#include <kavro/printk.h>
#include <x86/mshyperv.h>
#include <x86/processor.h>
#include <x86/vmware.h>

u32 x86_hyper_type;
bool nopv_requested;

const struct hypervisor_descriptor *detect_hypervisor_vendor(const struct hypervisor_descriptor *const *table,
							     unsigned int count, bool nopv)
{
	const struct hypervisor_descriptor *h = nullptr;
	u32 max_pri = 0;
	for (unsigned int i = 0; i < count; i++) {
		const struct hypervisor_descriptor *p = table[i];
		if (nopv && !p->ignore_nopv)
			continue;
		const u32 pri = p->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = p;
		}
	}
	return h;
}

u32 hypervisor_cpuid_base(const char *sig, u32 leaves)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax = base, ebx, ecx = 0, edx;
		cpuid(base, &eax, &ebx, &ecx, &edx);
		char signature[12];
		memcpy(signature + 0, &ebx, 4);
		memcpy(signature + 4, &ecx, 4);
		memcpy(signature + 8, &edx, 4);
		if (!memcmp(sig, signature, 12) && (leaves == 0 || eax - base >= leaves))
			return base;
	}
	return 0;
}

// ---- Hyper-V and VMware rules that need no hypervisor ----

u32 ms_hyperv_check_leaves(u32 max_leaf, u32 ebx, u32 ecx, u32 edx, u32 features)
{
	char sig[12];
	memcpy(sig + 0, &ebx, 4);
	memcpy(sig + 4, &ecx, 4);
	memcpy(sig + 8, &edx, 4);
	if (max_leaf < 0x40000005 || max_leaf > 0x4000ffff || memcmp(sig, "Microsoft Hv", 12))
		return 0;
	if (!(features & HV_MSR_HYPERCALL_AVAILABLE)) {
		pr_warn("x86/hyperv: HYPERCALL MSR not available.\n");
		return 0;
	}
	if (!(features & HV_MSR_VP_INDEX_AVAILABLE)) {
		pr_warn("x86/hyperv: VP_INDEX MSR not available.\n");
		return 0;
	}
	return 0x40000000;
}

u32 hv_msr_redirect(u32 reg, bool nested)
{
	const bool sint = reg >= HV_X64_MSR_SINT0 && reg <= HV_X64_MSR_SINT15;
	const bool scontrol_to_eom = reg >= HV_X64_MSR_SCONTROL && reg <= HV_X64_MSR_EOM;
	return nested && (sint || scontrol_to_eom) ? reg + HV_NESTED_MSR_OFFSET : reg;
}

u64 hv_khz_from_hz(u64 hz) { return hz / 1000; }

int hv_unknown_nmi_claim(atomic_t *owner, int cpu, bool panic_on_unknown)
{
	if (!panic_on_unknown)
		return 0;
	int nobody = -1;
	// Only the first processor takes the panic path.
	return atomic_try_cmpxchg(owner, &nobody, cpu) ? 0 : 1;
}

u8 vmware_mode_from_cpuid(u32 max_leaf, u32 ecx_40000010)
{
	return max_leaf > 0x4000000f ? static_cast<u8>(ecx_40000010 & 3) : 0;
}

u64 vmware_read_clock(const volatile u32 *low, const volatile u32 *high)
{
	u32 h1, l, h2;
	do {
		h1 = *high;
		l = *low;
		h2 = *high;
	} while (h1 != h2);
	return (static_cast<u64>(h1) << 32) | l;
}
