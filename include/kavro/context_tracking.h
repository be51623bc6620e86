// Context tracking: whether RCU watches this processor (it does not while
// the processor idles or runs user code).
#pragma once

struct context_tracking {
	int state; // bits 0-1 the context; above, a counter in steps of CT_RCU_WATCHING
	int process_depth;
	int irq_depth;
};

constexpr int CT_RCU_WATCHING = 4;
constexpr int CT_STATE_KERNEL = 0;
constexpr int CT_STATE_IDLE = 1;
constexpr int CT_NESTING_IRQ_NONIDLE = 0x40000000;

struct context_tracking *this_cpu_context_tracking();
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_idle_enter(void);
void ct_idle_exit(void);
int ct_kernel_enter_state(int offset);
inline int ct_kernel_exit_state(int offset) { return ct_kernel_enter_state(offset); }
