// Port input and output, memory-mapped I/O accesses and I/O mappings.
#pragma once

#include <kavro/types.h>

#ifdef KAVRO_HOST_TEST
// Host layer: the model port space and the memory-mapped accesses, so that
// tests see every access with its width. size is 1, 2 or 4.
u32 host_port_in(u16 port, int size);
void host_port_out(u16 port, u32 v, int size);
u32 host_mmio_read(const volatile void *addr, int size);
void host_mmio_write(volatile void *addr, u32 v, int size);

inline u8 inb(u16 port) { return static_cast<u8>(host_port_in(port, 1)); }
inline u16 inw(u16 port) { return static_cast<u16>(host_port_in(port, 2)); }
inline u32 inl(u16 port) { return host_port_in(port, 4); }
inline void outb(u8 v, u16 port) { host_port_out(port, v, 1); }
inline void outw(u16 v, u16 port) { host_port_out(port, v, 2); }
inline void outl(u32 v, u16 port) { host_port_out(port, v, 4); }

template <typename T>
inline void __host_ins(u16 port, void *addr, unsigned long count)
{
	T *p = static_cast<T *>(addr);
	while (count--)
		*p++ = static_cast<T>(host_port_in(port, sizeof(T)));
}
template <typename T>
inline void __host_outs(u16 port, const void *addr, unsigned long count)
{
	const T *p = static_cast<const T *>(addr);
	while (count--)
		host_port_out(port, *p++, sizeof(T));
}
inline void insb(u16 port, void *addr, unsigned long count) { __host_ins<u8>(port, addr, count); }
inline void insw(u16 port, void *addr, unsigned long count) { __host_ins<u16>(port, addr, count); }
inline void insl(u16 port, void *addr, unsigned long count) { __host_ins<u32>(port, addr, count); }
inline void outsb(u16 port, const void *addr, unsigned long count) { __host_outs<u8>(port, addr, count); }
inline void outsw(u16 port, const void *addr, unsigned long count) { __host_outs<u16>(port, addr, count); }
inline void outsl(u16 port, const void *addr, unsigned long count) { __host_outs<u32>(port, addr, count); }

inline u8 readb(const volatile void *addr) { return static_cast<u8>(host_mmio_read(addr, 1)); }
inline u16 readw(const volatile void *addr) { return static_cast<u16>(host_mmio_read(addr, 2)); }
inline u32 readl(const volatile void *addr) { return host_mmio_read(addr, 4); }
inline void writeb(u8 v, volatile void *addr) { host_mmio_write(addr, v, 1); }
inline void writew(u16 v, volatile void *addr) { host_mmio_write(addr, v, 2); }
inline void writel(u32 v, volatile void *addr) { host_mmio_write(addr, v, 4); }
#else
inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
	return v;
}
inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
	return v;
}
inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }

// String port instructions: count items between one port and memory.
inline void insb(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep; insb" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void insw(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep; insw" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void insl(u16 port, void *addr, unsigned long count)
{
	asm volatile("rep; insl" : "+D"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void outsb(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep; outsb" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void outsw(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep; outsw" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}
inline void outsl(u16 port, const void *addr, unsigned long count)
{
	asm volatile("rep; outsl" : "+S"(addr), "+c"(count) : "d"(port) : "memory");
}

// Single memory-mapped accesses: one instruction of that width each.
inline u8 readb(const volatile void *addr) { return *static_cast<const volatile u8 *>(addr); }
inline u16 readw(const volatile void *addr) { return *static_cast<const volatile u16 *>(addr); }
inline u32 readl(const volatile void *addr) { return *static_cast<const volatile u32 *>(addr); }
inline void writeb(u8 v, volatile void *addr) { *static_cast<volatile u8 *>(addr) = v; }
inline void writew(u16 v, volatile void *addr) { *static_cast<volatile u16 *>(addr) = v; }
inline void writel(u32 v, volatile void *addr) { *static_cast<volatile u32 *>(addr) = v; }
#endif

#ifdef KAVRO_HOST_TEST
// Host test processors are threads that the host may deschedule: a spinning
// waiter gives its time slice to the holder (or the next in a lock queue).
extern "C" int sched_yield(void) noexcept;
inline void cpu_relax() { sched_yield(); }
#else
inline void cpu_relax() { asm volatile("rep; nop" ::: "memory"); }
#endif

// Block moves between memory and memory-mapped I/O, aligned on the I/O side.
void memcpy_fromio(void *dst, const volatile void *src, size_t count);
void memcpy_toio(volatile void *dst, const void *src, size_t count);
void memset_io(volatile void *dst, int c, size_t count);

// Kernel mappings of physical device ranges: uncached, strongly uncached
// and write-combining; null when the range cannot be mapped.
void *ioremap(phys_addr_t offset, unsigned long size);
void *ioremap_uc(phys_addr_t offset, unsigned long size);
void *ioremap_wc(phys_addr_t offset, unsigned long size);
void iounmap(volatile void *addr);

// Write-combining for a physical range through the range registers: a
// handle (0 when none was needed) or a negative error; and its release.
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
// Reserves a physical range as write-combining: 0 or a negative error.
int arch_io_reserve_memtype_wc(phys_addr_t start, phys_addr_t size);
void arch_io_free_memtype_wc(phys_addr_t start, phys_addr_t size);
