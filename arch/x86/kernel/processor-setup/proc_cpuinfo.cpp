// The text of /proc/cpuinfo: one block per online processor.
#include <kavro/cpumask.h>
#include <kavro/pagemap.h>
#include <kavro/seq_buf.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include "topo_internal.h"

using namespace topo;

constinit const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", // tsc invariant, shown as constant_tsc
	"cpb", "eff_freq_ro", "proc_feedback", "acc_power",
};

namespace {

constexpr const char *vmx_name(unsigned int word, unsigned int bit)
{
	switch (word * 32 + bit) {
	case 0 * 32 + 5: return "vnmi";
	case 0 * 32 + 6: return "preemption_timer";
	case 0 * 32 + 7: return "posted_intr";
	case 0 * 32 + 16: return "invvpid";
	case 0 * 32 + 17: return "ept_x_only";
	case 0 * 32 + 18: return "ept_ad";
	case 0 * 32 + 19: return "ept_1gb";
	case 0 * 32 + 20: return "ept_5level";
	case 0 * 32 + 24: return "flexpriority";
	case 0 * 32 + 25: return "apicv";
	case 0 * 32 + 28: return "eptp_switching";
	case 1 * 32 + 3: return "tsc_offset";
	case 1 * 32 + 21: return "vtpr";
	case 1 * 32 + 27: return "mtf";
	case 2 * 32 + 0: return "vapic";
	case 2 * 32 + 1: return "ept";
	case 2 * 32 + 5: return "vpid";
	case 2 * 32 + 7: return "unrestricted_guest";
	case 2 * 32 + 8: return "vapic_reg";
	case 2 * 32 + 9: return "vid";
	case 2 * 32 + 10: return "ple";
	case 2 * 32 + 14: return "shadow_vmcs";
	case 2 * 32 + 17: return "pml";
	case 2 * 32 + 18: return "ept_violation_ve";
	case 2 * 32 + 22: return "ept_mode_based_exec";
	case 2 * 32 + 25: return "tsc_scaling";
	case 2 * 32 + 26: return "usr_wait_pause";
	case 2 * 32 + 31: return "notify_vm_exiting";
	case 3 * 32 + 4: return "ipi_virt";
	default: return nullptr;
	}
}

constexpr auto make_vmx_table(unsigned int)
{
	struct table {
		const char *name[5 * 32];
	} t = {};
	for (unsigned int i = 0; i < 5 * 32; i++)
		t.name[i] = vmx_name(i / 32, i % 32);
	return t;
}
constexpr auto vmx_table = make_vmx_table(0);

} // namespace

constinit const char *const *const x86_vmx_flag_names = vmx_table.name;

