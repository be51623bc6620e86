// Stand-ins for the services the legacy PC code calls whose owners are not
// built yet. Each is weak, so that the real service replaces it unchanged.
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/ioport.h>
#include <kavro/irq.h>
#include <kavro/mc146818rtc.h>
#include <kavro/rtc.h>
#include <kavro/string.h>
#include <x86/i8259.h>
#include <x86/io.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/legacy_pc.h>
#include <x86/legacy_standins.h>
#include <x86/x86_init.h>

// Stand-in until firmware identification exists: no strings are known, so
// no row matches; the matcher itself is the real one.
__weak const char *dmi_ident[DMI_STRING_MAX];

__weak int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;

	for (const struct dmi_system_id *d = list; d->ident || d->matches[0].slot; d++) {
		bool match = true;
		for (const struct dmi_strmatch &m : d->matches) {
			if (m.slot == DMI_NONE)
				break;
			const char *have = m.slot < DMI_STRING_MAX ? dmi_ident[m.slot] : nullptr;
			if (!have || (m.exact_match ? strcmp(have, m.substr) != 0 : !strstr(have, m.substr))) {
				match = false;
				break;
			}
		}
		if (!match)
			continue;
		count++;
		if (d->callback && d->callback(d))
			break;
	}
	return count;
}

// Stand-in until firmware identification exists: the BIOS year is unknown.
__weak int dmi_get_bios_year() { return -ENXIO; }

// Stand-in until the Plug-and-Play bus exists: no devices.
__weak bool pnp_device_with_id(const char *id) { return false; }

// Stand-in until the driver model exists: nothing to bind the device to.
__weak int platform_device_register(struct platform_device *pdev) { return 0; }

// Stand-in until system suspend exists: the steps are kept in a list that nothing walks yet.
__weak struct syscore_ops *syscore_ops_list;
__weak void register_syscore_ops(struct syscore_ops *ops)
{
	ops->next = syscore_ops_list;
	syscore_ops_list = ops;
}

// Stand-in until the memory map is built: an empty table.
namespace {
struct e820_table e820_table_empty;
}
__weak struct e820_table *e820_table = &e820_table_empty;
// Stand-in until the PCI host bridges exist: windows are not clipped.
__weak bool pci_use_e820;

// Stand-ins until the interrupt core exists: one chip and handler record per
// legacy line, and status bits; lines are not switched on or off yet.
__weak unsigned long io_apic_irqs;
// Stand-in until the firmware tables are read: no compatibility claim.
__weak int pcat_compatible;


// Stand-ins until the clock-class library exists: binary or BCD registers,
// 24- or 12-hour mode, years 1970 to 2069.
__weak spinlock_t rtc_lock;

namespace {
constexpr unsigned bcd2bin(unsigned v) { return (v & 0x0f) + (v >> 4) * 10; }
constexpr unsigned bin2bcd(unsigned v) { return ((v / 10) << 4) | (v % 10); }
constexpr int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr bool is_leap_year(unsigned year) { return (!(year % 4) && (year % 100)) || !(year % 400); }
int month_days(int month, unsigned year) { return days_in_month[month] + (is_leap_year(year) && month == 1); }
} // namespace

__weak int mc146818_get_time(struct rtc_time *time, int timeout)
{
	unsigned char sec, min, hour, mday, mon, year, ctrl;
	unsigned long flags;

	for (;;) {
		// Wait for an update in progress to end (it takes at most 2 ms).
		int waited = 0;
		while (rtc_cmos_read(RTC_REG_A) & RTC_UIP) {
			if (waited++ >= timeout)
				return -EIO;
			mdelay(1);
		}
		spin_lock_irqsave(&rtc_lock, flags);
		sec = rtc_cmos_read(RTC_SECONDS);
		min = rtc_cmos_read(RTC_MINUTES);
		hour = rtc_cmos_read(RTC_HOURS);
		mday = rtc_cmos_read(RTC_DAY_OF_MONTH);
		mon = rtc_cmos_read(RTC_MONTH);
		year = rtc_cmos_read(RTC_YEAR);
		ctrl = rtc_cmos_read(RTC_REG_B);
		const bool again = (rtc_cmos_read(RTC_REG_A) & RTC_UIP) || rtc_cmos_read(RTC_SECONDS) != sec;
		spin_unlock_irqrestore(&rtc_lock, flags);
		if (!again)
			break;
	}

	const bool pm = !(ctrl & RTC_24H) && (hour & 0x80);
	hour &= ~0x80;
	if (!(ctrl & RTC_DM_BINARY)) {
		sec = bcd2bin(sec);
		min = bcd2bin(min);
		hour = bcd2bin(hour);
		mday = bcd2bin(mday);
		mon = bcd2bin(mon);
		year = bcd2bin(year);
	}
	if (!(ctrl & RTC_24H))
		hour = hour % 12 + (pm ? 12 : 0);

	time->tm_sec = sec;
	time->tm_min = min;
	time->tm_hour = hour;
	time->tm_mday = mday;
	time->tm_mon = mon - 1;
	time->tm_year = year < 70 ? year + 100 : year;
	time->tm_wday = time->tm_yday = time->tm_isdst = 0;
	return rtc_valid_tm(time);
}

