// What the interrupt core needs of the platform, the module loader, power
// management and message-signalled interrupts before those exist. Every definition is weak: the real one replaces it.
#include <kavro/irqdesc.h>
#include <kavro/printk.h>

// Stand-in until message-signalled interrupts exist: no descriptor records its first number.
__weak void msi_desc_set_first_irq(struct msi_desc *entry, unsigned int irq) {}
// Stand-in until runtime power management exists: no domain has a power device, so there is nothing to resume.
__weak int irq_chip_pm_get(struct irq_data *data) { return 0; }
// Stand-in until runtime power management exists: no reference was taken.
__weak int irq_chip_pm_put(struct irq_data *data) { return 0; }
// Stand-in until system suspend exists: no line is ever armed as a wakeup source, so nothing is held back.
__weak bool irq_pm_check_wakeup(struct irq_desc *desc) { return false; }
// Stand-in until the IO-APIC code exists: dynamic numbers may start anywhere.
__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }
// Stand-in until the IO-APIC code exists: the sixteen legacy lines are preallocated.
__weak int arch_probe_nr_irqs(void) { return 16; }
// Stand-in until the module loader exists: every interrupt line belongs to the kernel image, which cannot go away.
__weak bool module_get_for_irq(struct module *owner) { return true; }
// Stand-in until the module loader exists: no module reference was taken.
__weak void module_put_for_irq(struct module *owner) {}