void cpuinfo_render(struct seq_buf *s, const struct cpuinfo_view *v)
{
	const char *vendor = v->vendor_id && v->vendor_id[0] ? v->vendor_id : "unknown";
	const char *name = v->model_name && v->model_name[0] ? v->model_name : "unknown";
	const struct cpuinfo_topology *t = v->topo;

	seq_buf_printf(s, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n",
		       v->logical_cpu, vendor, v->family, v->model, name);
	if (v->stepping || v->cpuid_level >= 0)
		seq_buf_printf(s, "stepping\t: %d\n", v->stepping);
	else
		seq_buf_puts(s, "stepping\t: unknown\n");
	if (v->microcode)
		seq_buf_printf(s, "microcode\t: 0x%x\n", v->microcode);
	if (v->has_tsc)
		seq_buf_printf(s, "cpu MHz\t\t: %u.%03u\n", v->khz / 1000, v->khz % 1000);
	if (v->cache_size)
		seq_buf_printf(s, "cache size\t: %u KB\n", v->cache_size);

	seq_buf_printf(s, "physical id\t: %d\nsiblings\t: %d\ncore id\t\t: %d\ncpu cores\t: %d\n"
			  "apicid\t\t: %d\ninitial apicid\t: %d\n",
		       t->pkg_id, v->siblings, t->core_id, v->cpu_cores, t->apicid, t->initial_apicid);

	seq_buf_printf(s, "fdiv_bug\t: %s\nf00f_bug\t: %s\ncoma_bug\t: %s\nfpu\t\t: %s\nfpu_exception\t: %s\n"
			  "cpuid level\t: %d\nwp\t\t: yes\n",
		       v->fdiv_bug ? "yes" : "no", v->f00f_bug ? "yes" : "no", v->coma_bug ? "yes" : "no", "yes",
		       "yes", v->cpuid_level);

	seq_buf_puts(s, "flags\t\t:");
	for (unsigned int i = 0; i < 22 * 32; i++)
		if ((v->capability[i / 32] >> (i % 32)) & 1 && v->cap_names && v->cap_names[i])
			seq_buf_printf(s, " %s", v->cap_names[i]);

	if (v->has_vmx && v->vmx_words[0]) {
		seq_buf_puts(s, "\nvmx flags\t:");
		for (unsigned int i = 0; i < 5 * 32; i++)
			if ((v->vmx_words[i / 32] >> (i % 32)) & 1 && x86_vmx_flag_names[i])
				seq_buf_printf(s, " %s", x86_vmx_flag_names[i]);
	}

	seq_buf_puts(s, "\nbugs\t\t:");
	for (unsigned int i = 0; i < 64; i++)
		if ((v->capability[22 + i / 32] >> (i % 32)) & 1 && v->bug_names && v->bug_names[i])
			seq_buf_printf(s, " %s", v->bug_names[i]);

	seq_buf_printf(s, "\nbogomips\t: %lu.%02lu\n", v->loops_per_jiffy / 5000, (v->loops_per_jiffy / 50) % 100);
	seq_buf_printf(s, "clflush size\t: %u\n", v->clflush_size);
	seq_buf_printf(s, "cache_alignment\t: %d\n", v->cache_alignment);
	seq_buf_printf(s, "address sizes\t: %u bits physical, %u bits virtual\n", v->phys_bits, v->virt_bits);

	seq_buf_puts(s, "power management:");
	for (unsigned int i = 0; i < 32; i++) {
		if (!((v->power_flags >> i) & 1))
			continue;
		if (x86_power_flags[i])
			seq_buf_printf(s, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
		else
			seq_buf_printf(s, " [%d]", i);
	}
	seq_buf_puts(s, "\n\n");
}

// The feature names exist once identification is linked in; weak so that
// the text can be built without them.
extern const char *const *const x86_cap_flags __attribute__((weak));
extern const char *const *const x86_bug_flags __attribute__((weak));

void cpuinfo_fill_view(const struct x86_cpu_info *c, struct cpuinfo_view *v)
{
	unsigned int cpu = c->logical_cpu;

	*v = {};
	v->logical_cpu = cpu;
	v->vendor_id = c->vendor_id;
	v->family = c->family;
	v->model = c->model;
	v->model_name = c->model_name;
	v->stepping = c->stepping;
	v->cpuid_level = c->cpuid_level;
	v->microcode = c->microcode;
	v->has_tsc = has(c, X86_FEATURE_TSC);
	if (v->has_tsc)
		v->khz = arch_freq_get_on_cpu(cpu);
	v->cache_size = c->cache_size;
	v->topo = &c->topology;
	v->siblings = cpu < NR_CPUS ? cpumask_weight(topology_core_cpumask(cpu)) : 1;
	v->cpu_cores = c->cpu_cores;
	v->fdiv_bug = has(&boot_cpu_data, X86_BUG_FDIV);
	v->f00f_bug = has(&boot_cpu_data, X86_BUG_F00F);
	v->coma_bug = has(&boot_cpu_data, X86_BUG_COMA);
	v->capability = c->capability;
	v->cap_names = &x86_cap_flags ? x86_cap_flags : nullptr;
	v->bug_names = &x86_bug_flags ? x86_bug_flags : nullptr;
	v->has_vmx = has(c, X86_FEATURE_VMX);
	for (unsigned int i = 0; i < 5; i++)
		v->vmx_words[i] = c->vmx_words[i];
	v->loops_per_jiffy = c->loops_per_jiffy;
	v->clflush_size = c->clflush_size;
	v->cache_alignment = c->cache_alignment;
	v->phys_bits = c->phys_bits;
	v->virt_bits = c->virt_bits;
	v->power_flags = c->power_flags;
}

namespace {

void *cpuinfo_at(loff_t *pos)
{
	unsigned int cpu = *pos < 0 || *pos >= NR_CPUS ? NR_CPUS : static_cast<unsigned int>(*pos);
	while (cpu < NR_CPUS && !cpu_online(cpu))
		cpu++;
	*pos = cpu;
	return cpu < NR_CPUS ? &cpu_data(cpu) : nullptr;
}

} // namespace

void *c_start(struct seq_file *m, loff_t *pos) { return cpuinfo_at(pos); }

void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return cpuinfo_at(pos);
}

void c_stop(struct seq_file *m, void *v) {}

int show_cpuinfo(struct seq_file *m, void *v)
{
	constexpr size_t block_max = 8192;
	struct cpuinfo_view view;
	struct seq_buf s;
	char *buf = static_cast<char *>(kmalloc(block_max, GFP_KERNEL));

	if (!buf)
		return -12;
	seq_buf_init(&s, buf, block_max);
	cpuinfo_fill_view(static_cast<const struct x86_cpu_info *>(v), &view);
	cpuinfo_render(&s, &view);
	seq_write(m, buf, seq_buf_used(&s));
	kfree(buf);
	return 0;
}
