// The /proc/cpuinfo text, frequency sampling, feature control, UMWAIT
// control and the APIC registry.
#include <string>
#include <gtest/gtest.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/seq_buf.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include "hwaccess_services.h"
#include "host_layer.h"

namespace {

int count_of(const char *log, const char *what)
{
	int n = 0;
	for (const char *p = strstr(log, what); p; p = strstr(p + strlen(what), what))
		n++;
	return n;
}

std::string render(const struct cpuinfo_view &v)
{
	static char buf[8192];
	struct seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	cpuinfo_render(&s, &v);
	EXPECT_FALSE(seq_buf_has_overflowed(&s));
	return std::string(buf, seq_buf_used(&s));
}

const char *cap_names[22 * 32];
const char *bug_names[64];

struct CpuinfoText : ::testing::Test {
	struct cpuinfo_topology topo = {};
	u32 caps[24] = {};
	struct cpuinfo_view v = {};

	void SetUp() override
	{
		cap_names[0] = "fpu";
		cap_names[4] = "tsc";
		cap_names[4 * 32 + 5] = "vmx";
		bug_names[3] = "spectre_v1";
		v.topo = &topo;
		v.capability = caps;
		v.cap_names = cap_names;
		v.bug_names = bug_names;
	}
};

TEST_F(CpuinfoText, FullBlock)
{
	topo = {.apicid = 6, .initial_apicid = 7, .pkg_id = 1, .core_id = 3};
	caps[0] = (1u << 0) | (1u << 1) | (1u << 4); // bit 1 has no name
	caps[4] = 1u << 5;
	caps[22] = (1u << 3) | (1u << 4);           // bug 4 has no name
	v.logical_cpu = 1;
	v.vendor_id = "GenuineIntel";
	v.family = 6;
	v.model = 85;
	v.model_name = "Model Processor @ 2.10GHz";
	v.stepping = 4;
	v.cpuid_level = 22;
	v.microcode = 0x2006e05;
	v.has_tsc = true;
	v.khz = 2100023;
	v.cache_size = 8192;
	v.siblings = 2;
	v.cpu_cores = 2;
	v.f00f_bug = true;
	v.has_vmx = true;
	v.vmx_words[0] = (1u << 5) | (1u << 24) | (1u << 8); // bit 8 has no name
	v.vmx_words[1] = 1u << 21;
	v.vmx_words[2] = 1u << 1;
	v.vmx_words[3] = 1u << 4;
	v.loops_per_jiffy = 4000123;
	v.clflush_size = 64;
	v.cache_alignment = 64;
	v.phys_bits = 46;
	v.virt_bits = 48;
	v.power_flags = (1u << 8) | (1u << 9) | (1u << 13);

	EXPECT_EQ(render(v), "processor\t: 1\n"
			     "vendor_id\t: GenuineIntel\n"
			     "cpu family\t: 6\n"
			     "model\t\t: 85\n"
			     "model name\t: Model Processor @ 2.10GHz\n"
			     "stepping\t: 4\n"
			     "microcode\t: 0x2006e05\n"
			     "cpu MHz\t\t: 2100.023\n"
			     "cache size\t: 8192 KB\n"
			     "physical id\t: 1\n"
			     "siblings\t: 2\n"
			     "core id\t\t: 3\n"
			     "cpu cores\t: 2\n"
			     "apicid\t\t: 6\n"
			     "initial apicid\t: 7\n"
			     "fdiv_bug\t: no\n"
			     "f00f_bug\t: yes\n"
			     "coma_bug\t: no\n"
			     "fpu\t\t: yes\n"
			     "fpu_exception\t: yes\n"
			     "cpuid level\t: 22\n"
			     "wp\t\t: yes\n"
			     "flags\t\t: fpu tsc vmx\n"
			     "vmx flags\t: vnmi flexpriority vtpr ept ipi_virt\n"
			     "bugs\t\t: spectre_v1\n"
			     "bogomips\t: 800.02\n"
			     "clflush size\t: 64\n"
			     "cache_alignment\t: 64\n"
			     "address sizes\t: 46 bits physical, 48 bits virtual\n"
			     "power management: cpb [13]\n\n");
}

TEST_F(CpuinfoText, MinimalBlockLeavesOutOptionalLines)
{
	v.vendor_id = "";
	v.model_name = "";
	v.cpuid_level = -1;
	v.has_vmx = true; // VMX word 0 empty: no vmx line
	std::string text = render(v);
	EXPECT_NE(text.find("vendor_id\t: unknown\n"), std::string::npos);
	EXPECT_NE(text.find("model name\t: unknown\n"), std::string::npos);
	EXPECT_NE(text.find("stepping\t: unknown\n"), std::string::npos);
	EXPECT_NE(text.find("cpuid level\t: -1\n"), std::string::npos);
	EXPECT_NE(text.find("flags\t\t:\nbugs\t\t:\nbogomips\t: 0.00\n"), std::string::npos);
	for (const char *absent : {"microcode", "cpu MHz", "cache size", "vmx flags"})
		EXPECT_EQ(text.find(absent), std::string::npos) << absent;
	EXPECT_EQ(text.substr(text.size() - 19), "power management:\n\n");

	v.stepping = 0;
	v.cpuid_level = 0; // CPUID present: stepping 0 is shown
	EXPECT_NE(render(v).find("stepping\t: 0\n"), std::string::npos);
}

TEST(CpuinfoSequence, WalksOnlineProcessors)
{
	struct cpumask saved = __cpu_online_mask;
	__cpu_online_mask.bits[0] = 0xa;
	loff_t pos = 0;
	EXPECT_EQ(c_start(nullptr, &pos), &cpu_info[1]);
	EXPECT_EQ(pos, 1);
	EXPECT_EQ(c_next(nullptr, &cpu_info[1], &pos), &cpu_info[3]);
	EXPECT_EQ(pos, 3);
	EXPECT_EQ(c_next(nullptr, &cpu_info[3], &pos), nullptr);
	EXPECT_EQ(pos, 4);
	pos = 2;
	EXPECT_EQ(c_start(nullptr, &pos), &cpu_info[3]);
	pos = 9;
	EXPECT_EQ(c_start(nullptr, &pos), nullptr);
	__cpu_online_mask = saved;
}

TEST(CpuinfoSequence, FillsViewFromRecord)
{
	struct x86_cpu_info *c = &cpu_info[2];
	memset(c, 0, sizeof(*c));
	strcpy(c->vendor_id, "AuthenticAMD");
	c->logical_cpu = 2;
	c->family = 0x19;
	c->cache_size = 512;
	c->topology.core_id = 5;
	c->vmx_words[0] = 1;
	struct cpuinfo_view v;
	cpuinfo_fill_view(c, &v);
	EXPECT_EQ(v.logical_cpu, 2u);
	EXPECT_STREQ(v.vendor_id, "AuthenticAMD");
	EXPECT_EQ(v.family, 0x19);
	EXPECT_EQ(v.cache_size, 512u);
	EXPECT_EQ(v.topo->core_id, 5u);
	EXPECT_FALSE(v.has_vmx);
	EXPECT_FALSE(v.has_tsc);
	EXPECT_EQ(v.siblings, static_cast<int>(cpumask_weight(&cpu_core_map[2])));
}

// --- frequency sampling ---

struct FreqTest : ::testing::Test {
	void SetUp() override
	{
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		memset(cpu_samples, 0, sizeof(cpu_samples));
		host::msr_reset();
		cpu_khz = 2000000;
		jiffies = 1000;
	}
};

TEST_F(FreqTest, TickSampleGivesFrequencyUntilItAges)
{
	set_bit(X86_FEATURE_APERFMPERF, reinterpret_cast<unsigned long *>(boot_cpu_data.capability));
	host::msr_define(0, 0xe8, 1000);
	host::msr_define(0, 0xe7, 5000);
	bp_init_aperfmperf();
	host::msr_define(0, 0xe8, 1000 + 300000);
	host::msr_define(0, 0xe7, 5000 + 200000);
	arch_scale_freq_tick();
	EXPECT_EQ(cpu_samples[0].acnt, 300000u);
	EXPECT_EQ(cpu_samples[0].mcnt, 200000u);
	EXPECT_EQ(cpu_samples[0].seq.sequence % 2, 0u);

	EXPECT_EQ(arch_freq_get_on_cpu(0), 3000000u);
	jiffies = 1002;
	EXPECT_EQ(arch_freq_get_on_cpu(0), 3000000u);
	jiffies = 1003; // three ticks old: the processor is idle
	EXPECT_EQ(arch_freq_get_on_cpu(0), 2000000u);
	// A processor that never ticked has no sample.
	EXPECT_EQ(arch_freq_get_on_cpu(1), 2000000u);
}

TEST_F(FreqTest, WithoutAperfmperfNothingIsSampled)
{
	host::msr_define(0, 0xe8, 7);
	arch_scale_freq_tick();
	EXPECT_EQ(cpu_samples[0].aperf, 0u);
	EXPECT_EQ(arch_freq_get_on_cpu(0), 2000000u);
}

// --- feature control ---

struct FeatCtlTest : ::testing::Test {
	struct x86_cpu_info c = {};
	void SetUp() override
	{
		host::msr_reset();
		host::printk_clear();
		c.capability[4] = 1u << 5; // vmx
		c.capability[9] = 1u << 2; // sgx
	}
};

TEST_F(FeatCtlTest, LockedWithoutVmxIsReportedOnce)
{
	host::msr_define(-1, 0x3a, 1);
	init_ia32_feat_ctl(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_VMX));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SGX));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE(7, 31)));
	EXPECT_EQ(host::msr_writes(0, 0x3a), 0);

	struct x86_cpu_info other = {};
	other.capability[4] = 1u << 5;
	init_ia32_feat_ctl(&other);
	EXPECT_FALSE(cpu_has(&other, X86_FEATURE_VMX));
	EXPECT_EQ(count_of(host::printk_log(), "x86/cpu: VMX (outside TXT) disabled by BIOS\n"), 1);
}

