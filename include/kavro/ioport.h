// I/O-port and memory resources.
#pragma once

#include <kavro/types.h>

using resource_size_t = phys_addr_t;

// A node of the resource trees: only what the formatters read so far.
struct resource {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char *name;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};

// Resource types and attributes (flags).
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000; // no address assigned yet
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;  // claimed by a driver
constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000080; // memory: writes must not be posted

// The roots of the memory and I/O-port resource trees.
extern struct resource iomem_resource;
extern struct resource ioport_resource;

// Inserts new under root: 0, or -16 when it overlaps a child already there
// (-22 when it does not fit inside root).
int request_resource(struct resource *root, struct resource *new_);

struct device;
// Claims [start, start + n) under parent for the device until it unbinds:
// the region, or null when it conflicts with a claimed one.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n);

inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
