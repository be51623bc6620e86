// What the library uses of the interrupt core: notification of changes of
// an interrupt's processor affinity.
#pragma once

#include <kavro/cpumask.h>
#include <kavro/rcupdate.h>
#include <kavro/kref.h>
#include <kavro/preempt.h>
#include <kavro/workqueue.h>

// Filled in by the owner (notify, release); irq, kref and work belong to
// the interrupt core once the notifier is installed.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_item work;
	// Called from a work item with the new affinity.
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	// Called when the last reference goes.
	void (*release)(struct kref *ref);
};

// Installs notify for the interrupt (replacing and releasing the current
// one), or with null removes the current one; 0 or a negative error.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

using affinity_notify_record = struct irq_affinity_notify;

#include <kavro/irq.h>
#include <x86/irq.h>
#include <kavro/context_tracking.h>

struct task_struct;

// One installed handler of a line.
struct irq_handler_record {
	irq_handler_t handler;
	void *dev_cookie;
	void *percpu_cookie; // per-CPU-devid lines: an array indexed by CPU
	struct irq_handler_record *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irq_handler_record *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long oneshot_bit;
	const char *name;
	void *proc_dir;
};

// Thread flag bits of a record.
constexpr unsigned int IRQTF_RUNTHREAD = 0;
constexpr unsigned int IRQTF_WARNED = 1;
constexpr unsigned int IRQTF_AFFINITY = 2;
constexpr unsigned int IRQTF_FORCED_THREAD = 3;
constexpr unsigned int IRQTF_READY = 4;

// Request flags; the low four bits are a trigger type.
constexpr unsigned int IRQ_REQ_SHARED = 0x80;
constexpr unsigned int IRQ_REQ_PROBE_SHARED = 0x100;
constexpr unsigned int IRQ_REQ_TIMER_BIT = 0x200;
constexpr unsigned int IRQ_REQ_PERCPU = 0x400;
constexpr unsigned int IRQ_REQ_NOBALANCING = 0x800;
constexpr unsigned int IRQ_REQ_IRQPOLL = 0x1000;
constexpr unsigned int IRQ_REQ_ONESHOT = 0x2000;
constexpr unsigned int IRQ_REQ_NO_SUSPEND = 0x4000;
constexpr unsigned int IRQ_REQ_FORCE_RESUME = 0x8000;
constexpr unsigned int IRQ_REQ_NO_THREAD = 0x10000;
constexpr unsigned int IRQ_REQ_EARLY_RESUME = 0x20000;
constexpr unsigned int IRQ_REQ_COND_SUSPEND = 0x40000;
constexpr unsigned int IRQ_REQ_NO_AUTOEN = 0x80000;
constexpr unsigned int IRQ_REQ_NO_DEBUG = 0x100000;
constexpr unsigned int IRQ_REQ_COND_ONESHOT = 0x200000;
constexpr unsigned int IRQ_REQ_TIMER = 0x14200;
constexpr unsigned int IRQ_UNCONNECTED = 0x80000000u;

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev);
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, dev);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id);
const void *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void irq_wake_thread(unsigned int irq, void *dev_id);
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irq_handler_record *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irq_handler_record *act);
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id);
const void *free_nmi(unsigned int irq, void *dev_id);
int irq_default_primary_handler(int irq, void *dev_id);
int no_action(int irq, void *dev_id);

// Line control.
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_set_parent(int irq, int parent_irq);
int disable_nmi_nosync(unsigned int irq);
void enable_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);

// Autoprobing for drivers that cannot tell their line.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// Softirq vectors, in the order they run.
enum : unsigned int {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};
extern const char *const softirq_names[NR_SOFTIRQS];

void open_softirq(unsigned int nr, void (*action)(void));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
void handle_softirqs(bool ksirqd);
void softirq_init(void);
unsigned int local_softirq_pending(void);
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);

// Interrupt entry and exit bookkeeping.
void irq_enter_rcu(void);
void irq_enter(void);
void irq_exit_rcu(void);
void irq_exit(void);

// Bottom-half disabling.
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable(void);
inline void local_bh_disable(void) { __local_bh_disable_ip(0, SOFTIRQ_DISABLE_OFFSET); }
inline void local_bh_enable(void)
{
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

// Tasklets: small deferred functions run once per scheduling, on one CPU
// at a time.
struct tasklet {
	struct tasklet *next;
	unsigned long state;
	atomic_t count;
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(struct tasklet *t);
	};
	unsigned long data;
};
constexpr unsigned int TASKLET_SCHEDULED = 0;
constexpr unsigned int TASKLET_RUNNING = 1;

void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet *t, void (*callback)(struct tasklet *));
void __tasklet_schedule(struct tasklet *t);
void __tasklet_hi_schedule(struct tasklet *t);
inline void tasklet_raise(struct tasklet *t)
{
	if (!test_and_set_bit(TASKLET_SCHEDULED, &t->state))
		__tasklet_schedule(t);
}
inline void tasklet_hi_raise(struct tasklet *t)
{
	if (!test_and_set_bit(TASKLET_SCHEDULED, &t->state))
		__tasklet_hi_schedule(t);
}
void tasklet_kill(struct tasklet *t);
void tasklet_unlock(struct tasklet *t);
void tasklet_unlock_wait(struct tasklet *t);
void tasklet_unlock_spin_wait(struct tasklet *t);
bool tasklet_clear_sched(struct tasklet *t);
inline void tasklet_disable_nowait(struct tasklet *t)
{
	atomic_inc(&t->count);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void tasklet_disable_wait(struct tasklet *t)
{
	tasklet_disable_nowait(t);
	tasklet_unlock_wait(t);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void tasklet_disable_spin(struct tasklet *t)
{
	tasklet_disable_nowait(t);
	tasklet_unlock_spin_wait(t);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void tasklet_reenable(struct tasklet *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_dec(&t->count);
}
int takeover_tasklets(unsigned int cpu);
extern struct task_struct *ksoftirqd_task[NR_CPUS];


// What softirq processing needs of its neighbours.
bool in_softirq(void);
void tick_irq_enter(void);
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);
bool current_is_idle(void);
bool current_clear_memalloc(void);
void current_restore_memalloc(bool was_set);
