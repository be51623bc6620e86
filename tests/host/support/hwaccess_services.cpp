// Host versions of the register files, cross-processor calls and
// completions. Weak, so that the real routines take over once they are part
// of the library.
#include <stdio.h>
#include <stdlib.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/smp.h>
#include <kavro/ktime.h>
#include <x86/io.h>
#include <x86/smp.h>
#include <x86/msr.h>
#include "bits_services.h"
#include "hwaccess_services.h"

__weak struct cpumask cpu_core_map[NR_CPUS] = {{{0xf}}, {{0xf}}, {{0xf}}, {{0xf}}};

namespace {
s64 host_ktime;

struct model_msr {
	bool present;
	bool read_only;
	u32 msr;
	u64 val;
	int writes;
};
constexpr int MODEL_MSRS = 32;
model_msr msr_file[NR_CPUS][MODEL_MSRS];
int wbinvds[NR_CPUS];
int remote, many;

model_msr *find_msr(unsigned int cpu, u32 msr)
{
	for (auto &m : msr_file[cpu])
		if (m.present && m.msr == msr)
			return &m;
	return nullptr;
}

// Runs func as processor cpu would.
void run_on(unsigned int cpu, smp_call_func_t func, void *info)
{
	const unsigned int self = smp_processor_id();

	if (cpu != self)
		remote++;
	host::set_this_cpu(cpu);
	func(info);
	host::set_this_cpu(self);
}

u32 ports[0x10000];
host::io_access io_entries[host::IO_LOG_MAX];
int io_entries_used;

void log_io(bool port, bool write, int size, unsigned long addr, u32 value)
{
	if (io_entries_used < host::IO_LOG_MAX)
		io_entries[io_entries_used++] = {port, write, size, addr, value};
}

u32 width_mask(int size) { return size == 4 ? 0xffffffffU : (1U << (8 * size)) - 1; }

alignas(4096) unsigned char device_mem[host::DEVICE_BYTES];
struct live_map {
	void *addr;
	int kind;
};
live_map live_maps[64];
int bad_unmaps;

void *map_device(phys_addr_t offset, unsigned long size, int kind)
{
	if (offset < host::DEVICE_PHYS || !size || size > host::DEVICE_BYTES ||
	    offset - host::DEVICE_PHYS > host::DEVICE_BYTES - size)
		return nullptr;
	for (auto &m : live_maps) {
		if (!m.addr) {
			m = {device_mem + (offset - host::DEVICE_PHYS), kind};
			return m.addr;
		}
	}
	return nullptr;
}

bool reachable(int cpu) { return cpu >= 0 && cpu < NR_CPUS && cpu_online(cpu); }
} // namespace

int host_msr_read(u32 msr, u64 *val)
{
	model_msr *m = find_msr(smp_processor_id(), msr);

	if (!m)
		return -EIO;
	*val = m->val;
	return 0;
}

int host_msr_write(u32 msr, u64 val)
{
	model_msr *m = find_msr(smp_processor_id(), msr);

	if (!m || m->read_only)
		return -EIO;
	m->val = val;
	m->writes++;
	return 0;
}

int host_msr_regs(u32 *regs, bool write)
{
	if (write)
		return host_msr_write(regs[MSR_REG_ECX],
				      (static_cast<u64>(regs[MSR_REG_EDX]) << 32) | regs[MSR_REG_EAX]);
	u64 v;
	int err = host_msr_read(regs[MSR_REG_ECX], &v);
	if (!err) {
		regs[MSR_REG_EAX] = static_cast<u32>(v);
		regs[MSR_REG_EDX] = static_cast<u32>(v >> 32);
	}
	return err;
}

namespace {
host::port_device port_dev;
}

u32 host_port_in(u16 port, int size)
{
	u32 v = ports[port];
	if (port_dev)
		port_dev(port, false, &v, size);
	v &= width_mask(size);
	log_io(true, false, size, port, v);
	return v;
}

void host_port_out(u16 port, u32 v, int size)
{
	v &= width_mask(size);
	if (!port_dev || !port_dev(port, true, &v, size))
		ports[port] = v;
	log_io(true, true, size, port, v);
}

u32 host_mmio_read(const volatile void *addr, int size)
{
	u32 v = size == 1 ? *static_cast<const volatile u8 *>(addr)
		: size == 2 ? *static_cast<const volatile u16 *>(addr)
			    : *static_cast<const volatile u32 *>(addr);
	log_io(false, false, size, reinterpret_cast<unsigned long>(addr), v);
	return v;
}

