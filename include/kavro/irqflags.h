// Interrupt masking on this processor, through the platform's save and
// restore pair so that the same code runs in the kernel and in host tests.
#pragma once

unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);

namespace irqflags {
constexpr unsigned long IF_BIT = 0x200;

inline unsigned long save() { return arch_local_irq_save(); }
inline void restore(unsigned long flags) { arch_local_irq_restore(flags); }
inline void disable() { (void)arch_local_irq_save(); }
inline void enable() { arch_local_irq_restore(IF_BIT); }
inline bool disabled()
{
	unsigned long flags = arch_local_irq_save();
	arch_local_irq_restore(flags);
	return !(flags & IF_BIT);
}
} // namespace irqflags
