// The registry of APICs: which APIC IDs the firmware enumerated, the
// processor number each one gets, the topology units they form, and the
// possible and present processors that follow from them.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/seq_buf.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <x86/cpuinfo.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/topology.h>

#undef pr_fmt
#define pr_fmt(fmt) "CPU topo: " fmt

constinit u32 cpu_apic_ids[NR_CPUS] = {TOPO_BAD_APICID, TOPO_BAD_APICID, TOPO_BAD_APICID, TOPO_BAD_APICID};
constinit u32 x86_cpu_to_apicid[NR_CPUS] = {TOPO_BAD_APICID, TOPO_BAD_APICID, TOPO_BAD_APICID, TOPO_BAD_APICID};
constinit u32 x86_cpu_to_acpiid[NR_CPUS] = {~0u, ~0u, ~0u, ~0u};
constinit unsigned int __max_logical_packages = 1;
constinit unsigned int __max_dies_per_package = 1;
constinit unsigned int __max_threads_per_core = 1;
constinit unsigned int __num_cores_per_package = 1;
constinit unsigned int __num_threads_per_package = 1;
constinit unsigned int possible_cpu_count;
constinit unsigned long primary_thread_mask;

constinit struct apic_registry topo_info = {1, 0, 0, TOPO_BAD_APICID, TOPO_BAD_APICID};

