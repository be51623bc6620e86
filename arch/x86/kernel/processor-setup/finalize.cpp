// Full identification of the boot processor late in start-up, the
// secondary processors' identification, and the boot parameters of
// processor identification.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/utsname.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/cr-pinning.h>
#include <x86/desc.h>
#include <x86/fpu.h>
#include <x86/idle.h>
#include <x86/speculation-ctrl.h>

void arch_smt_update()
{
	cpu_bugs_smt_update();
	apic_smt_update();
}

void arch_cpu_finalize_init()
{
	struct x86_cpu_info *c = &boot_cpu_data;

	identify_cpu(c);
	enable_sep_cpu();

	if (current_vendor_ops->detect_tlb)
		current_vendor_ops->detect_tlb(c);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_sizes[TLB_LLI_4K],
		tlb_sizes[TLB_LLI_2M], tlb_sizes[TLB_LLI_4M]);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_sizes[TLB_LLD_4K],
		tlb_sizes[TLB_LLD_2M], tlb_sizes[TLB_LLD_4M], tlb_sizes[TLB_LLD_1G]);

	setup_cr_pinning();

	tsx_init();
	select_idle_routine();
	cpu_smt_set_num_threads(__max_threads_per_core, __max_threads_per_core);
	cpu_select_mitigations();
	arch_smt_update();

	if (c->family < 4)
		panic("Kernel requires i486+ for 'invlpg' and other features");
	uts_machine[1] = static_cast<char>('0' + (c->family > 6 ? 6 : c->family));

	fpu__init_system();
	fpu__init_cpu();
	cpu_info[0] = boot_cpu_data;
	cpu_info[0].filled = 1;
	alternative_instructions();
	fpu__init_check_bugs();
}

void identify_secondary_cpu(struct x86_cpu_info *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	if (boot_cpu_has(X86_FEATURE_SEP))
		enable_sep_cpu();
	x86_spec_ctrl_setup_ap();
	update_srbds_msr();
	if (boot_cpu_has_bug(X86_BUG_GDS))
		update_gds_msr();
	tsx_init();
}

__setup("serialnumber", x86_serial_nr_setup);
__setup("cachesize=", cachesize_setup);
__setup("nofsgsbase", x86_nofsgsbase_setup);
early_param("noinvpcid", x86_noinvpcid_setup);
