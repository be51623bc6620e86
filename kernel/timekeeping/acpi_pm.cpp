// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz.
#include <kavro/clocksource.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <x86/io.h>

#include "tk_internal.h"

u32 pmtmr_ioport;

namespace {
constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xffffff;

void (*suspend_resume_cb)(void *data, bool suspend);
void *suspend_resume_data;

u32 read_pmtmr(void) { return inl(static_cast<u16>(pmtmr_ioport)) & ACPI_PM_MASK; }

u64 acpi_pm_read(struct clocksource *cs) { return read_pmtmr(); }

void acpi_pm_suspend(struct clocksource *cs)
{
	if (suspend_resume_cb)
		suspend_resume_cb(suspend_resume_data, true);
}

void acpi_pm_resume(struct clocksource *cs)
{
	if (suspend_resume_cb)
		suspend_resume_cb(suspend_resume_data, false);
}

struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.suspend = acpi_pm_suspend,
	.resume = acpi_pm_resume,
};

// Checks the rate against PIT channel 2 over 30 ms; true when within 5 %.
bool verify_pmtmr_rate(void)
{
	u8 v = inb(0x61);
	outb(static_cast<u8>((v & ~0x03) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb(0xd3, 0x42); // 35,795 = 30 ms of PIT input
	outb(0x8b, 0x42);
	u32 start = read_pmtmr();
	unsigned long guard = 0;
	while (!(inb(0x61) & 0x20)) {
		// A channel that never runs out would hang start-up.
		if (++guard > 100000000)
			break;
	}
	u32 delta = (read_pmtmr() - start) & ACPI_PM_MASK;
	constexpr u32 expected = 107385;
	if (delta < expected - expected / 20 || delta > expected + expected / 20) {
		pr_info("PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
			static_cast<unsigned long>(100ULL * delta / expected));
		return false;
	}
	return true;
}

int __init parse_pmtmr(char *arg)
{
	unsigned int base;

	if (!arg || kstrtouint(arg, 16, &base)) {
		pr_warn("PMTMR: invalid 'pmtmr=' value: '%s'\n", arg ? arg : "");
		return 1;
	}
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
} // namespace

early_param("pmtmr", parse_pmtmr);

int acpi_pm_check_counter(void)
{
	for (int j = 0; j < 10; j++) {
		udelay(100 * j);
		u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		int i;
		for (i = 0; i < 10000; i++) {
			u64 value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < value1 && value2 < 0xfff)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				static_cast<unsigned long long>(value1), static_cast<unsigned long long>(value2));
			pmtmr_ioport = 0;
			return -22;
		}
		if (i == 10000) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
				static_cast<unsigned long long>(value1));
			pmtmr_ioport = 0;
			return -19;
		}
	}
	return 0;
}

int init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -19;
	int ret = acpi_pm_check_counter();
	if (ret)
		return ret;
	if (!verify_pmtmr_rate()) {
		pmtmr_ioport = 0;
		return -19;
	}
	if (tsc_clocksource_watchdog_disabled())
		clocksource_acpi_pm.flags |= CLOCK_SOURCE_MUST_VERIFY;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend), void *data)
{
	suspend_resume_cb = cb;
	suspend_resume_data = data;
}

void acpi_pmtmr_unregister_suspend_resume_callback(void)
{
	suspend_resume_cb = nullptr;
	suspend_resume_data = nullptr;
}
