// PCI configuration access for start-up code that runs before the PCI core.
#include <x86/io.h>
#include <x86/pci-early.h>

namespace {
constexpr u16 PCI_CONF_ADDR = 0xcf8;
constexpr u16 PCI_CONF_DATA = 0xcfc;

void select(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | (bus << 16) | (slot << 11) | (func << 8) | (offset & 0xfc), PCI_CONF_ADDR);
}
} // namespace

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inl(PCI_CONF_DATA);
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inw(PCI_CONF_DATA + (offset & 2));
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	select(bus, slot, func, offset);
	return inb(PCI_CONF_DATA + (offset & 3));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	select(bus, slot, func, offset);
	outl(val, PCI_CONF_DATA);
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	select(bus, slot, func, offset);
	outw(val, PCI_CONF_DATA + (offset & 2));
}
