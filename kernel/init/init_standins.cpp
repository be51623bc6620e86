// Start-up steps whose subsystems are not built yet. Each does the least
// that keeps start-up correct; the real step replaces it by being linked in.
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/smp.h>

#include "init_steps.h"

// Stand-in until processor bring-up keeps its own numbering: the boot processor is number 0.
__weak void smp_setup_processor_id(void) {}
// Stand-in until the build identifier is read from the image: none is recorded.
__weak void init_vmlinux_build_id(void) {}
// Stand-in until the hot-plug code marks the boot processor itself: it is online and active.
__weak void boot_cpu_init(void)
{
	const unsigned int cpu = smp_processor_id();
	set_cpu_online(cpu, true);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
}
// Stand-in until high memory is mapped page by page: every page has its direct-map address.
__weak void page_address_init(void) {}
// Stand-in until static keys are patched: they are plain flags, usable at once.
__weak void jump_label_init(void) {}
// Stand-in until processor bring-up counts processor ids: every possible id is kept.
__weak void setup_nr_cpu_ids(void) {}
// Stand-in until processor bring-up prepares the boot processor: the start-up set-up is all it needs.
__weak void smp_prepare_boot_cpu(void) {}
// Stand-in until text patching has its own address space: the fix-map window serves.
__weak void poking_init(void) {}
// Stand-in until the stack protector is built in: there is no canary.
__weak void boot_init_stack_canary(void) {}
// Stand-in until performance events exist: nothing to set up.
__weak void perf_event_init(void) {}
// Stand-in until ACPI exists: no tables are read.
__weak void acpi_early_init(void) {}
// Stand-in until thread stacks have their own cache: they come from the page allocator.
__weak void thread_stack_cache_init(void) {}
// Stand-in until key management exists: nothing to set up.
__weak void key_init(void) {}
// Stand-in until networking exists: no name space.
__weak void net_ns_init(void) {}
// Stand-in until ACPI exists: no tables are read.
__weak void acpi_subsystem_init(void) {}
// Stand-in until the architecture has a step after ACPI: none.
__weak void arch_post_acpi_subsys_init(void) {}

// Stand-in until processor bring-up exists: only the boot processor runs.
__weak void smp_prepare_cpus(unsigned int max_cpus) {}
// Stand-in until tasks RCU exists: nothing to start.
__weak void rcu_init_tasks_generic(void) {}
// Stand-in until processor bring-up exists: only the boot processor runs.
__weak void smp_init(void) {}
// Stand-in until padata exists: nothing to set up.
__weak void padata_init(void) {}
// Stand-in until the driver model exists: no buses or devices.
__weak void driver_init(void) {}
// Stand-in until /proc exists: no /proc/irq.
__weak void init_irq_proc(void) {}
// Stand-in until modules are loaded: no init memory is waiting to be released.
__weak void flush_module_init_free_work(void) {}
// Stand-in until page-table isolation exists: nothing to finish.
__weak void pti_finalize(void) {}
// Stand-in until the random-number generator exists: nothing is mixed.
__weak void add_latent_entropy(void) {}

// Stand-in until the processor layer keeps a calibration per processor: nothing
// to record once the delay loop is calibrated.
__weak void calibration_delay_done() {}
