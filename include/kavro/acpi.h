// ACPI: what the rest of the kernel uses of the firmware's tables. So far the
// soft power-off (sleep state S5), found through a small reader of the fixed
// tables and of the \_S5 object.
#pragma once

#include <kavro/types.h>

// The sleep-type values of a sleep state and the power-management control
// ports they are written to.
struct acpi_sleep_type {
	u16 pm1a_control, pm1b_control; // I/O ports; pm1b 0 when absent
	u8 type_a, type_b;
	u32 pm_timer; // the PM timer's I/O port, or 0
};

// The firmware's values for sleep state (0-5): 0 when found, -ENODEV when
// the tables or the state's object are missing or malformed.
int acpi_get_sleep_type_data(u8 state, struct acpi_sleep_type *out);
// Finds the sleep-type package of object name ("_S5_") in AML bytes: the two
// type values, or -ENOENT. Exposed for tests.
int acpi_parse_sleep_package(const u8 *aml, size_t len, const char name[4], u8 *type_a, u8 *type_b);
// Enters sleep state (only 5 is supported): does not return on success.
int acpi_enter_sleep_state(u8 state);
bool acpi_sleep_state_supported(u8 state);
// Start-up: registers the power-off handler when S5 is supported.
int acpi_sleep_init(void);
// Set at start-up when the firmware offers no soft power-off.
extern bool acpi_s5_unsupported;
// The power-management timer's I/O port (0: none): from the fixed table at
// start-up, or the "pmtmr=" parameter.
extern u32 pmtmr_ioport;
