// Interrupt lines as the interrupt controllers see them: the chip operations
// of a controller and the per-line data they are called with.
#pragma once

#include <kavro/types.h>

struct irq_chip;
struct irq_desc;

// What a chip operation gets: the line and its chip.
struct irq_data {
	unsigned int irq;
	struct irq_chip *chip;
};

struct irq_chip {
	const char *name;
	void (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	unsigned long flags;
};

using irq_flow_handler_t = void (*)(struct irq_desc *desc);

// Status flags of a line.
constexpr unsigned long IRQ_LEVEL = 0x100;

// The chip that does nothing, for lines without a real controller.
extern struct irq_chip dummy_irq_chip;

void handle_level_irq(struct irq_desc *desc);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

// Handler results.
constexpr int IRQ_NONE = 0;
constexpr int IRQ_HANDLED = 1;
