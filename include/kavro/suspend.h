// System sleep: the chain that tells subsystems a suspend or hibernation
// is coming or has ended.
#pragma once

struct notifier_entry;

// Events of the system-sleep chain.
enum : unsigned long {
	PM_HIBERNATION_PREPARE = 1,
	PM_POST_HIBERNATION = 2,
	PM_SUSPEND_PREPARE = 3,
	PM_POST_SUSPEND = 4,
	PM_RESTORE_PREPARE = 5,
	PM_POST_RESTORE = 6,
};

int register_pm_notifier(struct notifier_entry *nb);
int unregister_pm_notifier(struct notifier_entry *nb);
