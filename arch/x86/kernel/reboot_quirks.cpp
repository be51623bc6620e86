// Machines whose firmware restarts them only one way: at start-up the
// firmware's vendor and product names pick the restart method, unless
// "reboot=" chose one. Without a match, platforms whose firmware requires
// an EFI reset restart through EFI when its runtime services are usable.
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <x86/legacy_standins.h>
#include <x86/reboot.h>

namespace {

const char *reboot_method_name(enum reboot_type type)
{
	switch (type) {
	case BOOT_BIOS:
		return "BIOS";
	case BOOT_ACPI:
		return "ACPI";
	case BOOT_KBD:
		return "KBD";
	case BOOT_EFI:
		return "EFI";
	case BOOT_CF9_FORCE:
	case BOOT_CF9_SAFE:
		return "PCI";
	case BOOT_TRIPLE:
		return "triple-fault";
	}
	return "unknown";
}

// The first matching entry decides: the walk stops there.
int __init select_reboot_method(const struct dmi_system_id *d, enum reboot_type type)
{
	if (reboot_type != type) {
		reboot_type = type;
		pr_info("reboot: %s series board detected. Selecting %s-method for reboots.\n", d->ident,
			reboot_method_name(type));
	}
	return 1;
}

int __init set_bios_reboot(const struct dmi_system_id *d) { return select_reboot_method(d, BOOT_BIOS); }

int __init set_pci_reboot(const struct dmi_system_id *d) { return select_reboot_method(d, BOOT_CF9_SAFE); }

} // namespace

#define REBOOT_QUIRK(label, callback, vendor, product)                                                  \
	{                                                                                               \
		callback, label, {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, \
		nullptr,                                                                                \
	}

const struct dmi_system_id reboot_dmi_table[] __initconst = {
	// Restart only through the firmware's own reset code.
	REBOOT_QUIRK("Dell OptiPlex 745", set_bios_reboot, "Dell Inc.", "OptiPlex 745"),
	REBOOT_QUIRK("Dell PowerEdge 2400", set_bios_reboot, "Dell Computer Corporation", "PowerEdge 2400"),
	REBOOT_QUIRK("HP Compaq Laptop", set_bios_reboot, "Hewlett-Packard", "HP Compaq"),
	// The reset control port resets these; the other methods hang.
	REBOOT_QUIRK("Apple MacBook5", set_pci_reboot, "Apple Inc.", "MacBook5"),
	REBOOT_QUIRK("Apple MacBookPro5", set_pci_reboot, "Apple Inc.", "MacBookPro5"),
	REBOOT_QUIRK("Apple Macmini3,1", set_pci_reboot, "Apple Inc.", "Macmini3,1"),
	REBOOT_QUIRK("Apple iMac9,1", set_pci_reboot, "Apple Inc.", "iMac9,1"),
	{},
};

int __init reboot_init()
{
	// A "reboot=" word (or a write to the reboot files) chose already.
	if (!reboot_default)
		return 0;
	const int matched = dmi_check_system(reboot_dmi_table);
	if (!matched && efi_reboot_required() && efi_enabled(EFI_FLAG_RUNTIME))
		reboot_type = BOOT_EFI;
	return 0;
}
// Core level: the firmware tables are read during the architecture set-up,
// and the method must be chosen before anything can ask for a restart.
core_initcall(reboot_init);
