// Processor information: the text of /proc/cpuinfo, frequency sampling from
// APERF/MPERF, the feature-control MSR, the UMWAIT control and the registry
// mapping APIC IDs to processor numbers.
#pragma once

#include <kavro/types.h>
#include <kavro/cpu.h>
#include <kavro/pagemap.h>
#include <kavro/seqlock.h>
#include <x86/topology.h>

struct x86_cpu_info;
struct seq_buf;
struct seq_file;

#define TOPO_BAD_APICID 0xffu
#define TOPO_MAX_APICID 256u

// --- APIC registry ---
extern u32 cpu_apic_ids[NR_CPUS];
extern u32 x86_cpu_to_apicid[NR_CPUS];
extern u32 x86_cpu_to_acpiid[NR_CPUS];
extern unsigned int __max_logical_packages;
extern unsigned int __max_dies_per_package;
extern unsigned int __max_threads_per_core;
extern unsigned int __num_cores_per_package;
extern unsigned int __num_threads_per_package;
extern unsigned int possible_cpu_count;
extern unsigned long primary_thread_mask;

// Counts kept while APICs are registered.
struct apic_registry {
	unsigned int assigned;
	unsigned int disabled;
	unsigned int rejected;
	u32 boot_apic_id;
	u32 real_bsp_apic_id;
};
extern struct apic_registry topo_info;

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
void topology_register_boot_apic(u32 apic_id);
void topology_apply_cmdline_limits_early(void);
void topology_init_possible_cpus(void);
void topology_reset_possible_cpus_up(void);
int topology_get_logical_id(u32 apicid, enum x86_topology_domains dom);
unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
int topology_hotplug_apic(u32 apic_id, u32 acpi_id);
void topology_hotunplug_apic(unsigned int cpu);
// "possible_cpus=": the early parameter's handler.
int setup_possible_cpus(char *str);
// Forgets every registration (start-up state).
void topology_registry_reset(void);

// Debugfs texts of the topology directory.
void topo_domains_show(struct seq_buf *s);
void topo_cpu_show(struct seq_buf *s, unsigned int cpu);

// --- /proc/cpuinfo ---
// Everything one block of /proc/cpuinfo shows about a processor.
struct cpuinfo_view {
	unsigned int logical_cpu;
	const char *vendor_id;
	int family;
	unsigned int model;
	const char *model_name;
	int stepping;
	int cpuid_level;
	u32 microcode;
	bool has_tsc;
	unsigned int khz; // current frequency
	unsigned int cache_size; // KB
	const struct cpuinfo_topology *topo;
	int siblings;
	int cpu_cores;
	bool fdiv_bug, f00f_bug, coma_bug;
	const u32 *capability; // 24 words
	const char *const *cap_names; // 704 feature names, null where unnamed
	const char *const *bug_names; // 64 bug names
	bool has_vmx;
	u32 vmx_words[5];
	unsigned long loops_per_jiffy;
	unsigned int clflush_size;
	int cache_alignment;
	unsigned int phys_bits, virt_bits;
	u32 power_flags;
};

extern const char *const x86_power_flags[32];
extern const char *const *const x86_vmx_flag_names; // 5 x 32 names, null where unnamed

// Renders one block; the caller checks the buffer for overflow.
void cpuinfo_render(struct seq_buf *s, const struct cpuinfo_view *v);
// Collects the view of a processor's record.
void cpuinfo_fill_view(const struct x86_cpu_info *c, struct cpuinfo_view *v);

// The sequence operations of /proc/cpuinfo.
void *c_start(struct seq_file *m, loff_t *pos);
void *c_next(struct seq_file *m, void *v, loff_t *pos);
void c_stop(struct seq_file *m, void *v);
int show_cpuinfo(struct seq_file *m, void *v);

// --- frequency sampling ---
struct freq_sample {
	seqcount_t seq; // odd while an update is in progress
	u32 last_update;
	u64 acnt, mcnt;
	u64 aperf, mperf;
};
extern struct freq_sample cpu_samples[NR_CPUS];
extern unsigned int cpu_khz;

void arch_scale_freq_tick(void);
unsigned int arch_freq_get_on_cpu(int cpu);
void ap_init_aperfmperf(void);
void bp_init_aperfmperf(void);
// The frequency-scaling driver's last known value for a processor, 0 when none.
unsigned int cpufreq_quick_get(unsigned int cpu);

// --- feature control and UMWAIT ---
void init_ia32_feat_ctl(struct x86_cpu_info *c);
extern u32 umwait_control_value;
extern u32 umwait_control_saved;
int umwait_init(void);
ssize_t enable_c02_show(char *buf);
ssize_t enable_c02_store(const char *buf, size_t count);
ssize_t max_time_show(char *buf);
ssize_t max_time_store(const char *buf, size_t count);
void umwait_syscore_resume(void);
