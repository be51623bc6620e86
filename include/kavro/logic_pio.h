// Logical port I/O: host bridges with I/O windows of their own get ranges
// of the one port space (0 to 0xffff): memory-mapped windows from 0 up,
// windows reached through host operations (indirect) from 0xffff on.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct fwnode_handle;

constexpr u32 LOGIC_PIO_INDIRECT = 0; // accessed through the host operations
constexpr u32 LOGIC_PIO_CPU_MMIO = 1; // the host's window is CPU memory-mapped

constexpr unsigned long IO_SPACE_LIMIT = 0xffff;
// Memory-mapped ranges end here; indirect ranges start here.
constexpr unsigned long MMIO_UPPER_LIMIT = IO_SPACE_LIMIT;

// Accesses for an indirect host: dwidth is 1, 2 or 4 bytes.
struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_range {
	struct list_head list;
	struct fwnode_handle *fwnode; // identifies the host
	u64 host_start;               // start in the host's own address space
	u64 port_start;               // assigned start in the port space
	u64 size;
	u32 flags;
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

// 0, -EEXIST (the node has a range already: callers take it as success),
// -EINVAL, -EFAULT (overlapping memory-mapped windows) or -E2BIG (no room).
int logic_pio_register_range(struct logic_pio_range *new_range);
// Removes the range; readers are done with it when this returns.
void logic_pio_unregister_range(struct logic_pio_range *range);
struct logic_pio_range *find_io_range_by_fwnode(const struct fwnode_handle *fwnode);
// Host address of a port, or all ones.
u64 logic_pio_to_hwaddr(unsigned long pio);
// Port of a host address of the node's indirect range, or all ones.
unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, u64 addr, u64 size);
// Port of a CPU address inside a memory-mapped range, or all ones.
unsigned long logic_pio_trans_cpuaddr(u64 addr);