TEST_F(FeatCtlTest, UnlockedRegisterIsLockedAndVmxWordsFilled)
{
	host::msr_define(-1, 0x3a, 0);
	host::msr_define(-1, 0x481, static_cast<u64>(0xa0) << 32);                        // vnmi, posted_intr
	host::msr_define(-1, 0x482, static_cast<u64>((1u << 21) | (1u << 3)) << 32);     // tpr shadow, tsc offset
	host::msr_define(-1, 0x48b, static_cast<u64>(0x323) << 32);                      // vapic, ept, vpid, vapic_reg, vid
	host::msr_define(-1, 0x48c, (1ull << 32) | (1u << 21) | (1u << 0));              // invvpid, ept_ad, ept_x_only
	init_ia32_feat_ctl(&c);

	EXPECT_EQ(host::msr_value(0, 0x3a), 5u);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_VMX));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SGX)); // not enabled in the register
	EXPECT_EQ(c.vmx_words[0], 0xa0u | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 24) | (1u << 25));
	EXPECT_EQ(c.vmx_words[1], (1u << 21) | (1u << 3));
	EXPECT_EQ(c.vmx_words[2], 0x323u);
	EXPECT_EQ(c.vmx_words[3], 0u); // absent register reads as 0
	for (unsigned int f : {X86_FEATURE_TPR_SHADOW, X86_FEATURE_FLEXPRIORITY, X86_FEATURE_VNMI, X86_FEATURE_EPT,
			       X86_FEATURE_EPT_AD, X86_FEATURE_VPID})
		EXPECT_TRUE(cpu_has(&c, f)) << f;
}

