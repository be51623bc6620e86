// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz.
#include <kavro/clocksource.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <x86/io.h>
#include <x86/pci-early.h>

#include "tk_internal.h"

u32 pmtmr_ioport;

namespace {
constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xffffff;

void (*suspend_resume_cb)(void *data, bool suspend);
void *suspend_resume_data;

u32 read_pmtmr(void) { return inl(static_cast<u16>(pmtmr_ioport)) & ACPI_PM_MASK; }

u64 acpi_pm_read(struct clocksource *cs) { return read_pmtmr(); }

// Some chipsets do not latch the counter: a read may catch it between two
// carries. Three reads in order (allowing for one wrap) are believed.
u64 acpi_pm_read_verified(struct clocksource *cs)
{
	u32 v1, v2, v3;

	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

bool acpi_pm_good; // the administrator vouches for the timer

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

constexpr u32 PIT_CHECK_COUNT = 35795; // 30 ms of PIT input
constexpr u32 PIT_EARLY_COUNT = PIT_CHECK_COUNT / 10;

// PIT input ticks channel 2 has counted down from PIT_CHECK_COUNT (more
// than that once it has run out and wrapped).
u32 pit2_elapsed(void)
{
	outb(0x80, 0x43); // latch channel 2
	u32 lo = inb(0x42);
	u32 hi = inb(0x42);
	return (PIT_CHECK_COUNT - ((hi << 8) | lo)) & 0xffff;
}

// Checks the rate against PIT channel 2 over 30 ms; true when within 5 %.
// Both counters run off the same crystal, so after 3 ms the ratio is known
// well enough: a rate that lies 1 % inside both limits there (the margin
// covers the few ticks the reads themselves take) passes at once, and only
// a doubtful one waits for the whole 30 ms.
bool verify_pmtmr_rate(void)
{
	// 30 ms of a 3.579545 MHz counter, within 5 %.
	constexpr u32 expected = 107385, lowest = 102015, highest = 112754;
	u8 v = inb(0x61);
	outb(static_cast<u8>((v & ~0x03) | 0x01), 0x61);
	outb(0xb0, 0x43);
	outb(static_cast<u8>(PIT_CHECK_COUNT & 0xff), 0x42);
	outb(static_cast<u8>(PIT_CHECK_COUNT >> 8), 0x42);
	u32 start = read_pmtmr();
	unsigned long guard = 0;
	bool looked = false;
	while (!(inb(0x61) & 0x20)) {
		// A channel that never runs out would hang start-up.
		if (++guard > 100000000)
			break;
		if (looked)
			continue;
		const u32 before = pit2_elapsed();
		if (before < PIT_EARLY_COUNT)
			continue;
		looked = true;
		const u64 pm = (read_pmtmr() - start) & ACPI_PM_MASK;
		const u32 after = pit2_elapsed();
		if (after > PIT_CHECK_COUNT)
			break; // ran out meanwhile: judge the whole window
		// The PM count covers between before and after PIT ticks.
		if (pm * PIT_CHECK_COUNT * 100 >= static_cast<u64>(lowest) * after * 101 &&
		    pm * PIT_CHECK_COUNT * 100 <= static_cast<u64>(highest) * before * 99)
			return true;
	}
	u32 delta = (read_pmtmr() - start) & ACPI_PM_MASK;
	if (delta < lowest || delta > highest) {
		pr_info("PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
			static_cast<unsigned long>(100ULL * delta / expected));
		return false;
	}
	return true;
}

int __init acpi_pm_good_setup(char *arg)
{
	acpi_pm_good = true;
	return 1;
}

void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_verified;
	clocksource_acpi_pm.rating = 120;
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

__setup("pmtmr=", parse_pmtmr);
__setup("acpi_pm_good", acpi_pm_good_setup);

bool acpi_pm_check_chipset(u16 vendor, u16 device, u8 revision)
{
	if (acpi_pm_good)
		return false;
	if (vendor == 0x8086 && device == 0x7113) {
		// PIIX4 before revision 3 reads the counter unlatched.
		if (revision >= 3)
			return false;
		pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
			"* this clock source is slow. Consider trying other clock sources\n");
	} else if ((vendor == 0x8086 && device == 0x24c0) || (vendor == 0x1166 && device == 0x0009)) {
		// ICH4 and ServerWorks LE: some parts have the fault.
		pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
			"* this clock source is slow. If you are sure your timer does not have\n"
			"* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	} else {
		return false;
	}
	acpi_pm_need_workaround();
	return true;
}

namespace {
// The chipsets sit on bus 0: look each function up in configuration space.
void acpi_pm_check_chipsets(void)
{
	for (u8 slot = 0; slot < 32; slot++) {
		for (u8 func = 0; func < 8; func++) {
			u32 id = read_pci_config(0, slot, func, 0x00);
			if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0) {
				if (!func)
					break; // no device in this slot
				continue;
			}
			u8 rev = read_pci_config_byte(0, slot, func, 0x08);
			if (acpi_pm_check_chipset(static_cast<u16>(id), static_cast<u16>(id >> 16), rev))
				return;
			// Only a multi-function device has functions beyond 0.
			if (!func && !(read_pci_config_byte(0, slot, 0, 0x0e) & 0x80))
				break;
		}
	}
}
} // namespace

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
	acpi_pm_check_chipsets();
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
