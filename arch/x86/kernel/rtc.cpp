// The battery-backed CMOS clock: locked access to its registers, the
// persistent wall clock built on them, and the platform RTC device.
#include <kavro/init.h>
#include <kavro/cpu.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/ioport.h>
#include <kavro/mc146818rtc.h>
#include <kavro/printk.h>
#include <kavro/rtc.h>
#include <x86/io.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/x86_init.h>

volatile unsigned long cmos_lock;

namespace {
// Takes cmos_lock with the owner tag; interrupts are already off.
void lock_cmos(unsigned char addr)
{
	const unsigned long tag = cmos_lock_tag(smp_processor_id(), addr);

	for (;;) {
		while (__atomic_load_n(&cmos_lock, __ATOMIC_RELAXED))
			cpu_relax();
		unsigned long expected = 0;
		if (__atomic_compare_exchange_n(&cmos_lock, &expected, tag, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
	}
}

void unlock_cmos() { __atomic_store_n(&cmos_lock, 0UL, __ATOMIC_RELEASE); }
} // namespace

unsigned char rtc_cmos_read(unsigned char addr)
{
	const unsigned long flags = arch_local_irq_save();
	lock_cmos(addr);
	outb(addr, RTC_PORT_INDEX);
	const unsigned char val = inb(RTC_PORT_DATA);
	unlock_cmos();
	arch_local_irq_restore(flags);
	return val;
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	const unsigned long flags = arch_local_irq_save();
	lock_cmos(addr);
	outb(addr, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
	unlock_cmos();
	arch_local_irq_restore(flags);
}

void mach_get_cmos_time(struct timespec64 *now)
{
	struct rtc_time tm;

	if (mc146818_get_time(&tm, 1000)) {
		pr_err("Unable to read current time from RTC\n");
		now->tv_sec = now->tv_nsec = 0;
		return;
	}
	now->tv_sec = rtc_tm_to_time64(&tm);
	now->tv_nsec = 0;
}

int mach_set_cmos_time(const struct timespec64 *now)
{
	struct rtc_time tm;

	rtc_time64_to_tm(now->tv_sec, &tm);
	if (rtc_valid_tm(&tm) != 0) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", __func__,
		       static_cast<unsigned long long>(now->tv_sec));
		return -EINVAL;
	}
	int ret = mc146818_set_time(&tm);
	if (ret) {
		pr_err("%s: RTC write failed with error %d\n", __func__, ret);
		return ret;
	}
	return 0;
}

void read_persistent_clock64(struct timespec64 *ts) { x86_platform.get_wallclock(ts); }

int update_persistent_clock64(struct timespec64 now) { return x86_platform.set_wallclock(&now); }

namespace {
struct resource rtc_resources[] = {
	{RTC_PORT_INDEX, RTC_PORT_DATA, nullptr, IORESOURCE_IO},
	{8, 8, nullptr, IORESOURCE_IRQ},
};

struct platform_device rtc_device = {"rtc_cmos", -1, sizeof(rtc_resources) / sizeof(rtc_resources[0]),
				     rtc_resources};

const char *const rtc_pnp_ids[] = {"PNP0b00", "PNP0b01", "PNP0b02"};
} // namespace

// A device-initialisation step: registers the CMOS clock device unless the
// firmware describes one.
int __init add_rtc_cmos()
{
	for (const char *id : rtc_pnp_ids)
		if (pnp_device_with_id(id))
			return 0;
	if (!x86_platform.legacy.rtc)
		return -ENODEV;
	platform_device_register(&rtc_device);
	pr_info("platform rtc_cmos: registered platform RTC device (no PNP device found)\n");
	return 0;
}

device_initcall(add_rtc_cmos);
