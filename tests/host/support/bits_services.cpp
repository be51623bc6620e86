// Host versions of the processor sets, SMT sibling sets and managed-device
// actions. Weak, so that the real routines take over once they are part of
// the library.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/devres.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/smp.h>
#include "bits_services.h"

__weak unsigned int nr_cpu_ids = NR_CPUS;
__weak struct cpumask __cpu_possible_mask = {{0xf}};
__weak struct cpumask __cpu_present_mask = {{0xf}};
__weak struct cpumask __cpu_online_mask = {{0xf}};
__weak struct cpumask __cpu_dying_mask = {{0}};
__weak atomic_t __num_online_cpus = ATOMIC_INIT(4);
__weak struct cpumask cpu_sibling_map[NR_CPUS] = {{{0x1}}, {{0x2}}, {{0x4}}, {{0x8}}};

namespace {
// Each test thread acts as its own processor: threads are numbered round the
// processors in the order they first ask, the main thread first.
int first_cpu_of_thread()
{
	static int next;
	return __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % NR_CPUS;
}
thread_local int this_cpu = first_cpu_of_thread();

struct devm_action {
	struct device *dev;
	void (*action)(void *);
	void *data;
};
devm_action devm_actions[64];
bool devm_fail_next;
} // namespace

__weak unsigned int smp_processor_id(void) { return this_cpu; }

__weak int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	if (devm_fail_next) {
		devm_fail_next = false;
		return -ENOMEM;
	}
	for (auto &a : devm_actions) {
		if (!a.action) {
			a = {dev, action, data};
			return 0;
		}
	}
	return -ENOMEM;
}


namespace host {
void set_cpus(unsigned long possible, unsigned long present, unsigned long online, unsigned int nr_ids)
{
	__cpu_possible_mask.bits[0] = possible;
	__cpu_present_mask.bits[0] = present;
	__cpu_online_mask.bits[0] = online;
	nr_cpu_ids = nr_ids;
	atomic_set(&__num_online_cpus, hweight32(online));
}

void set_smt_siblings(const unsigned long *groups, size_t count)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		cpu_sibling_map[cpu].bits[0] = 1UL << cpu;
	for (size_t g = 0; g < count; g++)
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (groups[g] & (1UL << cpu))
				cpu_sibling_map[cpu].bits[0] = groups[g];
}

void set_this_cpu(int cpu) { this_cpu = cpu; }

void fail_next_devm_action() { devm_fail_next = true; }

int devm_action_count(struct device *dev)
{
	int n = 0;
	for (auto &a : devm_actions)
		n += a.action && a.dev == dev;
	return n;
}

int release_devm_actions(struct device *dev)
{
	int n = 0;
	for (auto &a : devm_actions) {
		if (a.action && a.dev == dev) {
			a.action(a.data);
			a = {};
			n++;
		}
	}
	return n;
}
} // namespace host
