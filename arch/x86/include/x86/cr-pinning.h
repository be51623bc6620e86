// Control-register writes with pinning of the security-relevant bits, and
// each processor's shadow of its CR4.
#pragma once

#include <kavro/jump_label.h>
#include <kavro/types.h>

constexpr unsigned long X86_CR0_WP = 1UL << 16;
constexpr unsigned long X86_CR4_VME = 1UL << 0;
constexpr unsigned long X86_CR4_PVI = 1UL << 1;
constexpr unsigned long X86_CR4_TSD = 1UL << 2;
constexpr unsigned long X86_CR4_DE = 1UL << 3;
constexpr unsigned long X86_CR4_UMIP = 1UL << 11;
constexpr unsigned long X86_CR4_FSGSBASE = 1UL << 16;
constexpr unsigned long X86_CR4_PCIDE = 1UL << 17;
constexpr unsigned long X86_CR4_SMEP = 1UL << 20;
constexpr unsigned long X86_CR4_SMAP = 1UL << 21;
constexpr unsigned long X86_CR4_CET = 1UL << 23;
// The bits that stay as the boot processor had them once pinning is on.
constexpr unsigned long cr4_pinned_mask = X86_CR4_UMIP | X86_CR4_FSGSBASE | X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_CET;
static_assert(cr4_pinned_mask == 0xb10800);

extern unsigned long cr4_pin_values;
extern struct static_key cr_pin_switch;

// All with interrupts disabled on the calling processor.
void native_write_cr4(unsigned long val);
void native_write_cr0(unsigned long val);
void cr4_update_irqsoff(unsigned long set, unsigned long clear);
unsigned long cr4_read_shadow();
// Shadow := CR4, on the calling processor.
void cr4_init_shadow();
// A secondary processor's CR4 at start: PCIDE as the boot processor has it
// and the pinned bits forced.
void cr4_init();
// Captures the boot processor's pinned bits and turns pinning on.
void setup_cr_pinning();

// Interrupt-safe forms.
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