TEST_F(FeatCtlTest, MissingRegisterWithdrawsVmxAndSgx)
{
	init_ia32_feat_ctl(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_VMX));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SGX));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE(7, 31)));
}

// --- UMWAIT control ---

TEST(UmwaitTest, ControlFiles)
{
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	host::msr_reset();
	EXPECT_EQ(umwait_init(), -ENODEV);

	boot_cpu_data.capability[16] = 1u << 5; // waitpkg
	host::msr_define(-1, 0xe1, 0x1234);
	ASSERT_EQ(umwait_init(), 0);
	EXPECT_EQ(umwait_control_saved, 0x1234u);
	EXPECT_EQ(host::msr_value(0, 0xe1), 100000u);

	char buf[32];
	EXPECT_EQ(enable_c02_show(buf), 2);
	EXPECT_STREQ(buf, "1\n");
	EXPECT_EQ(enable_c02_store("0\n", 2), 2);
	EXPECT_EQ(umwait_control_value, 100001u);
	EXPECT_EQ(host::msr_value(1, 0xe1), 100001u);

	EXPECT_EQ(max_time_store("100001", 6), -EINVAL);
	EXPECT_EQ(max_time_store("abc", 3), -EINVAL);
	EXPECT_EQ(enable_c02_store("maybe", 5), -EINVAL);
	EXPECT_EQ(umwait_control_value, 100001u);

	EXPECT_EQ(max_time_store("200000\n", 7), 7);
	EXPECT_EQ(umwait_control_value, 200001u); // C0.2 stays disabled
	EXPECT_EQ(host::msr_value(3, 0xe1), 200001u);
	max_time_show(buf);
	EXPECT_STREQ(buf, "200000\n");
	enable_c02_show(buf);
	EXPECT_STREQ(buf, "0\n");
}

