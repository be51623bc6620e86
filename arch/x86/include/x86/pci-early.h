// PCI configuration access before the PCI core is up (configuration
// mechanism 1 through ports 0xcf8/0xcfc).
#pragma once

#include <kavro/types.h>

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
