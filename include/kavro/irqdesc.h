// The interrupt descriptor: one per interrupt number, owned by the interrupt
// core. The platform's vector layer reaches it through irq_to_desc and calls
// its flow handler.
#pragma once

#include <kavro/atomic.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

struct irq_handler_record;
struct module;

// Internal state bits (irq_desc.internal_state), changed under the lock.
constexpr unsigned int IRQS_AUTODETECT = 0x1;
constexpr unsigned int IRQS_SPURIOUS_OFF = 0x2;
constexpr unsigned int IRQS_POLLING = 0x8;
constexpr unsigned int IRQS_ONESHOT_MODE = 0x20;
constexpr unsigned int IRQS_REPLAY = 0x40;
constexpr unsigned int IRQS_WAITING = 0x80;
constexpr unsigned int IRQS_PENDING = 0x200;
constexpr unsigned int IRQS_PM_SUSPENDED = 0x800;
constexpr unsigned int IRQS_NMI_LINE = 0x2000;
constexpr unsigned int IRQS_IN_SYSFS = 0x4000;

struct irq_desc {
	struct irq_common_data common;
	struct irq_data irq_data;
	unsigned int *counts_per_cpu;
	irq_flow_handler_t handle_irq;
	struct irq_handler_record *action;
	unsigned int settings;
	unsigned int internal_state;
	int depth;
	unsigned int wake_depth;
	unsigned int total_count;
	unsigned int window_count;
	unsigned long last_unhandled;
	unsigned int unhandled_count;
	atomic_t threads_handled_total;
	int threads_handled_seen;
	spinlock_t lock;
	struct cpumask *percpu_enabled_mask;
	const struct cpumask *percpu_partition;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notifier;
	struct cpumask pending_affinity;
	unsigned long oneshot_mask;
	atomic_t active_threads;
	struct wait_queue_head wait_for_threads;
	unsigned int action_count, no_suspend_count, cond_suspend_count, force_resume_count;
	void *proc_dir;
	struct rcu_callback free_rcu;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct list_head resend_link;
};

struct irq_desc *irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int handle_irq_desc(struct irq_desc *desc);
// Runs the descriptor's flow handler (the device-interrupt entry's dispatch).
void generic_handle_irq_desc(struct irq_desc *desc);
int generic_handle_domain_irq(struct irq_domain *domain, unsigned int hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned int hwirq);
int generic_handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq);

inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return reinterpret_cast<struct irq_desc *>(reinterpret_cast<char *>(data->shared) -
						    __builtin_offsetof(struct irq_desc, common));
}
inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->common.handler_data; }
inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
inline bool irq_desc_has_action(const struct irq_desc *desc) { return desc->action != nullptr; }

// Locked access for the setters: check 1 refuses per-CPU-devid lines,
// check 3 requires them; bus takes the chip's slow-bus lock around it.
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = 1;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 3;
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

// Line-state operations of the core (descriptor lock held).
int irq_startup(struct irq_desc *desc, bool resend, bool force);
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void mask_ack_irq(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
int __irq_set_trigger(struct irq_desc *desc, unsigned long type);
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
int irq_setup_affinity(struct irq_desc *desc);
void irq_set_thread_affinity(struct irq_desc *desc);
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear);

// Event path and recovery.
int handle_irq_event(struct irq_desc *desc);
int handle_irq_event_percpu(struct irq_desc *desc);
int __handle_irq_event_percpu(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irq_handler_record *action);
void note_interrupt(struct irq_desc *desc, int action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);
int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
void kstat_incr_irqs_this_cpu(struct irq_desc *desc);

// Switches set by boot parameters.
extern bool noirqdebug;
extern int irqfixup;
extern bool force_irqthreads;

// Handler threads.
int irq_thread(void *data);
// Runs the record's thread function once if the hard handler asked for it.
bool irq_thread_run_request(struct irq_desc *desc, struct irq_handler_record *action);

// What the core needs of its neighbours.
bool module_get_for_irq(struct module *owner);
void module_put_for_irq(struct module *owner);
bool irq_pm_check_wakeup(struct irq_desc *desc);
void msi_desc_set_first_irq(struct msi_desc *entry, unsigned int irq);