__weak int mc146818_set_time(struct rtc_time *time)
{
	unsigned long flags;

	if (time->tm_year < 70 || time->tm_year >= 170)
		return -EINVAL;
	unsigned vals[6] = {static_cast<unsigned>(time->tm_sec),      static_cast<unsigned>(time->tm_min),
			    static_cast<unsigned>(time->tm_hour),     static_cast<unsigned>(time->tm_mday),
			    static_cast<unsigned>(time->tm_mon + 1), static_cast<unsigned>(time->tm_year % 100)};
	constexpr unsigned char regs[6] = {RTC_SECONDS, RTC_MINUTES, RTC_HOURS, RTC_DAY_OF_MONTH, RTC_MONTH, RTC_YEAR};

	spin_lock_irqsave(&rtc_lock, flags);
	const unsigned char ctrl = rtc_cmos_read(RTC_REG_B);
	rtc_cmos_write(ctrl | RTC_SET, RTC_REG_B);
	for (int i = 0; i < 6; i++) {
		unsigned v = vals[i];
		if (!(ctrl & RTC_DM_BINARY))
			v = bin2bcd(v);
		if (i == 2 && !(ctrl & RTC_24H)) {
			const bool pm = vals[2] >= 12;
			const unsigned h12 = vals[2] % 12 ? vals[2] % 12 : 12;
			v = (ctrl & RTC_DM_BINARY ? h12 : bin2bcd(h12)) | (pm ? 0x80 : 0);
		}
		rtc_cmos_write(v, regs[i]);
	}
	rtc_cmos_write(ctrl & ~RTC_SET, RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

__weak int rtc_valid_tm(const struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > 8099 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 ||
	    tm->tm_mday > month_days(tm->tm_mon, tm->tm_year + 1900) || tm->tm_hour < 0 || tm->tm_hour > 23 ||
	    tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 59)
		return -EINVAL;
	return 0;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
namespace {
s64 days_from_civil(s64 y, unsigned m, unsigned d)
{
	y -= m <= 2;
	const s64 era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = static_cast<unsigned>(y - era * 400);
	const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<s64>(doe) - 719468;
}
} // namespace

__weak time64_t rtc_tm_to_time64(const struct rtc_time *tm)
{
	const s64 days = days_from_civil(tm->tm_year + 1900LL, tm->tm_mon + 1, tm->tm_mday);
	return ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60LL + tm->tm_sec;
}

__weak void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	struct tm t;

	time64_to_tm(time, 0, &t);
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = static_cast<int>(t.tm_year);
	tm->tm_wday = t.tm_wday;
	tm->tm_yday = t.tm_yday;
	tm->tm_isdst = 0;
}

// Stand-ins for the defaults of the hook tables that other set-up code
// provides; until it exists each does nothing (or reports nothing found).
__weak void probe_roms() {}
__weak const char *e820__memory_setup_default() { return "BIOS-e820"; }
__weak void dmi_setup() {}
__weak void mpparse_find_mptable() {}
__weak void mpparse_parse_early_smp_config() {}
__weak void mpparse_parse_smp_config() {}
__weak struct irq_domain *native_create_pci_msi_domain() { return nullptr; }
// Stand-in until the HPET driver exists: there is no HPET, so the PIT's
// interrupt drives the global clock-event device.
__weak void hpet_time_init() { setup_default_timer_irq(); }
__weak void x86_wallclock_init() {}
__weak int pci_acpi_init() { return -ENODEV; }
__weak void pcibios_irq_init() {}
__weak void pcibios_fixup_irqs() {}
__weak void x86_default_set_root_pointer(u64 addr) {}
__weak u64 x86_default_get_root_pointer() { return 0; }
__weak void acpi_generic_reduced_hw_init() {}
// The NMI reason byte is system control port B.
__weak void reserve_real_mode() {}
__weak void init_real_mode() {}

// For host builds, where the 32-bit entry does not run: the boot
// processor's record and the boot-parameter block stay empty.
