// I/O-port and memory resources.
#pragma once

#include <kavro/types.h>

using resource_size_t = phys_addr_t;

// A node of the resource trees: children are kept in a sibling list
// ordered by start, without overlaps, each inside its parent.
struct resource {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char *name;
	unsigned long flags;
	unsigned long desc; // refines the type; 0 none
	struct resource *parent, *sibling, *child;
};

// Resource types and attributes (flags).
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;
constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_MUXED = 0x00400000;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000; // no address assigned yet
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;  // claimed by a driver
constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_MEM_NONPOSTED = 0x00000080; // memory: writes must not be posted

// The roots of the memory and I/O-port resource trees.
extern struct resource iomem_resource;
extern struct resource ioport_resource;

constexpr unsigned long IORES_DESC_NONE = 0;
constexpr unsigned long IORES_DESC_DEVICE_PRIVATE_MEMORY = 6;

// Region-intersection answers.
enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

// Inserts new under root: 0, or -16 when it overlaps a child already there
// or does not fit inside root.
int request_resource(struct resource *root, struct resource *new_);
struct resource *request_resource_conflict(struct resource *root, struct resource *new_);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_);
int insert_resource(struct resource *parent, struct resource *new_);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
using resource_alignf = resource_size_t (*)(void *data, const struct resource *res, resource_size_t size,
					    resource_size_t align);
struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};
int allocate_resource(struct resource *root, struct resource *new_, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
int find_resource_space(struct resource *root, struct resource *new_, resource_size_t size,
			struct resource_constraint *constraint);
void release_child_resources(struct resource *r);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
			       const char *name);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
inline struct resource *request_region(resource_size_t start, resource_size_t n, const char *name)
{
	return __request_region(&ioport_resource, start, n, name, 0);
}
inline struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
	return __request_region(&iomem_resource, start, n, name, 0);
}
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
	__release_region(&iomem_resource, start, n);
}
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
resource_size_t resource_alignment(struct resource *res);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
extern int iomem_strict_mode;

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

int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));

#include <kavro/list.h>

// Bus code's lists of resources.
struct resource_list_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	struct resource __res;
};
struct resource_list_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);
