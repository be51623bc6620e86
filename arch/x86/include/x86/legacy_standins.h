// Services the legacy PC code calls whose owners are not built yet. Each is
// defined weak (arch/x86/kernel/legacy_standins.cpp), so that the real
// service replaces it without further change.
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>
#include <x86/apic.h>

// Firmware identification.
enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_STRING_MAX,
};
struct dmi_strmatch {
	unsigned char slot;
	bool exact_match;
	char substr[79];
};
struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *id);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};
#define DMI_MATCH(a, b) {(a), false, b}
// The identification strings the firmware tables gave (null: unknown).
extern const char *dmi_ident[DMI_STRING_MAX];
// Runs the callback of each matching row until one returns non-zero; the
// number of rows that matched.
int dmi_check_system(const struct dmi_system_id *list);
int dmi_get_bios_year();

// Plug-and-Play devices: true when some device carries the identifier.
bool pnp_device_with_id(const char *id);

// Platform devices.
struct resource;
struct platform_device {
	const char *name;
	int id;
	unsigned int num_resources;
	struct resource *resource;
};
int platform_device_register(struct platform_device *pdev);

// Steps run on one processor with interrupts off around suspend and shutdown.
struct syscore_ops {
	int (*suspend)();
	void (*resume)();
	void (*shutdown)();
	struct syscore_ops *next;
};
void register_syscore_ops(struct syscore_ops *ops);

// The firmware memory map as start-up keeps it.
struct e820_entry {
	u64 addr;
	u64 size;
	u32 type;
};
struct e820_table {
	u32 nr_entries;
	struct e820_entry entries[128];
};
extern struct e820_table *e820_table;
// Set when the PCI host-bridge set-up clips candidate windows by the E820 map.
extern bool pci_use_e820;

// Interrupt vectors and controllers.
// Bit n: legacy IRQ n is routed through an I/O-APIC.
extern unsigned long io_apic_irqs;


// Page-entry bits the processor supports (bit 63: no-execute).
extern u64 __supported_pte_mask;
