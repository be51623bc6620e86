// The start-up steps of subsystems outside start-up itself, as
// start_kernel, kernel_init and kernel_init_freeable call them.
#pragma once

#include <kavro/dcache.h>

#include <kavro/fork.h>
#include <kavro/random.h>
#include <kavro/types.h>
#include <kavro/console.h>
#include <kavro/mmzone.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/cred.h>
#include <kavro/pid.h>
#include <kavro/signal.h>
#include <kavro/init_syscalls.h>
#include <kavro/initrd.h>
#include "../scheduler/topology.h"
#include "../scheduler/sched.h"

// start_kernel.
void smp_setup_processor_id(void);
void init_vmlinux_build_id(void);
void boot_cpu_init(void);
void page_address_init(void);
void jump_label_init(void);
void setup_boot_config(void);
void setup_nr_cpu_ids(void);
void smp_prepare_boot_cpu(void);
void poking_init(void);
void boot_init_stack_canary(void);
void perf_event_init(void);
void acpi_early_init(void);
void thread_stack_cache_init(void);
void uts_ns_init(void);
void key_init(void);
void net_ns_init(void);
void seq_file_init(void);
void proc_root_init(void);
void acpi_subsystem_init(void);
void arch_post_acpi_subsys_init(void);
// The console log level and its defaults, as the kernel log keeps them.
extern int console_printk[4];

// kernel_init_freeable and kernel_init.
void set_cad_pid_to_current(void);
void smp_prepare_cpus(unsigned int max_cpus);
void init_mm_internals(void);
void rcu_init_tasks_generic(void);
void smp_init(void);
void padata_init(void);
void driver_init(void);
void init_irq_proc(void);
void console_on_rootfs(void);
void prepare_namespace(void);
void flush_module_init_free_work(void);
void pti_finalize(void);
void do_sysctl_args(void);
void add_latent_entropy(void);