// --- APIC registry ---

struct RegistryTest : ::testing::Test {
	unsigned int saved_nr;
	struct cpumask saved_possible, saved_present;
	void SetUp() override
	{
		saved_nr = nr_cpu_ids;
		saved_possible = __cpu_possible_mask;
		saved_present = __cpu_present_mask;
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		host::printk_clear();
		topology_registry_reset();
		// Two threads per core, eight cores per package.
		struct topology_scan sys = {};
		sys.dom_shifts[TOPO_SMT_DOMAIN] = 1;
		for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
			sys.dom_shifts[d] = 4;
		topology_set_system(&sys);
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_nr;
		__cpu_possible_mask = saved_possible;
		__cpu_present_mask = saved_present;
	}
};

TEST_F(RegistryTest, RegistrationQueriesAndHotplug)
{
	topology_register_boot_apic(0);
	topology_register_apic(1, 11, true);
	topology_register_apic(0x12, 12, true);
	topology_register_apic(0x13, 13, false);
	topology_register_apic(0x100, 0, true);
	EXPECT_NE(strstr(host::printk_log(), "CPU topo: APIC ID 100 exceeds kernel limit of: ff\n"), nullptr);
	EXPECT_EQ(topo_info.rejected, 1u);
	EXPECT_EQ(topo_info.assigned, 3u);
	EXPECT_EQ(topo_info.disabled, 1u);
	EXPECT_EQ(cpu_apic_ids[2], 0x12u);
	EXPECT_EQ(x86_cpu_to_acpiid[1], 11u);
	EXPECT_TRUE(arch_match_cpu_phys_id(2, 0x12));
	EXPECT_FALSE(arch_match_cpu_phys_id(2, 0x13));

	EXPECT_EQ(topology_get_logical_id(0x12, TOPO_PKG_DOMAIN), 1);
	EXPECT_EQ(topology_get_logical_id(0x13, TOPO_SMT_DOMAIN), 3);
	EXPECT_EQ(topology_get_logical_id(0x22, TOPO_PKG_DOMAIN), -19);
	EXPECT_EQ(topology_get_logical_id(0x300, TOPO_SMT_DOMAIN), -34);

	EXPECT_EQ(topology_unit_count(0x12, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 2u);
	EXPECT_EQ(topology_unit_count(0x12, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN), 1u);
	EXPECT_EQ(topology_unit_count(0x0, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN), 2u);
	EXPECT_EQ(topology_unit_count(0x12, TOPO_DIE_DOMAIN, TOPO_DIE_DOMAIN), 1u);
	EXPECT_EQ(topology_unit_count(0x12, TOPO_PKG_DOMAIN, TOPO_CORE_DOMAIN), 0u);
	EXPECT_EQ(topology_unit_count(0x40, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 0u);

	topology_init_possible_cpus();
	EXPECT_EQ(nr_cpu_ids, 4u);
	EXPECT_EQ(cpu_apic_ids[3], 0x13u); // the hot-pluggable APIC gets the next number
	EXPECT_EQ(cpumask_bits(cpu_possible_mask)[0], 0xfu);
	EXPECT_EQ(cpumask_bits(cpu_present_mask)[0], 0x7u);
	EXPECT_EQ(__max_logical_packages, 2u);
	EXPECT_EQ(__max_threads_per_core, 2u);
	EXPECT_EQ(primary_thread_mask, 0x5u);
	EXPECT_NE(strstr(host::printk_log(), "CPU topo: Allowing 3 present CPUs plus 1 hotplug CPUs\n"), nullptr);
	EXPECT_NE(strstr(host::printk_log(), "CPU topo: Rejected CPUs 1\n"), nullptr);

	EXPECT_EQ(topology_hotplug_apic(0x13, 13), 3);
	EXPECT_TRUE(cpu_present(3));
	topology_hotunplug_apic(3);
	EXPECT_FALSE(cpu_present(3));
	EXPECT_EQ(x86_cpu_to_apicid[3], TOPO_BAD_APICID);
	EXPECT_EQ(topology_hotplug_apic(0x13, 13), 3); // same number again
	EXPECT_EQ(topology_hotplug_apic(0x14, 0), -19);
	EXPECT_EQ(topology_hotplug_apic(0x1ff, 0), -22);
}

TEST_F(RegistryTest, PossibleCpusLimit)
{
	char arg[] = "1";
	EXPECT_EQ(setup_possible_cpus(arg), 0);
	topology_apply_cmdline_limits_early();
	EXPECT_NE(strstr(host::printk_log(), "CPU topo: Limiting to 1 possible CPUs\n"), nullptr);
	EXPECT_EQ(nr_cpu_ids, 1u);

	topology_register_boot_apic(0);
	topology_register_apic(2, 2, true);
	topology_register_apic(4, 4, true);
	EXPECT_EQ(count_of(host::printk_log(), "CPU topo: CPU limit of 1 reached. Ignoring further CPUs\n"), 1);
	EXPECT_EQ(topo_info.rejected, 2u);
	topology_init_possible_cpus();
	EXPECT_NE(strstr(host::printk_log(), "CPU topo: Rejected CPUs 2\n"), nullptr);
	EXPECT_EQ(cpumask_bits(cpu_possible_mask)[0], 0x1u);
}

TEST_F(RegistryTest, DomainsText)
{
	char buf[1024];
	struct seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	topo_domains_show(&s);
	EXPECT_STREQ(seq_buf_str(&s), "domain: Thread     shift: 1 dom_size:     2 max_threads:     2\n"
				      "domain: Core       shift: 4 dom_size:     8 max_threads:    16\n"
				      "domain: Module     shift: 4 dom_size:     1 max_threads:    16\n"
				      "domain: Tile       shift: 4 dom_size:     1 max_threads:    16\n"
				      "domain: Die        shift: 4 dom_size:     1 max_threads:    16\n"
				      "domain: DieGrp     shift: 4 dom_size:     1 max_threads:    16\n"
				      "domain: Package    shift: 4 dom_size:     1 max_threads:    16\n");
}

TEST_F(RegistryTest, ProcessorText)
{
	char buf[1024];
	struct seq_buf s;
	struct x86_cpu_info saved = cpu_info[1];
	memset(&cpu_info[1], 0, sizeof(cpu_info[1]));
	seq_buf_init(&s, buf, sizeof(buf));
	topo_cpu_show(&s, 1);
	EXPECT_STREQ(seq_buf_str(&s), cpu_online(1) ? "online:              1\n" : "online:              0\n");

	cpu_info[1].filled = 1;
	cpu_info[1].topology = {.apicid = 0x1a, .initial_apicid = 0x1a, .pkg_id = 1, .cu_id = 0xff, .core_id = 5};
	seq_buf_init(&s, buf, sizeof(buf));
	topo_cpu_show(&s, 1);
	std::string text = seq_buf_str(&s);
	EXPECT_NE(text.find("initial_apicid:      1a\napicid:              1a\npkg_id:              1\n"), std::string::npos);
	EXPECT_NE(text.find("cu_id:               255\ncore_id:             5\n"), std::string::npos);
	EXPECT_NE(text.find("max_threads_per_core:1\n"), std::string::npos);
	cpu_info[1] = saved;
}

} // namespace