namespace {

constinit DECLARE_BITMAP(present_apic_map, TOPO_MAX_APICID);
constinit unsigned long domain_apic_maps[TOPO_MAX_DOMAIN][BITS_TO_LONGS(TOPO_MAX_APICID)];
constinit unsigned int max_possible_cpus = NR_CPUS;

// The domain-level ID of an APIC ID: itself for threads, else the ID with
// the bits below the domain cleared.
u32 topo_apicid(u32 apicid, unsigned int dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	unsigned int shift = x86_topo_system.dom_shifts[dom - 1];
	return shift >= 32 ? 0 : apicid & ~((1u << shift) - 1);
}

void set_cpu_possible(unsigned int cpu, bool on)
{
	on ? cpumask_set_cpu(cpu, &__cpu_possible_mask) : cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}
void set_cpu_present(unsigned int cpu, bool on)
{
	on ? cpumask_set_cpu(cpu, &__cpu_present_mask) : cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

int topo_lookup_cpuid(u32 apic_id)
{
	for (unsigned int i = 0; i < topo_info.assigned && i < NR_CPUS; i++)
		if (cpu_apic_ids[i] == apic_id)
			return i;
	return -19;
}

int topo_get_cpunr(u32 apic_id)
{
	int cpu = topo_lookup_cpuid(apic_id);
	return cpu >= 0 ? cpu : static_cast<int>(topo_info.assigned++);
}

void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	x86_cpu_to_apicid[cpu] = apic_id;
	x86_cpu_to_acpiid[cpu] = acpi_id;
	set_cpu_present(cpu, true);
}

bool check_for_real_bsp(u32 apic_id)
{
	bool is_bsp = false, has_apic_base = boot_cpu_data.family > 5;
	u32 bsp_bit = 0;

	if (topo_info.real_bsp_apic_id != TOPO_BAD_APICID)
		return false;
	if (has_apic_base) {
		int err;
		u64 v = native_read_msr_safe(0x1b, &err);
		is_bsp = !err && (v & (1u << 8));
		bsp_bit = is_bsp;
	}

	if (apic_id == topo_info.boot_apic_id) {
		if (!has_apic_base || is_bsp) {
			topo_info.real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		nr_cpu_ids = 1;
		goto fwbug;
	}

	pr_warn("Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n", topo_info.boot_apic_id, apic_id);
	if (bsp_bit) {
		topo_info.real_bsp_apic_id = topo_info.boot_apic_id;
		goto fwbug;
	}
	pr_warn("Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	topo_info.real_bsp_apic_id = apic_id;
	return true;

fwbug:
	pr_warn("[Firmware Bug]: APIC enumeration order not specification compliant\n");
	return false;
}

// Set bits of map in [from, to).
unsigned int weight_range(const unsigned long *map, unsigned int from, unsigned int to)
{
	unsigned int n = 0;
	for (unsigned int b = from; b < to && b < TOPO_MAX_APICID; b++)
		n += test_bit(b, map);
	return n;
}

} // namespace

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (apic_id >= TOPO_MAX_APICID) {
		pr_err_once("APIC ID %x exceeds kernel limit of: %x\n", apic_id, TOPO_MAX_APICID - 1);
		topo_info.rejected++;
		return;
	}
	if (check_for_real_bsp(apic_id)) {
		topo_info.rejected++;
		return;
	}
	if (apic_id != topo_info.boot_apic_id && topo_info.assigned >= nr_cpu_ids) {
		pr_warn_once("CPU limit of %d reached. Ignoring further CPUs\n", nr_cpu_ids);
		topo_info.rejected++;
		return;
	}

	if (present) {
		set_bit(apic_id, present_apic_map);
		int cpu = apic_id == topo_info.boot_apic_id ? 0 : topo_get_cpunr(apic_id);
		if (cpu < NR_CPUS) {
			cpu_apic_ids[cpu] = apic_id;
			topo_set_cpuids(cpu, apic_id, acpi_id);
		}
	} else {
		topo_info.disabled++;
	}
	for (unsigned int dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++)
		set_bit(topo_apicid(apic_id, dom), domain_apic_maps[dom]);
}

void topology_register_boot_apic(u32 apic_id)
{
	WARN_ON_ONCE(topo_info.boot_apic_id != TOPO_BAD_APICID);
	topo_info.boot_apic_id = apic_id;
	topology_register_apic(apic_id, ~0u, true);
}

int topology_get_logical_id(u32 apicid, enum x86_topology_domains dom)
{
	u32 lvlid = topo_apicid(apicid, dom);
	if (lvlid >= TOPO_MAX_APICID)
		return -34;
	if (!test_bit(lvlid, domain_apic_maps[dom]))
		return -19;
	return weight_range(domain_apic_maps[dom], 0, lvlid);
}

unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level)
{
	u32 id = topo_apicid(apicid, at_level);
	if (id >= TOPO_MAX_APICID || !test_bit(id, domain_apic_maps[at_level]) || which_units > at_level)
		return 0;
	if (which_units == at_level)
		return 1;
	unsigned int shift = x86_topo_system.dom_shifts[at_level];
	unsigned int end = shift >= 9 ? TOPO_MAX_APICID : id + (1u << shift);
	return weight_range(domain_apic_maps[which_units], id, end);
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	return cpu >= 0 && cpu < NR_CPUS && phys_id == cpu_apic_ids[cpu];
}

int topology_hotplug_apic(u32 apic_id, u32 acpi_id)
{
	if (apic_id >= TOPO_MAX_APICID)
		return -22;
	if (!test_bit(apic_id, domain_apic_maps[TOPO_SMT_DOMAIN]))
		return -19;
	int cpu = topo_lookup_cpuid(apic_id);
	if (cpu < 0)
		return -28;
	set_bit(apic_id, present_apic_map);
	topo_set_cpuids(cpu, apic_id, acpi_id);
	if (!(apic_id & (__max_threads_per_core - 1)))
		set_bit(cpu, &primary_thread_mask);
	return cpu;
}

void topology_hotunplug_apic(unsigned int cpu)
{
	if (cpu >= NR_CPUS || cpu_apic_ids[cpu] == TOPO_BAD_APICID)
		return;
	x86_cpu_to_apicid[cpu] = TOPO_BAD_APICID;
	clear_bit(cpu_apic_ids[cpu], present_apic_map);
	set_cpu_present(cpu, false);
}

void topology_apply_cmdline_limits_early(void)
{
	unsigned int possible = nr_cpu_ids;
	if (!setup_max_cpus || local_apic_disabled)
		possible = 1;
	if (possible > max_possible_cpus)
		possible = max_possible_cpus;
	if (possible < nr_cpu_ids) {
		pr_info("Limiting to %u possible CPUs\n", possible);
		nr_cpu_ids = possible;
	}
}

