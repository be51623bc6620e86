// Saving, disabling and restoring the local processor's interrupt flag.
#pragma once

#include <kavro/compiler.h>

constexpr unsigned long X86_EFLAGS_IF = 0x200;

#ifdef KAVRO_HOST_TEST
// The host programs have no interrupts: the flag is modelled per thread so
// that code which restores it behaves as on the processor.
namespace host {
unsigned long &irq_flag_word();
}
inline unsigned long arch_local_save_flags() { return host::irq_flag_word(); }
inline void arch_local_irq_disable() { host::irq_flag_word() &= ~X86_EFLAGS_IF; }
inline void arch_local_irq_enable() { host::irq_flag_word() |= X86_EFLAGS_IF; }
#else
inline unsigned long arch_local_save_flags()
{
	unsigned long flags;
	asm volatile("pushfl; popl %0" : "=rm"(flags) : : "memory");
	return flags;
}
inline void arch_local_irq_disable() { asm volatile("cli" ::: "memory"); }
inline void arch_local_irq_enable() { asm volatile("sti" ::: "memory"); }
#endif

inline unsigned long arch_local_irq_save()
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}
// Enables interrupts only when the saved flags had them enabled.
inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		arch_local_irq_enable();
}
inline bool arch_irqs_disabled() { return !(arch_local_save_flags() & X86_EFLAGS_IF); }

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)

// The same operations under short names, for code shared with the host tests.
namespace irqflags {
constexpr unsigned long IF_BIT = X86_EFLAGS_IF;

inline unsigned long save() { return arch_local_irq_save(); }
inline void restore(unsigned long flags) { arch_local_irq_restore(flags); }
inline void disable() { arch_local_irq_disable(); }
inline void enable() { arch_local_irq_enable(); }
inline bool disabled() { return arch_irqs_disabled(); }
} // namespace irqflags
