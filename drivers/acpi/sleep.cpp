// ACPI soft power-off (sleep state S5).
//
// A small reader of the firmware's tables stands where a full ACPI
// interpreter would: the root pointer in the BIOS area leads to the root
// table, the fixed table (FACP) gives the power-management control ports and
// the differentiated table (DSDT), and the DSDT's \_S5 package gives the
// sleep-type values. Entering S5 writes the type with the sleep-enable bit
// to the control ports.
#include <kavro/acpi.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/io.h>
#include <x86/page.h>

bool acpi_s5_unsupported;

namespace {

constexpr u16 SLP_EN = 1u << 13;
constexpr unsigned int SLP_TYP_SHIFT = 10;
constexpr size_t TABLE_HEADER = 36;
constexpr u32 TABLE_MAX = 128 * 1024; // larger tables are not believed
bool supported_sleep_states[6];

u32 read32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

bool checksum_ok(const u8 *p, size_t n)
{
	u8 sum = 0;
	for (size_t i = 0; i < n; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum == 0;
}

// The root pointer: on a 16-byte boundary in the first KiB of the extended
// BIOS data area or in the BIOS area 0xE0000-0xFFFFF (both in low memory,
// mapped at all times).
u32 find_rsdt()
{
	auto scan = [](unsigned long start, unsigned long len) -> u32 {
		for (unsigned long a = start; a + 20 <= start + len; a += 16) {
			const u8 *p = __va<const u8>(a);
			if (!memcmp(p, "RSD PTR ", 8) && checksum_ok(p, 20))
				return read32(p + 16);
		}
		return 0;
	};
	const unsigned long ebda = static_cast<unsigned long>(*__va<const u16>(0x40e)) << 4;
	u32 rsdt = 0;
	if (ebda >= 0x80000 && ebda < 0xa0000)
		rsdt = scan(ebda, 1024);
	return rsdt ? rsdt : scan(0xe0000, 0x20000);
}

// A copy-free view of a whole table: mapped, its length and checksum
// checked. Unmapped by the caller with iounmap.
const u8 *map_table(u32 phys, const char *signature)
{
	if (!phys)
		return nullptr;
	const u8 *h = static_cast<const u8 *>(ioremap(phys, TABLE_HEADER));
	if (!h)
		return nullptr;
	const u32 len = read32(h + 4);
	const bool sig_ok = !signature || !memcmp(h, signature, 4);
	iounmap(const_cast<u8 *>(h));
	if (!sig_ok || len < TABLE_HEADER || len > TABLE_MAX)
		return nullptr;
	const u8 *t = static_cast<const u8 *>(ioremap(phys, len));
	if (t && !checksum_ok(t, len)) {
		iounmap(const_cast<u8 *>(t));
		return nullptr;
	}
	return t;
}

} // namespace

int acpi_get_sleep_type_data(u8 state, struct acpi_sleep_type *out)
{
	if (state > 5)
		return -EINVAL;
	const u8 *rsdt = map_table(find_rsdt(), "RSDT");
	if (!rsdt)
		return -ENODEV;
	u32 facp_phys = 0;
	const u32 entries = (read32(rsdt + 4) - TABLE_HEADER) / 4;
	for (u32 i = 0; i < entries && !facp_phys; i++) {
		const u32 phys = read32(rsdt + TABLE_HEADER + 4 * i);
		const u8 *h = static_cast<const u8 *>(ioremap(phys, TABLE_HEADER));
		if (h && !memcmp(h, "FACP", 4))
			facp_phys = phys;
		if (h)
			iounmap(const_cast<u8 *>(h));
	}
	iounmap(const_cast<u8 *>(rsdt));
	const u8 *facp = map_table(facp_phys, "FACP");
	if (!facp)
		return -ENODEV;
	const u32 facp_len = read32(facp + 4);
	const u32 dsdt_phys = facp_len >= 44 ? read32(facp + 40) : 0;
	out->pm1a_control = facp_len >= 68 ? static_cast<u16>(read32(facp + 64)) : 0;
	out->pm1b_control = facp_len >= 72 ? static_cast<u16>(read32(facp + 68)) : 0;
	out->pm_timer = facp_len >= 80 ? read32(facp + 76) : 0;
	iounmap(const_cast<u8 *>(facp));
	if (!out->pm1a_control)
		return -ENODEV;
	const u8 *dsdt = map_table(dsdt_phys, "DSDT");
	if (!dsdt)
		return -ENODEV;
	const char name[4] = {'_', 'S', static_cast<char>('0' + state), '_'};
	const int ret = acpi_parse_sleep_package(dsdt + TABLE_HEADER, read32(dsdt + 4) - TABLE_HEADER, name,
						 &out->type_a, &out->type_b);
	iounmap(const_cast<u8 *>(dsdt));
	return ret ? -ENODEV : 0;
}

int acpi_enter_sleep_state(u8 state)
{
	struct acpi_sleep_type t;
	if (state != 5 || acpi_get_sleep_type_data(state, &t))
		return -ENODEV;
	outw(static_cast<u16>(t.type_a << SLP_TYP_SHIFT | SLP_EN), t.pm1a_control);
	if (t.pm1b_control)
		outw(static_cast<u16>(t.type_b << SLP_TYP_SHIFT | SLP_EN), t.pm1b_control);
	// The machine goes down a little after the write (a virtual machine
	// finishes its current work first): give it a second before calling
	// the attempt failed.
	mdelay(1000);
	return -EIO; // still running: the firmware did not power off
}

bool acpi_sleep_state_supported(u8 state)
{
	struct acpi_sleep_type t;
	return acpi_get_sleep_type_data(state, &t) == 0;
}

namespace {

int acpi_power_off(struct sys_off_data *)
{
	arch_local_irq_disable();
	acpi_enter_sleep_state(5);
	return 0; // not handled: the next handler may try
}

} // namespace

int acpi_sleep_init(void)
{
	// The fixed table also names the power-management timer's port, which
	// the PM-timer clock source uses unless "pmtmr=" chose one.
	struct acpi_sleep_type t = {};
	acpi_get_sleep_type_data(0, &t);
	if (!pmtmr_ioport && t.pm_timer)
		pmtmr_ioport = t.pm_timer;
	supported_sleep_states[0] = true;
	if (acpi_sleep_state_supported(5)) {
		supported_sleep_states[5] = true;
		register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_FIRMWARE, acpi_power_off, nullptr);
	} else {
		acpi_s5_unsupported = true;
	}
	char list[32] = "";
	size_t n = 0;
	for (int s = 0; s < 6; s++)
		if (supported_sleep_states[s])
			n += static_cast<size_t>(snprintf(list + n, sizeof(list) - n, " S%d", s));
	pr_info("ACPI: PM: (supports%s)\n", list);
	return 0;
}
subsys_initcall(acpi_sleep_init);
