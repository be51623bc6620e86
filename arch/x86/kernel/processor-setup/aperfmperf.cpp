// The current frequency of each processor, sampled from the APERF and
// MPERF counters on every scheduler tick.
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/dump_stack.h>
#include <kavro/jiffies.h>
#include <kavro/math.h>
#include <kavro/seqlock.h>
#include <x86/cpufeature.h>
#include <x86/cpuinfo.h>
#include <x86/msr.h>
#include <x86/processor.h>

#define MSR_IA32_MPERF 0xe7
#define MSR_IA32_APERF 0xe8

constinit struct freq_sample cpu_samples[NR_CPUS];

namespace {

void init_counter_refs(void)
{
	struct freq_sample *s = &cpu_samples[smp_processor_id()];
	unsigned long flags = arch_local_irq_save();

	s->aperf = native_read_msr(MSR_IA32_APERF);
	s->mperf = native_read_msr(MSR_IA32_MPERF);
	arch_local_irq_restore(flags);
}

} // namespace

void bp_init_aperfmperf(void)
{
	if (boot_cpu_has(X86_FEATURE_APERFMPERF))
		init_counter_refs();
}

void ap_init_aperfmperf(void)
{
	if (boot_cpu_has(X86_FEATURE_APERFMPERF))
		init_counter_refs();
}

void arch_scale_freq_tick(void)
{
	if (!boot_cpu_has(X86_FEATURE_APERFMPERF))
		return;
	struct freq_sample *s = &cpu_samples[smp_processor_id()];
	u64 aperf = native_read_msr(MSR_IA32_APERF);
	u64 mperf = native_read_msr(MSR_IA32_MPERF);
	u64 acnt = aperf - s->aperf, mcnt = mperf - s->mperf;

	s->aperf = aperf;
	s->mperf = mperf;

	write_seqcount_begin(&s->seq);
	s->last_update = jiffies;
	s->acnt = acnt;
	s->mcnt = mcnt;
	write_seqcount_end(&s->seq);
}

// A sample older than this many ticks belongs to an idle processor.
#define MAX_SAMPLE_AGE 2

unsigned int arch_freq_get_on_cpu(int cpu)
{
	if (boot_cpu_has(X86_FEATURE_APERFMPERF) && cpu >= 0 && cpu < NR_CPUS) {
		const struct freq_sample *s = &cpu_samples[cpu];
		unsigned int seq;
		u32 last;
		u64 acnt, mcnt;

		do {
			seq = read_seqcount_begin(&s->seq);
			last = s->last_update;
			acnt = s->acnt;
			mcnt = s->mcnt;
		} while (read_seqcount_retry(&s->seq, seq));

		if (mcnt && static_cast<u32>(jiffies) - last <= MAX_SAMPLE_AGE) {
			return static_cast<unsigned int>(div64_u64(static_cast<u64>(cpu_khz) * acnt, mcnt));
		}
	}
	unsigned int khz = cpu >= 0 ? cpufreq_quick_get(cpu) : 0;
	return khz ? khz : cpu_khz;
}
