// Controllable host versions of the hardware the register and I/O routines
// reach: model-specific register files per model processor, cross-processor
// calls (run by switching the processor number smp_processor_id reports)
// and completions.
#pragma once

#include <stddef.h>
#include <kavro/types.h>

namespace host {

// Forgets every model register and every count.
void msr_reset();
// Gives processor cpu (-1: every processor) register msr with value val.
// A register defined read-only faults on writes.
void msr_define(int cpu, u32 msr, u64 val, bool read_only = false);
// The register's value on cpu; 0 when it has none.
u64 msr_value(int cpu, u32 msr);
// Writes that reached the register on cpu (faulting ones not counted).
int msr_writes(int cpu, u32 msr);
// Cache write-backs done on cpu.
int wbinvd_count(int cpu);
// Cross-calls that ran a function on a processor other than the caller's,
// and smp_call_function_many calls made.
int remote_calls();
int many_calls();

// Port and memory-mapped accesses, logged in order. A port reads back the
// last value written to it (0 at first), masked to the access width;
// memory-mapped accesses reach the memory itself.
struct io_access {
	bool port;   // a port access, else memory-mapped
	bool write;
	int size;    // 1, 2 or 4
	unsigned long addr;
	u32 value;
};
constexpr int IO_LOG_MAX = 512;
void io_reset();
int io_log_count();
const io_access &io_log(int i);
void set_port(u16 port, u32 value);
u32 port_value(u16 port);
// A model device behind some ports: called for every port access; for a
// read it may change *value (the port's stored value on entry), for a write
// it returns true when it took the value (the port keeps its old one).
// io_reset removes it.
using port_device = bool (*)(u16 port, bool write, u32 *value, int size);
void set_port_device(port_device dev);

// The model physical address space for ioremap: device memory at
// DEVICE_PHYS (DEVICE_BYTES long) backed by host memory; other ranges
// cannot be mapped. Mappings are counted by kind (0 uncached, 1 strongly
// uncached, 2 write-combining).
constexpr unsigned long DEVICE_PHYS = 0xfe000000UL;
constexpr unsigned long DEVICE_BYTES = 0x10000UL;
unsigned char *device_memory();
int live_iomaps(int kind = -1);
// Unmaps of addresses that were not mapped.
int bad_iounmaps();
void iomap_reset();

// The monotonic clock ktime_get reads, in nanoseconds (0 at start).
void set_ktime(s64 ns);
// Makes each listed group of processors (bit masks) share a package;
// processors in no group are alone in theirs. All share one by default.
void set_core_siblings(const unsigned long *groups, size_t count);

} // namespace host