int setup_possible_cpus(char *str)
{
	int n = 0;
	if (get_option(&str, &n) && n > 0)
		max_possible_cpus = n;
	return 0;
}
#ifndef KAVRO_HOST_TEST
early_param("possible_cpus", setup_possible_cpus);
#endif

namespace {
unsigned int ceil_log2(unsigned int n) { return topo_count_order(n); }
} // namespace

void topology_init_possible_cpus(void)
{
	unsigned int assigned = topo_info.assigned;
	unsigned int disabled = topo_info.disabled;
	unsigned int cnta, cntb, cpu, allowed = 1;
	unsigned int total = assigned + disabled;
	u32 apicid, firstid;

	if (topo_info.boot_apic_id == TOPO_BAD_APICID)
		topology_register_boot_apic(0);

	if (firmware_smp_config && (!local_apic_disabled || xen_pv_domain())) {
		allowed = total < nr_cpu_ids ? total : nr_cpu_ids;
		if (allowed < 1)
			allowed = 1;
		if (assigned > nr_cpu_ids) {
			WARN_ON_ONCE(1);
			assigned = nr_cpu_ids;
		}
	}
	if (total > allowed)
		pr_warn("%u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = assigned < allowed ? assigned : allowed;
	disabled = allowed - assigned;
	topo_info.assigned = assigned;
	topo_info.disabled = disabled;
	possible_cpu_count = nr_cpu_ids = allowed;

	cnta = bitmap_weight(domain_apic_maps[TOPO_PKG_DOMAIN], TOPO_MAX_APICID);
	cntb = bitmap_weight(domain_apic_maps[TOPO_DIE_DOMAIN], TOPO_MAX_APICID);
	__max_logical_packages = cnta;
	__max_dies_per_package = ceil_log2(cntb) > ceil_log2(cnta) ? 1u << (ceil_log2(cntb) - ceil_log2(cnta)) : 1;
	pr_info("Max. logical packages: %3u\n", cnta);
	pr_info("Max. logical dies:     %3u\n", cntb);
	pr_info("Max. dies per package: %3u\n", __max_dies_per_package);

	cnta = bitmap_weight(domain_apic_maps[TOPO_SMT_DOMAIN], TOPO_MAX_APICID);
	cntb = bitmap_weight(domain_apic_maps[TOPO_CORE_DOMAIN], TOPO_MAX_APICID);
	__max_threads_per_core = cntb ? (cnta + cntb - 1) / cntb : 1;
	pr_info("Max. threads per core: %3u\n", __max_threads_per_core);

	firstid = find_first_bit(domain_apic_maps[TOPO_SMT_DOMAIN], TOPO_MAX_APICID);
	__num_cores_per_package = topology_unit_count(firstid, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. cores per package:   %3u\n", __num_cores_per_package);
	__num_threads_per_package = topology_unit_count(firstid, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. threads per package: %3u\n", __num_threads_per_package);

	pr_info("Allowing %u present CPUs plus %u hotplug CPUs\n", assigned, disabled);
	if (topo_info.rejected)
		pr_info("Rejected CPUs %u\n", topo_info.rejected);

	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	set_cpu_present(0, true);
	set_cpu_possible(0, true);

	// Non-present APICs get the numbers after the present ones.
	apicid = find_first_bit(domain_apic_maps[TOPO_SMT_DOMAIN], TOPO_MAX_APICID);
	for (unsigned int i = 0; i < disabled && apicid < TOPO_MAX_APICID; i++) {
		while (apicid < TOPO_MAX_APICID && test_bit(apicid, present_apic_map))
			apicid = find_next_bit(domain_apic_maps[TOPO_SMT_DOMAIN], TOPO_MAX_APICID, apicid + 1);
		if (apicid >= TOPO_MAX_APICID)
			break;
		if (topo_info.assigned < NR_CPUS)
			cpu_apic_ids[topo_info.assigned] = apicid;
		topo_info.assigned++;
		apicid = find_next_bit(domain_apic_maps[TOPO_SMT_DOMAIN], TOPO_MAX_APICID, apicid + 1);
	}

	for (cpu = 0; cpu < allowed && cpu < NR_CPUS; cpu++) {
		apicid = cpu_apic_ids[cpu];
		set_cpu_possible(cpu, true);
		if (apicid == TOPO_BAD_APICID)
			continue;
		if (!(apicid & (__max_threads_per_core - 1)))
			set_bit(cpu, &primary_thread_mask);
		set_cpu_present(cpu, test_bit(apicid, present_apic_map));
	}
}

void topology_reset_possible_cpus_up(void)
{
	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	set_cpu_present(0, true);
	set_cpu_possible(0, true);
	bitmap_zero(present_apic_map, TOPO_MAX_APICID);
	if (topo_info.boot_apic_id != TOPO_BAD_APICID)
		set_bit(topo_info.boot_apic_id, present_apic_map);
}

void topology_registry_reset(void)
{
	for (unsigned int i = 0; i < NR_CPUS; i++) {
		cpu_apic_ids[i] = x86_cpu_to_apicid[i] = TOPO_BAD_APICID;
		x86_cpu_to_acpiid[i] = ~0u;
	}
	topo_info = {1, 0, 0, TOPO_BAD_APICID, TOPO_BAD_APICID};
	bitmap_zero(present_apic_map, TOPO_MAX_APICID);
	for (auto &m : domain_apic_maps)
		bitmap_zero(m, TOPO_MAX_APICID);
	primary_thread_mask = 0;
	max_possible_cpus = NR_CPUS;
}

namespace {
constexpr const char *domain_names[TOPO_MAX_DOMAIN] = {"Thread", "Core", "Module", "Tile", "Die", "DieGrp", "Package"};
} // namespace

void topo_domains_show(struct seq_buf *s)
{
	unsigned int max_threads = 1;
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		max_threads *= x86_topo_system.dom_size[d];
		seq_buf_printf(s, "domain: %-10s shift: %u dom_size: %5u max_threads: %5u\n", domain_names[d],
			       x86_topo_system.dom_shifts[d], x86_topo_system.dom_size[d], max_threads);
	}
}

void topo_cpu_show(struct seq_buf *s, unsigned int cpu)
{
	const struct x86_cpu_info *c = &cpu_data(cpu);
	const struct cpuinfo_topology *t = &c->topology;

	seq_buf_printf(s, "online:              %d\n", cpu_online(cpu) ? 1 : 0);
	if (!c->filled)
		return;
	seq_buf_printf(s, "initial_apicid:      %x\n", t->initial_apicid);
	seq_buf_printf(s, "apicid:              %x\n", t->apicid);
	seq_buf_printf(s, "pkg_id:              %u\n", t->pkg_id);
	seq_buf_printf(s, "die_id:              %u\n", t->die_id);
	seq_buf_printf(s, "cu_id:               %u\n", t->cu_id);
	seq_buf_printf(s, "core_id:             %u\n", t->core_id);
	seq_buf_printf(s, "logical_pkg_id:      %u\n", t->logical_pkg_id);
	seq_buf_printf(s, "logical_die_id:      %u\n", t->logical_die_id);
	seq_buf_printf(s, "llc_id:              %u\n", t->llc_id);
	seq_buf_printf(s, "l2c_id:              %u\n", t->l2c_id);
	seq_buf_printf(s, "amd_node_id:         %u\n", t->amd_node_id);
	seq_buf_printf(s, "amd_nodes_per_pkg:   %u\n", __amd_nodes_per_pkg);
	seq_buf_printf(s, "num_threads:         %u\n", __num_threads_per_package);
	seq_buf_printf(s, "num_cores:           %u\n", __num_cores_per_package);
	seq_buf_printf(s, "max_dies_per_pkg:    %u\n", __max_dies_per_package);
	seq_buf_printf(s, "max_threads_per_core:%u\n", __max_threads_per_core);
}
