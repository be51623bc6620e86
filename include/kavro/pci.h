// PCI devices as code outside the PCI core sees them.
#pragma once

#include <kavro/types.h>

struct device;

// The identifiers of a PCI function.
struct pci_dev {
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
};

// The PCI function behind a generic device.
struct pci_dev *to_pci_dev(struct device *dev);
