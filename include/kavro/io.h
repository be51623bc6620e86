// Device register access through one opaque address: memory-mapped I/O
// addresses as they are, I/O ports as small cookies (port + 0x10000); and
// the device-managed mappings that are undone when the driver unbinds.
#pragma once

#include <kavro/ioport.h>
#include <kavro/types.h>
#include <x86/io.h>

// Marks addresses of device registers, which are only reached through the accessors.
#ifndef __iomem
#define __iomem
#endif

struct device;
struct pci_dev;
struct device_node;

// Address classes: below PIO_OFFSET invalid, up to PIO_RESERVED a port
// cookie, from PIO_RESERVED on memory-mapped I/O.
constexpr unsigned long PIO_OFFSET = 0x10000UL;
constexpr unsigned long PIO_MASK = 0x0ffffUL;
constexpr unsigned long PIO_RESERVED = 0x40000UL;

unsigned int ioread8(const void __iomem *addr);
unsigned int ioread16(const void __iomem *addr);
unsigned int ioread16be(const void __iomem *addr);
unsigned int ioread32(const void __iomem *addr);
unsigned int ioread32be(const void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);

// count items between one register and memory.
void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);

// A cookie for count ports from port, or null above the port space.
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);
// Unmaps a memory-mapped address; port cookies need nothing.
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

// Word-by-word copies in ascending order (count in 32-bit words, or in
// 64-bit units done as two 32-bit writes).
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);

// 1 when the length bytes at io_addr equal signature (1 for length 0), else 0.
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length);

// Device-managed mappings.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
// The resource's region requested and mapped: the address or an error pointer.
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size);

// The release functions of the managed records, by which they are found.
void devm_ioremap_release(struct device *dev, void *res);
void devm_ioport_map_release(struct device *dev, void *res);
void devm_arch_phys_ac_add_release(struct device *dev, void *res);
void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res);
