// What readers of processor times need before the scheduler accounts them.
#include <kavro/compiler.h>
#include <kavro/kernel_stat.h>
#include <kavro/string.h>

// Stand-in until the scheduler accounts time: no processor time has been counted.
__weak void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu)
{
	memset(dst, 0, sizeof(*dst));
}