void host_mmio_write(volatile void *addr, u32 v, int size)
{
	if (size == 1)
		*static_cast<volatile u8 *>(addr) = static_cast<u8>(v);
	else if (size == 2)
		*static_cast<volatile u16 *>(addr) = static_cast<u16>(v);
	else
		*static_cast<volatile u32 *>(addr) = v;
	log_io(false, true, size, reinterpret_cast<unsigned long>(addr), v & width_mask(size));
}

__weak void *ioremap(phys_addr_t offset, unsigned long size) { return map_device(offset, size, 0); }
__weak void *ioremap_uc(phys_addr_t offset, unsigned long size) { return map_device(offset, size, 1); }
__weak void *ioremap_wc(phys_addr_t offset, unsigned long size) { return map_device(offset, size, 2); }
__weak void iounmap(volatile void *addr)
{
	for (auto &m : live_maps) {
		if (m.addr && m.addr == addr) {
			m = {};
			return;
		}
	}
	bad_unmaps++;
}

__weak ktime_t ktime_get(void) { return host_ktime; }

void host_wbinvd() { wbinvds[smp_processor_id()]++; }

__weak int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	if (!reachable(cpu))
		return -ENXIO;
	run_on(cpu, func, info);
	return 0;
}

__weak int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	if (!reachable(cpu))
		return -ENXIO;
	run_on(cpu, csd->func, csd->info);
	return 0;
}

__weak void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int cpu;

	many++;
	for_each_cpu_and(cpu, mask, cpu_online_mask)
		if (cpu != smp_processor_id())
			run_on(cpu, func, info);
}

__weak void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait,
				  const struct cpumask *mask)
{
	unsigned int cpu;

	for_each_cpu_and(cpu, mask, cpu_online_mask)
		if (!cond || cond(cpu, info))
			run_on(cpu, func, info);
}

__weak void complete(struct completion *x) { x->done++; }

// Every call in the host layer has finished before it returns, so a waiter
// whose completion is not marked would wait for ever.
__weak void wait_for_completion(struct completion *x)
{
	if (!x->done) {
		fprintf(stderr, "wait_for_completion: nothing will complete it\n");
		abort();
	}
	x->done--;
}

namespace host {
void msr_reset()
{
	for (auto &cpu : msr_file)
		for (auto &m : cpu)
			m = {};
	for (auto &w : wbinvds)
		w = 0;
	remote = many = 0;
}

void msr_define(int cpu, u32 msr, u64 val, bool read_only)
{
	for (int c = 0; c < NR_CPUS; c++) {
		if (cpu >= 0 && c != cpu)
			continue;
		model_msr *m = find_msr(c, msr);
		for (int i = 0; !m && i < MODEL_MSRS; i++)
			if (!msr_file[c][i].present)
				m = &msr_file[c][i];
		if (!m)
			abort();
		*m = {true, read_only, msr, val, 0};
	}
}

u64 msr_value(int cpu, u32 msr)
{
	model_msr *m = find_msr(cpu, msr);
	return m ? m->val : 0;
}

int msr_writes(int cpu, u32 msr)
{
	model_msr *m = find_msr(cpu, msr);
	return m ? m->writes : 0;
}

void io_reset()
{
	for (auto &p : ports)
		p = 0;
	io_entries_used = 0;
	port_dev = nullptr;
}
void set_port_device(port_device dev) { port_dev = dev; }
int io_log_count() { return io_entries_used; }
const io_access &io_log(int i) { return io_entries[i]; }
void set_port(u16 port, u32 value) { ports[port] = value; }
u32 port_value(u16 port) { return ports[port]; }

unsigned char *device_memory() { return device_mem; }
int live_iomaps(int kind)
{
	int n = 0;
	for (auto &m : live_maps)
		n += m.addr && (kind < 0 || m.kind == kind);
	return n;
}
int bad_iounmaps() { return bad_unmaps; }
void iomap_reset()
{
	for (auto &m : live_maps)
		m = {};
	bad_unmaps = 0;
}

void set_ktime(s64 ns) { host_ktime = ns; }

void set_core_siblings(const unsigned long *groups, size_t count)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		cpu_core_map[cpu].bits[0] = 1UL << cpu;
	for (size_t g = 0; g < count; g++)
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (groups[g] & (1UL << cpu))
				cpu_core_map[cpu].bits[0] = groups[g];
}

int wbinvd_count(int cpu) { return wbinvds[cpu]; }
int remote_calls() { return remote; }
int many_calls() { return many; }
} // namespace host
