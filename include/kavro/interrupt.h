// What the library uses of the interrupt core: notification of changes of
// an interrupt's processor affinity.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/kref.h>
#include <kavro/workqueue.h>

// Filled in by the owner (notify, release); irq, kref and work belong to
// the interrupt core once the notifier is installed.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_item work;
	// Called from a work item with the new affinity.
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	// Called when the last reference goes.
	void (*release)(struct kref *ref);
};

// Installs notify for the interrupt (replacing and releasing the current
// one), or with null removes the current one; 0 or a negative error.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
