// Processor sets and services that the library needs before their owners
// are built. Every definition is weak: the real one replaces it when linked in.
#include <kavro/cpumask.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/uaccess.h>

// Stand-in until processor bring-up exists: only the boot processor is possible, present and online.
__weak unsigned int nr_cpu_ids = NR_CPUS;
__weak struct cpumask __cpu_possible_mask = {{0x1}};
__weak struct cpumask __cpu_present_mask = {{0x1}};
__weak struct cpumask __cpu_online_mask = {{0x1}};
__weak struct cpumask __cpu_dying_mask = {{0}};
__weak atomic_t __num_online_cpus = ATOMIC_INIT(1);

// Stand-in until the driver model exists: no driver unbinds yet, so the action is never due and nothing is recorded.
__weak int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	return 0;
}
