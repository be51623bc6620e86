// Interrupt lines as the interrupt controllers see them: the chip operation
// table of a controller, the per-level line data the operations get, the
// settings and state bits of a line, and the chip and flow-handler set-up.
#pragma once

#include <kavro/cpumask.h>
#include <x86/irq.h>
#include <kavro/types.h>

struct irq_chip;
struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;

// Line data shared by every level of a domain hierarchy.
struct irq_common_data {
	unsigned int state; // IRQLS_* bits and the current trigger type
	void *handler_data;
	struct msi_desc *msi_entry;
	struct cpumask affinity;
	struct cpumask effective_affinity;
};

// One level of a line: the outermost one is embedded in the descriptor.
// irq and chip come first so that a chip can be called with a bare record.
struct irq_data {
	unsigned int irq;
	struct irq_chip *chip;
	u32 mask;
	unsigned long hwirq;
	struct irq_common_data *shared;
	struct irq_domain *domain;
	struct irq_data *parent;
	void *chip_data;
};

// Set results of irq_set_type and irq_set_affinity.
constexpr int IRQ_SET_OK = 0;
constexpr int IRQ_SET_OK_NOCOPY = 1;
constexpr int IRQ_SET_OK_DONE = 2;

// Chip state selector: the event is in service at the hardware level.
constexpr int IRQCHIP_STATE_ACTIVE = 1;

struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

// Chip flag word.
constexpr unsigned long CHIP_SET_TYPE_MASKED = 0x1;
constexpr unsigned long CHIP_EOI_IF_HANDLED = 0x2;
constexpr unsigned long CHIP_MASK_ON_SUSPEND = 0x4;
constexpr unsigned long CHIP_ONOFFLINE_ENABLED = 0x8;
constexpr unsigned long CHIP_SKIP_SET_WAKE = 0x10;
constexpr unsigned long CHIP_ONESHOT_SAFE = 0x20;
constexpr unsigned long CHIP_EOI_THREADED = 0x40;
constexpr unsigned long CHIP_LEVEL_MSI = 0x80;
constexpr unsigned long CHIP_NMI_CAPABLE = 0x100;
constexpr unsigned long CHIP_WAKEUP_ON_SUSPEND = 0x200;
constexpr unsigned long CHIP_AFFINITY_PRE_STARTUP = 0x400;

// Trigger types: the low four bits of request flags, settings and state.
constexpr unsigned int IRQ_TRIGGER_NONE = 0;
constexpr unsigned int IRQ_TRIGGER_EDGE_RISING = 1;
constexpr unsigned int IRQ_TRIGGER_EDGE_FALLING = 2;
constexpr unsigned int IRQ_TRIGGER_EDGE_BOTH = 3;
constexpr unsigned int IRQ_TRIGGER_LEVEL_HIGH = 4;
constexpr unsigned int IRQ_TRIGGER_LEVEL_LOW = 8;
constexpr unsigned int IRQ_TRIGGER_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TRIGGER_SENSE_MASK = 0xf;
constexpr unsigned int IRQ_TRIGGER_PROBE = 0x10;

// Settings bits of a line (irq_modify_status).
constexpr unsigned long IRQ_TYPE_SENSE_MASK = 0xf;
constexpr unsigned long IRQ_LEVEL = 0x100;
constexpr unsigned long IRQ_PER_CPU = 0x200;
constexpr unsigned long IRQ_NOPROBE = 0x400;
constexpr unsigned long IRQ_NOREQUEST = 0x800;
constexpr unsigned long IRQ_NOAUTOEN = 0x1000;
constexpr unsigned long IRQ_NOBALANCE = 0x2000;
constexpr unsigned long IRQ_MOVE_IN_PROCESS = 0x4000;
constexpr unsigned long IRQ_NESTED = 0x8000;
constexpr unsigned long IRQ_NOTHREAD = 0x10000;
constexpr unsigned long IRQ_PERCPU_DEVID = 0x20000;
constexpr unsigned long IRQ_POLLED = 0x40000;
constexpr unsigned long IRQ_DISABLE_EAGER = 0x80000;
constexpr unsigned long IRQ_NOSHOW = 0x100000;
constexpr unsigned long IRQ_NODEBUG = 0x200000;
constexpr unsigned long IRQ_SETTINGS_MODIFIABLE = 0x1fff0f;

