// Notifier chains: callbacks through which subsystems announce events.
#pragma once

struct notifier_entry;

using notifier_fn_t = int (*)(struct notifier_entry *nb, unsigned long action, void *data);

struct notifier_entry {
	notifier_fn_t notifier_call;
	struct notifier_entry *next;
	int priority;
};

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
