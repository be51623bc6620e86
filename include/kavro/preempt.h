// The per-processor preemption count: softirq, hard-interrupt and NMI
// nesting plus the folded, inverted need-resched bit. This kernel has no
// preemption-disable count, so disabling preemption costs nothing.
#pragma once

#include <kavro/types.h>

constexpr unsigned int SOFTIRQ_OFFSET = 0x100;
constexpr unsigned int SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr unsigned int SOFTIRQ_MASK = 0xff00;
constexpr unsigned int HARDIRQ_OFFSET = 0x10000;
constexpr unsigned int HARDIRQ_MASK = 0xf0000;
constexpr unsigned int NMI_OFFSET = 0x100000;
constexpr unsigned int NMI_MASK = 0xf00000;
// Bit 31, stored inverted: set while no reschedule is due.
constexpr unsigned int PREEMPT_NEED_RESCHED = 0x80000000;
// Interrupt context of any kind: NMI, hard interrupt or softirq.
constexpr unsigned int IRQ_CONTEXT_MASK = NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK;

// The whole count word of this processor, and changes to it.
unsigned int preempt_count_word(void);
void preempt_count_set_word(unsigned int val);
void __preempt_count_add(int val);
void __preempt_count_sub(int val);

// The count without the need-resched bit.
inline unsigned int preempt_count(void) { return preempt_count_word() & ~PREEMPT_NEED_RESCHED; }
// Atomic context: inside an interrupt of any kind or with bottom halves
// disabled, where nothing may sleep.
inline bool in_atomic(void) { return preempt_count() != 0; }
inline void set_preempt_need_resched(void) { preempt_count_set_word(preempt_count_word() & ~PREEMPT_NEED_RESCHED); }
inline void clear_preempt_need_resched(void) { preempt_count_set_word(preempt_count_word() | PREEMPT_NEED_RESCHED); }

// Gives back a bottom-half disable of cnt; runs pending softirqs when
// nothing else keeps them away.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

// Without preemption these only order the compiler.
#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()
