// The legacy programmable interrupt controller: the dual 8259A of the PC,
// or nothing at all, behind one description.
#pragma once

#include <kavro/irq.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)();
	void (*restore_mask)();
	void (*init)(int auto_eoi);
	int (*probe)();
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

// The active description; it can change to the null one only while probing.
extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;

constexpr int NR_IRQS_LEGACY = 16;

// Ports of the two controllers and of the edge/level control registers.
constexpr u16 PIC_MASTER_CMD = 0x20;
constexpr u16 PIC_MASTER_IMR = 0x21;
constexpr u16 PIC_SLAVE_CMD = 0xa0;
constexpr u16 PIC_SLAVE_IMR = 0xa1;
constexpr u16 PIC_ELCR1 = 0x4d0;
constexpr u16 PIC_ELCR2 = 0x4d1;
constexpr unsigned PIC_CASCADE_IR = 2;

// Bit n set: IRQ n masked. Low byte master, high byte slave.
extern unsigned int pic_cached_mask;
// IRQs already reported as spurious.
extern unsigned int pic_spurious_mask;
extern spinlock_t pic_lock;
// Set when firmware declares a PC-AT compatible pair of controllers.
extern int pcat_compatible;

extern struct irq_chip i8259A_chip;

void init_8259A(int auto_eoi);
int probe_8259A();
void mask_8259A();
void unmask_8259A();
void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);

void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
void mask_and_ack_8259A(struct irq_data *data);

int i8259A_suspend();
void i8259A_resume();
void i8259A_shutdown();
// Registers the power-management steps when the 8259A is the active PIC.
int i8259A_init_ops();

inline int nr_legacy_irqs() { return legacy_pic->nr_legacy_irqs; }
