// Services the mitigation choices use from code that is not built yet.
// Every definition is weak: the real one replaces it when linked in.
#include <kavro/bootparam.h>
#include <kavro/compiler.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/setup.h>
#include <x86/speculation-ctrl.h>

namespace {
// The "mitigations=" switch as the CPU-control core will keep it.
enum { MITIGATIONS_AUTO, MITIGATIONS_OFF, MITIGATIONS_AUTO_NOSMT } mitigations_standin = MITIGATIONS_AUTO;
// SMT control as the CPU-control core will keep it.
enum { SMT_ENABLED, SMT_DISABLED, SMT_FORCE_DISABLED } smt_standin = SMT_ENABLED;

} // namespace

// Stand-in until the CPU-control core exists: the "mitigations=" boot option, read here.
int mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		return 0;
	if (!strcmp(arg, "off"))
		mitigations_standin = MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		mitigations_standin = MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		mitigations_standin = MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);
__weak bool cpu_mitigations_off() { return mitigations_standin == MITIGATIONS_OFF; }
// Stand-in until the CPU-control core exists: true for "mitigations=auto,nosmt".
__weak bool cpu_mitigations_auto_nosmt() { return mitigations_standin == MITIGATIONS_AUTO_NOSMT; }
// Stand-in until the CPU-control core exists: SMT siblings are not brought up yet, so switching SMT off is only remembered.
__weak void cpu_smt_disable(bool force)
{
	if (smt_standin != SMT_FORCE_DISABLED)
		smt_standin = force ? SMT_FORCE_DISABLED : SMT_DISABLED;
}
// Stand-in until the CPU-control core exists: SMT is possible unless force-disabled or the cores have one thread each.
__weak bool cpu_smt_possible()
{
	extern unsigned int __max_threads_per_core;
	return smt_standin != SMT_FORCE_DISABLED && __max_threads_per_core > 1;
}
// Stand-in until the CPU hot-plug lock exists: processors do not come and go yet.
// Stand-in until the BPF runtime exists: unprivileged BPF stays disabled.
__weak int sysctl_unprivileged_bpf_disabled = 2;
// Stand-in until the BPF runtime exists: no BPF program runs, so no barrier is needed for one.
__weak void bpf_arch_ibpb() {}
// Stand-in until the virtualisation host exists: its L1TF state is "auto" and huge pages are not split.
__weak u8 l1tf_vmx_mitigation;
__weak bool itlb_multihit_kvm_mitigation;

// Stand-in until the E820 memory map code exists: searches the firmware map in the boot parameters.
__weak bool e820__mapped_any(u64 start, u64 end, u32 type)
{
	const unsigned n = boot_params.e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? boot_params.e820_entries
										 : E820_MAX_ENTRIES_ZEROPAGE;
	for (unsigned i = 0; i < n; i++) {
		const struct boot_e820_entry &e = boot_params.e820_table[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || e.addr + e.size <= start)
			continue;
		return true;
	}
	return false;
}

