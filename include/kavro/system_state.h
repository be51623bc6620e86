// The phase the system is in: start-up moves it forward to running, the
// reboot paths move it to halting, powering off or restarting.
#pragma once

enum system_states : int {
	SYSTEM_BOOTING = 0,
	SYSTEM_SCHEDULING = 1,
	SYSTEM_FREEING_INITMEM = 2,
	SYSTEM_RUNNING = 3,
	SYSTEM_HALT = 4,
	SYSTEM_POWER_OFF = 5,
	SYSTEM_RESTART = 6,
	SYSTEM_SUSPEND = 7,
};

extern enum system_states system_state;

// True while start_kernel runs with interrupts still off, before they are
// first enabled: calls that would wait with interrupts off are expected then.
extern bool early_boot_irqs_disabled;
