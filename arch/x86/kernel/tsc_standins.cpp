// Services the TSC calibration and its clock sources use from code that is
// not built yet. Every definition is weak: the real one replaces it.
#include <kavro/clocksource.h>
#include <kavro/compiler.h>
#include <kavro/cpufreq.h>
#include <kavro/jiffies.h>
#include <kavro/math.h>
#include <kavro/workqueue.h>
#include <x86/io.h>
#include <x86/pci-early.h>
#include <x86/tsc.h>

// Stand-in until the TSC-adjust code exists: IA32_TSC_ADJUST is left as the firmware set it.
__weak bool tsc_store_and_check_tsc_adjust(bool bootcpu) { return false; }
// Stand-in until the TSC-adjust code exists: nothing to verify on resume.
__weak void tsc_verify_tsc_adjust(bool resume) {}


// Stand-in until the scheduler clock exists: nothing yet tracks its stability.

// Stand-in until the HPET driver exists: no HPET is in use.
__weak int is_hpet_enabled() { return 0; }
__weak u32 hpet_readl(u32 offset) { return 0; }
namespace {
constexpr u32 PIIX4_PM_ID = 0x71138086; // bus 0, device 1, function 3
constexpr u32 ICH9_LPC_ID = 0x29188086; // bus 0, device 0x1f, function 0

// The PM timer port of the chipset's power-management function, as the
// firmware set it up; 0 without one.
u32 chipset_pm_timer_port()
{
	if (read_pci_config(0, 1, 3, 0) == PIIX4_PM_ID && (read_pci_config_byte(0, 1, 3, 0x80) & 1))
		return (read_pci_config(0, 1, 3, 0x40) & 0xffc0) + 8;
	if (read_pci_config(0, 0x1f, 0, 0) == ICH9_LPC_ID && (read_pci_config_byte(0, 0x1f, 0, 0x44) & 0x80))
		return (read_pci_config(0, 0x1f, 0, 0x40) & 0xff80) + 8;
	return 0;
}
} // namespace

// Stand-in until the ACPI tables and the PM timer driver exist: the 24-bit
// count of the PM timer that the PIIX4 or ICH9 power-management function
// has at the port the firmware gave it (read until two reads agree), or 0
// without one.
__weak u32 acpi_pm_read_early()
{
	static int port = -1;
	if (port < 0)
		port = static_cast<int>(chipset_pm_timer_port());
	if (!port)
		return 0;
	u32 v1 = inl(static_cast<u16>(port)) & 0xffffff, v2 = v1;
	for (int i = 0; i < 3; i++) {
		v2 = inl(static_cast<u16>(port)) & 0xffffff;
		if (((v2 - v1) & 0xffffff) < 0x100)
			break;
		v1 = v2;
	}
	return v2;
}

// Stand-in until frequency scaling exists: no driver changes the frequency, so no notifier is called.
__weak int cpufreq_register_notifier(struct notifier_entry *nb, unsigned int list) { return 0; }
