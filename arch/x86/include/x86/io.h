// Port input and output.
#pragma once

#include <kavro/types.h>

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

inline u32 readl(const volatile void *addr) { return *static_cast<const volatile u32 *>(addr); }
inline void writel(u32 v, volatile void *addr) { *static_cast<volatile u32 *>(addr) = v; }

inline void cpu_relax() { asm volatile("rep; nop" ::: "memory"); }