// Line state bits (irq_common_data.state).
constexpr unsigned int IRQLS_TRIGGER_MASK = 0xf;
constexpr unsigned int IRQLS_AFFINITY_PENDING = 1u << 8;
constexpr unsigned int IRQLS_ACTIVATED = 1u << 9;
constexpr unsigned int IRQLS_NO_BALANCING = 1u << 10;
constexpr unsigned int IRQLS_PER_CPU = 1u << 11;
constexpr unsigned int IRQLS_AFFINITY_SET = 1u << 12;
constexpr unsigned int IRQLS_LEVEL = 1u << 13;
constexpr unsigned int IRQLS_WAKEUP = 1u << 14;
constexpr unsigned int IRQLS_MOVE_IN_PROCESS = 1u << 15;
constexpr unsigned int IRQLS_DISABLED = 1u << 16;
constexpr unsigned int IRQLS_MASKED = 1u << 17;
constexpr unsigned int IRQLS_IN_PROGRESS = 1u << 18;
constexpr unsigned int IRQLS_WAKEUP_ARMED = 1u << 19;
constexpr unsigned int IRQLS_FORWARDED = 1u << 20;
constexpr unsigned int IRQLS_MANAGED = 1u << 21;
constexpr unsigned int IRQLS_STARTED = 1u << 22;
constexpr unsigned int IRQLS_MANAGED_SHUTDOWN = 1u << 23;
constexpr unsigned int IRQLS_SINGLE_TARGET = 1u << 24;
constexpr unsigned int IRQLS_TRIGGER_SET = 1u << 25;
constexpr unsigned int IRQLS_CAN_RESERVE = 1u << 26;
constexpr unsigned int IRQLS_ENFORCE_IRQCTX = 1u << 27;
constexpr unsigned int IRQLS_AFFINITY_ON_ACTIVATE = 1u << 28;
constexpr unsigned int IRQLS_ENABLED_ON_SUSPEND = 1u << 29;
constexpr unsigned int IRQLS_RESEND_IN_PROGRESS = 1u << 30;

using irq_flow_handler_t = void (*)(struct irq_desc *desc);

// The number space.
constexpr unsigned int NR_IRQS = 2304;
extern unsigned int nr_irqs;

// The built-in chips.
extern struct irq_chip irq_chip_none;
extern struct irq_chip dummy_irq_chip;

inline unsigned int irqd_state(const struct irq_data *d) { return d->shared->state; }
inline unsigned int irqd_get_trigger_type(const struct irq_data *d) { return d->shared->state & IRQLS_TRIGGER_MASK; }
inline bool irqd_irq_disabled(const struct irq_data *d) { return d->shared->state & IRQLS_DISABLED; }
inline bool irqd_irq_masked(const struct irq_data *d) { return d->shared->state & IRQLS_MASKED; }
inline bool irqd_irq_inprogress(const struct irq_data *d) { return d->shared->state & IRQLS_IN_PROGRESS; }
inline struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
	return &d->shared->effective_affinity;
}
inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return &d->shared->affinity; }
inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// Set-up of a line; each setter returns 0 or -22 without a descriptor.
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
struct irq_data *irq_get_irq_data(unsigned int irq);
struct irq_chip *irq_get_chip(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
void *irq_get_handler_data(unsigned int irq);
int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

// Parent delegation for chips of hierarchical domains.
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_set_parent_state(struct irq_data *data, int which, bool val);
int irq_chip_get_parent_state(struct irq_data *data, int which, bool *state);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);
void machine_kexec_mask_interrupts(void);

// Affinity.
extern struct cpumask irq_default_affinity;
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask *mask);
int irq_force_affinity(unsigned int irq, const struct cpumask *mask);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *mask, bool apply);
int irq_update_affinity_desc(unsigned int irq, void *affinity);
void __irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);

// Descriptors: allocation and lookup.
struct irq_affinity_request {
	struct cpumask mask;
	unsigned int is_managed : 1;
};
struct module;
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_request *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
unsigned int irq_get_next_irq(unsigned int offset);
int early_irq_init(void);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);

// Platform hooks the descriptor code calls.
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);

// Handler results, ORed over the handlers of a line.
constexpr int IRQ_RET_NONE = 0;
constexpr int IRQ_RET_HANDLED = 1;
constexpr int IRQ_WAKE_THREAD = 2;
constexpr int IRQ_NONE = IRQ_RET_NONE;
constexpr int IRQ_HANDLED = IRQ_RET_HANDLED;
using irq_handler_t = int (*)(int irq, void *dev_id);

// Line control, also declared with the handler interface.
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
