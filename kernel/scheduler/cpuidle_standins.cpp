// The processor-idle framework as the idle loop sees it before idle drivers
// and governors exist.
#include <kavro/cpuidle.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>

// Stand-in until the processor-idle framework exists: no processor has an idle device.
__weak struct cpuidle_device *cpuidle_get_device(void) { return nullptr; }
// Stand-in until the processor-idle framework exists: no idle driver is registered.
__weak struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev) { return nullptr; }
// Stand-in until the processor-idle framework exists: idle states are usable only with both a device and a driver.
__weak bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev) { return !drv || !dev; }
// Stand-in until idle governors exist: the shallowest state.
__weak int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick) { return 0; }
// Stand-in until the processor-idle framework exists: no state is entered; interrupts are enabled as on return from one.
__weak int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	arch_local_irq_enable();
	return -ENODEV;
}
// Stand-in until idle governors exist: nothing learns from the outcome.
__weak void cpuidle_reflect(struct cpuidle_device *dev, int index) {}
// Stand-in until the processor-idle framework exists: the shallowest state.
__weak int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns)
{
	return 0;
}
// Stand-in until the processor-idle framework exists: without idle devices there is no limit to record.
__weak void cpuidle_use_deepest_state(u64 latency_limit_ns) {}
