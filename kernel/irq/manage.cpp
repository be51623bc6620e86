// Requesting and freeing interrupt handlers, handler threads and one-shot
// lines; line control (disable nesting, synchronisation, wakeup, per-CPU
// enable, chip state); affinity.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>
#include <x86/io.h>

bool force_irqthreads;

namespace {
inline bool state_has(struct irq_desc *desc, unsigned int bits) { return desc->common.state & bits; }
inline void state_set(struct irq_desc *desc, unsigned int bits) { desc->common.state |= bits; }
inline void state_clear(struct irq_desc *desc, unsigned int bits) { desc->common.state &= ~bits; }

inline struct irq_desc *get_bus_desc(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
inline void put_bus_desc(struct irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }

void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_RET_NONE;
}

int irq_forced_secondary_handler(int irq, void *)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_RET_NONE;
}

// Waits while a hard handler runs; with chip_check also while the chip
// reports the line active.
void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	bool inprogress;

	do {
		while (state_has(desc, IRQLS_IN_PROGRESS))
			cpu_relax();
		unsigned long flags;
		spin_lock_irqsave(&desc->lock, flags);
		inprogress = state_has(desc, IRQLS_IN_PROGRESS);
		if (!inprogress && sync_chip) {
			struct irq_data *d = &desc->irq_data;
			while (d && !d->chip->irq_get_irqchip_state)
				d = d->parent;
			bool active = false;
			if (d && d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_ACTIVE, &active) == 0)
				inprogress = active;
		}
		spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

void irq_finalize_oneshot(struct irq_desc *desc, struct irq_handler_record *action)
{
	if (!(desc->internal_state & IRQS_ONESHOT_MODE) || action->handler == irq_forced_secondary_handler)
		return;
again:
	chip_bus_lock(desc);
	spin_lock_irq(&desc->lock);
	// The hard handler of another CPU may be about to set our bit again:
	// wait until it is done, so the mask is not dropped too early.
	if (state_has(desc, IRQLS_IN_PROGRESS)) {
		spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->oneshot_mask &= ~action->oneshot_bit;
		if (!desc->oneshot_mask && !state_has(desc, IRQLS_DISABLED) && state_has(desc, IRQLS_MASKED))
			unmask_threaded_irq(desc);
	}
	spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->active_threads))
		wake_up_all(&desc->wait_for_threads);
}

int irq_thread_fn(struct irq_desc *desc, struct irq_handler_record *action)
{
	int ret = action->thread_fn(static_cast<int>(action->irq), action->dev_cookie);
	if (ret == IRQ_RET_HANDLED)
		atomic_inc(&desc->threads_handled_total);
	irq_finalize_oneshot(desc, action);
	return ret;
}

int irq_forced_thread_fn(struct irq_desc *desc, struct irq_handler_record *action)
{
	local_bh_disable();
	unsigned long flags = irqflags::save();
	int ret = irq_thread_fn(desc, action);
	irqflags::restore(flags);
	local_bh_enable();
	return ret;
}

void irq_thread_check_affinity(struct irq_desc *desc, struct irq_handler_record *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	struct cpumask mask;
	spin_lock_irq(&desc->lock);
	cpumask_copy(&mask, &desc->common.effective_affinity);
	spin_unlock_irq(&desc->lock);
	if (!cpumask_empty(&mask))
		set_cpus_allowed_ptr(get_current(), &mask);
}

void irq_setup_forced_threading(struct irq_handler_record *act, int *err)
{
	*err = 0;
	if (!force_irqthreads)
		return;
	if (act->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return;
	if (act->handler == irq_default_primary_handler)
		return;
	act->flags |= IRQ_REQ_ONESHOT;
	if (act->handler != irq_default_primary_handler && act->thread_fn) {
		act->secondary = static_cast<struct irq_handler_record *>(kzalloc(sizeof(struct irq_handler_record), GFP_KERNEL));
		if (!act->secondary) {
			*err = -ENOMEM;
			return;
		}
		act->secondary->handler = irq_forced_secondary_handler;
		act->secondary->thread_fn = act->thread_fn;
		act->secondary->dev_cookie = act->dev_cookie;
		act->secondary->irq = act->irq;
		act->secondary->name = act->name;
	}
	set_bit(IRQTF_FORCED_THREAD, &act->thread_flags);
	act->thread_fn = act->handler;
	act->handler = irq_default_primary_handler;
}

int setup_irq_thread(struct irq_handler_record *new_, unsigned int irq, bool secondary)
{
	struct task_struct *t = secondary ? kthread_create(irq_thread, new_, "irq/%d-s-%s", irq, new_->name)
					  : kthread_create(irq_thread, new_, "irq/%d-%s", irq, new_->name);
	if (IS_ERR(t))
		return static_cast<int>(PTR_ERR(t));
	get_task_struct(t);
	new_->thread = t;
	// The thread moves itself to the line's affinity on its first run.
	set_bit(IRQTF_AFFINITY, &new_->thread_flags);
	return 0;
}

void stop_record_thread(struct irq_handler_record *act)
{
	if (act && act->thread) {
		kthread_stop(act->thread);
		put_task_struct(act->thread);
		act->thread = nullptr;
	}
}

void wait_for_thread_ready(struct irq_desc *desc, struct irq_handler_record *act)
{
	if (!act || !act->thread)
		return;
	wake_up_process(act->thread);
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &act->thread_flags));
}

void irq_suspend_count(struct irq_desc *desc, struct irq_handler_record *act, int delta)
{
	desc->action_count += delta;
	if (act->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_count += delta;
	else if (act->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_count += delta;
	if (act->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_count += delta;
}

void irq_release_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;

	if (c->irq_release_resources)
		c->irq_release_resources(&desc->irq_data);
}

bool irq_supports_nmi(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;

	if (desc->irq_data.parent)
		return false;
	if (c->irq_bus_lock || c->irq_bus_sync_unlock)
		return false;
	return c->flags & CHIP_NMI_CAPABLE;
}

int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irq_handler_record *new_)
{
	struct irq_handler_record *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	int ret, nested, shared = 0;

	if (desc->irq_data.chip == &irq_chip_none)
		return -ENOSYS;
	if (!module_get_for_irq(desc->owner))
		return -ENODEV;

	new_->irq = irq;
	if (!(new_->flags & IRQ_TRIGGER_SENSE_MASK))
		new_->flags |= desc->common.state & IRQLS_TRIGGER_MASK;

	nested = desc->settings & IRQ_NESTED;
	if (nested) {
		if (!new_->thread_fn) {
			ret = -EINVAL;
			goto out_mput;
		}
		new_->handler = irq_nested_primary_handler;
	} else if (!(desc->settings & IRQ_NOTHREAD)) {
		irq_setup_forced_threading(new_, &ret);
		if (ret)
			goto out_mput;
	}

	if (new_->thread_fn && !nested) {
		ret = setup_irq_thread(new_, irq, false);
		if (ret)
			goto out_mput;
		if (new_->secondary) {
			ret = setup_irq_thread(new_->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}

	if (desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)
		new_->flags &= ~IRQ_REQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_->name, irq,
			       desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	spin_lock_irqsave(&desc->lock, flags);
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		unsigned int oldtype;

		if (desc->internal_state & IRQS_NMI_LINE) {
			pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_->name, irq,
			       desc->irq_data.chip->name);
			ret = -EINVAL;
			goto out_unlock;
		}
		if (state_has(desc, IRQLS_TRIGGER_SET)) {
			oldtype = desc->common.state & IRQLS_TRIGGER_MASK;
		} else {
			oldtype = new_->flags & IRQ_TRIGGER_SENSE_MASK;
			desc->common.state = (desc->common.state & ~IRQLS_TRIGGER_MASK) | oldtype | IRQLS_TRIGGER_SET;
		}
		if (!((old->flags & new_->flags) & IRQ_REQ_SHARED) ||
		    (oldtype != (new_->flags & IRQ_TRIGGER_SENSE_MASK)))
			goto mismatch;
		if ((old->flags & IRQ_REQ_ONESHOT) && (new_->flags & IRQ_REQ_COND_ONESHOT))
			new_->flags |= IRQ_REQ_ONESHOT;
		else if ((old->flags ^ new_->flags) & IRQ_REQ_ONESHOT)
			goto mismatch;
		if ((old->flags & IRQ_REQ_PERCPU) != (new_->flags & IRQ_REQ_PERCPU))
			goto mismatch;
		do {
			thread_mask |= old->oneshot_bit;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = 1;
	}

	if (new_->flags & IRQ_REQ_ONESHOT) {
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		new_->oneshot_bit = 1UL << __builtin_ctzl(~thread_mask);
	} else if (new_->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)) {
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", new_->name,
		       irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		if (new_->flags & IRQ_TRIGGER_SENSE_MASK) {
			ret = __irq_set_trigger(desc, new_->flags & IRQ_TRIGGER_SENSE_MASK);
			if (ret)
				goto out_unlock;
		}
		ret = irq_activate(desc);
		if (ret)
			goto out_unlock;
		desc->internal_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MODE | IRQS_WAITING);
		state_clear(desc, IRQLS_IN_PROGRESS);
		if (new_->flags & IRQ_REQ_PERCPU) {
			state_set(desc, IRQLS_PER_CPU);
			desc->settings |= IRQ_PER_CPU;
			if (new_->flags & IRQ_REQ_NO_DEBUG)
				desc->settings |= IRQ_NODEBUG;
		}
		if (noirqdebug)
			desc->settings |= IRQ_NODEBUG;
		if (new_->flags & IRQ_REQ_ONESHOT)
			desc->internal_state |= IRQS_ONESHOT_MODE;
		if (new_->flags & IRQ_REQ_NOBALANCING) {
			desc->settings |= IRQ_NOBALANCE;
			state_set(desc, IRQLS_NO_BALANCING);
		}
		if (!(new_->flags & IRQ_REQ_NO_AUTOEN) && !(desc->settings & IRQ_NOAUTOEN)) {
			irq_startup(desc, true, false);
		} else {
			WARN_ON_ONCE(new_->flags & IRQ_REQ_SHARED);
			desc->depth = 1;
		}
	} else if (new_->flags & IRQ_TRIGGER_SENSE_MASK) {
		const unsigned int nmsk = new_->flags & IRQ_TRIGGER_SENSE_MASK;
		const unsigned int omsk = desc->common.state & IRQLS_TRIGGER_MASK;
		if (nmsk != omsk)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	*old_ptr = new_;
	irq_suspend_count(desc, new_, 1);
	desc->window_count = 0;
	desc->unhandled_count = 0;
	if (shared && (desc->internal_state & IRQS_SPURIOUS_OFF)) {
		desc->internal_state &= ~IRQS_SPURIOUS_OFF;
		__enable_irq(desc);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

	wait_for_thread_ready(desc, new_);
	wait_for_thread_ready(desc, new_->secondary);
	return 0;

mismatch:
	if (!(new_->flags & IRQ_REQ_PROBE_SHARED))
		pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_->flags, new_->name,
		       old->flags, old->name);
	ret = -EBUSY;
out_unlock:
	spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action)
		irq_release_resources(desc);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
out_thread:
	stop_record_thread(new_);
	stop_record_thread(new_->secondary);
out_mput:
	module_put_for_irq(desc->owner);
	return ret;
}

struct irq_handler_record *__free_irq(struct irq_desc *desc, void *dev_id)
{
	const unsigned int irq = desc->irq_data.irq;
	struct irq_handler_record *action, **action_ptr;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, flags);

	action_ptr = &desc->action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_cookie == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	irq_suspend_count(desc, action, -1);
	if (!desc->action) {
		desc->settings &= ~IRQ_DISABLE_EAGER;
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	__synchronize_hardirq(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));

	stop_record_thread(action);
	stop_record_thread(action->secondary);

	if (!desc->action) {
		chip_bus_lock(desc);
		spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		spin_unlock_irqrestore(&desc->lock, flags);
		irq_release_resources(desc);
		chip_bus_sync_unlock(desc);
	}
	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	module_put_for_irq(desc->owner);
	kfree(action->secondary);
	return action;
}
} // namespace

int irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

// The body of a handler thread: run the thread function whenever the hard
// handler asks for it, until the thread is stopped.
int irq_thread(void *data)
{
	auto *action = static_cast<struct irq_handler_record *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);

	set_bit(IRQTF_READY, &action->thread_flags);
	wake_up_all(&desc->wait_for_threads);
	sched_set_fifo(get_current());

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		irq_thread_check_affinity(desc, action);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			irq_thread_run_request(desc, action);
			break;
		}
		if (test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			irq_thread_run_request(desc, action);
			continue;
		}
		schedule();
	}
	return 0;
}

bool irq_thread_run_request(struct irq_desc *desc, struct irq_handler_record *action)
{
	if (!test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return false;
	int ret = (force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
			  ? irq_forced_thread_fn(desc, action)
			  : irq_thread_fn(desc, action);
	if (ret == IRQ_WAKE_THREAD) {
		if (WARN_ON_ONCE(!action->secondary)) {
		} else {
			spin_lock_irq(&desc->lock);
			__irq_wake_thread(desc, action->secondary);
			spin_unlock_irq(&desc->lock);
		}
	}
	wake_threads_waitq(desc);
	return true;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
	    ((irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_NO_AUTOEN)) ||
	    (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
	    ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if ((desc->settings & IRQ_NOREQUEST) || WARN_ON(desc->settings & IRQ_PERCPU_DEVID))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<struct irq_handler_record *>(kzalloc(sizeof(struct irq_handler_record), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = static_cast<unsigned int>(irqflags);
	action->name = devname;
	action->dev_cookie = dev_id;

	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (desc->settings & IRQ_NESTED) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : 1;
	}
	return request_irq(irq, handler, flags, name, dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || WARN_ON(desc->settings & IRQ_PERCPU_DEVID))
		return nullptr;
	if (WARN_ON(desc->affinity_notifier))
		desc->affinity_notifier = nullptr;
	struct irq_handler_record *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *name = action->name;
	kfree(action);
	return name;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);
	int canrequest = 0;

	if (!desc)
		return 0;
	if (!(desc->settings & IRQ_NOREQUEST)) {
		struct irq_handler_record *action = desc->action;
		if (!action || (irqflags & action->flags & IRQ_REQ_SHARED))
			canrequest = 1;
	}
	__irq_put_desc_unlock(desc, flags, false);
	return canrequest;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc || WARN_ON(desc->settings & IRQ_PERCPU_DEVID))
		return;
	spin_lock_irqsave(&desc->lock, flags);
	for (struct irq_handler_record *action = desc->action; action; action = action->next) {
		if (action->dev_cookie == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

int setup_percpu_irq(unsigned int irq, struct irq_handler_record *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !(desc->settings & IRQ_PERCPU_DEVID))
		return -EINVAL;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0)
		return ret;
	ret = __setup_irq(irq, desc, act);
	if (ret)
		irq_chip_pm_put(&desc->irq_data);
	return ret;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->settings & IRQ_NOREQUEST) || !(desc->settings & IRQ_PERCPU_DEVID))
		return -EINVAL;
	if (flags && flags != IRQ_REQ_TIMER)
		return -EINVAL;
	auto *action = static_cast<struct irq_handler_record *>(kzalloc(sizeof(struct irq_handler_record), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = static_cast<unsigned int>(flags) | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_cookie = dev_id;
	int ret = setup_percpu_irq(irq, action);
	if (ret)
		kfree(action);
	return ret;
}

namespace {
struct irq_handler_record *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc || !(desc->settings & IRQ_PERCPU_DEVID))
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	chip_bus_lock(desc);
	spin_lock_irqsave(&desc->lock, flags);
	struct irq_handler_record *action = desc->action;
	if (!action || action->percpu_cookie != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	if (desc->percpu_enabled_mask && !cpumask_empty(desc->percpu_enabled_mask)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled_mask));
		goto bad;
	}
	desc->action = nullptr;
	desc->internal_state &= ~IRQS_NMI_LINE;
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	irq_chip_pm_put(&desc->irq_data);
	module_put_for_irq(desc->owner);
	return action;
bad:
	spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	return nullptr;
}
} // namespace

void free_percpu_irq(unsigned int irq, void *dev_id) { kfree(__free_percpu_irq(irq, dev_id)); }

void remove_percpu_irq(unsigned int irq, struct irq_handler_record *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && (desc->settings & IRQ_PERCPU_DEVID))
		__free_percpu_irq(irq, act->percpu_cookie);
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	if (irqflags & (IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_IRQPOLL))
		return -EINVAL;
	if (!(irqflags & IRQ_REQ_PERCPU) || !handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (!(irqflags & IRQ_REQ_NO_AUTOEN) && !(desc->settings & IRQ_NOAUTOEN)) ||
	    (desc->settings & IRQ_NOREQUEST) || WARN_ON(desc->settings & IRQ_PERCPU_DEVID))
		return -EINVAL;
	if (!irq_supports_nmi(desc))
		return -EINVAL;
	auto *action = static_cast<struct irq_handler_record *>(kzalloc(sizeof(struct irq_handler_record), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = static_cast<unsigned int>(irqflags) | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCING;
	action->name = name;
	action->dev_cookie = dev_id;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action);
		return ret;
	}
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->internal_state |= IRQS_NMI_LINE;
	ret = desc->irq_data.chip->irq_nmi_setup ? desc->irq_data.chip->irq_nmi_setup(&desc->irq_data) : -EINVAL;
	spin_unlock_irqrestore(&desc->lock, flags);
	if (ret) {
		free_nmi(irq, dev_id);
		return -EINVAL;
	}
	return 0;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;

	if (!desc || WARN_ON(!(desc->internal_state & IRQS_NMI_LINE)) || WARN_ON(desc->settings & IRQ_PERCPU_DEVID))
		return nullptr;
	if (WARN_ON(desc->depth == 0)) {
		spin_lock_irqsave(&desc->lock, flags);
		__disable_irq(desc);
		spin_unlock_irqrestore(&desc->lock, flags);
	}
	spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	desc->internal_state &= ~IRQS_NMI_LINE;
	struct irq_handler_record *action = desc->action;
	const char *name = nullptr;
	if (WARN_ON(!action)) {
	} else {
		irq_suspend_count(desc, action, -1);
		name = action->name;
		desc->action = nullptr;
	}
	desc->settings &= ~IRQ_DISABLE_EAGER;
	irq_shutdown_and_deactivate(desc);
	irq_release_resources(desc);
	spin_unlock_irqrestore(&desc->lock, flags);
	irq_chip_pm_put(&desc->irq_data);
	module_put_for_irq(desc->owner);
	kfree(action);
	return name;
}

// Line control.
void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
		break;
	case 1:
		if (desc->internal_state & IRQS_PM_SUSPENDED)
			goto err_out;
		desc->settings |= IRQ_NOPROBE;
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

void disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return;
	__disable_irq(desc);
	put_bus_desc(desc, flags);
}

void disable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return;
	__disable_irq(desc);
	put_bus_desc(desc, flags);
	synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return false;
	__disable_irq(desc);
	put_bus_desc(desc, flags);
	return synchronize_hardirq(irq);
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, "enable_irq before setup/request_irq: irq %u\n", irq))
		goto out;
	__enable_irq(desc);
out:
	put_bus_desc(desc, flags);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return true;
	__synchronize_hardirq(desc, false);
	return !atomic_read(&desc->active_threads);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	__synchronize_hardirq(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	int ret = 0;

	if (!desc)
		return -EINVAL;
	if (desc->internal_state & IRQS_NMI_LINE) {
		ret = -EINVAL;
		goto out;
	}
	{
		struct irq_chip *chip = desc->irq_data.chip;
		auto set_wake = [&](unsigned int v) {
			if (chip->flags & CHIP_SKIP_SET_WAKE)
				return 0;
			return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, v) : -ENXIO;
		};
		if (on) {
			if (desc->wake_depth++ == 0) {
				ret = set_wake(1);
				if (ret)
					desc->wake_depth = 0;
				else
					state_set(desc, IRQLS_WAKEUP);
			}
		} else if (desc->wake_depth == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_depth == 0) {
			ret = set_wake(0);
			if (ret)
				desc->wake_depth = 1;
			else
				state_clear(desc, IRQLS_WAKEUP);
		}
	}
out:
	put_bus_desc(desc, flags);
	return ret;
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	const unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;
	type &= IRQ_TRIGGER_SENSE_MASK;
	if (type == IRQ_TRIGGER_NONE)
		type = desc->common.state & IRQLS_TRIGGER_MASK;
	if (type != IRQ_TRIGGER_NONE) {
		int ret = __irq_set_trigger(desc, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	__irq_put_desc_unlock(desc, flags, false);
}

void disable_percpu_irq(unsigned int irq)
{
	const unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	__irq_put_desc_unlock(desc, flags, false);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return false;
	bool is_enabled = desc->percpu_enabled_mask && cpumask_test_cpu(smp_processor_id(), desc->percpu_enabled_mask);
	__irq_put_desc_unlock(desc, flags, false);
	return is_enabled;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, 0);
	int err = -EINVAL;

	if (!desc)
		return -EINVAL;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent) {
		struct irq_chip *chip = data->chip;
		if (WARN_ON_ONCE(!chip)) {
			err = -ENODEV;
			break;
		}
		if (chip->irq_get_irqchip_state) {
			err = chip->irq_get_irqchip_state(data, which, state);
			break;
		}
	}
	put_bus_desc(desc, flags);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, 0);
	int err = -EINVAL;

	if (!desc)
		return -EINVAL;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent) {
		struct irq_chip *chip = data->chip;
		if (WARN_ON_ONCE(!chip)) {
			err = -ENODEV;
			break;
		}
		if (chip->irq_set_irqchip_state) {
			err = chip->irq_set_irqchip_state(data, which, val);
			break;
		}
	}
	put_bus_desc(desc, flags);
	return err;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	int ret = -ENOSYS;

	if (!desc)
		return -EINVAL;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent) {
		if (data->chip && data->chip->irq_set_vcpu_affinity) {
			ret = data->chip->irq_set_vcpu_affinity(data, vcpu_info);
			break;
		}
	}
	__irq_put_desc_unlock(desc, flags, false);
	return ret;
}

int irq_set_parent(int irq, int parent_irq)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);

	if (!desc)
		return -EINVAL;
	desc->parent_irq = parent_irq;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

// NMI lines are switched like any other line.
int disable_nmi_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = get_bus_desc(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

	if (!desc)
		return -EINVAL;
	__disable_irq(desc);
	put_bus_desc(desc, flags);
	return 0;
}

void enable_nmi(unsigned int irq) { enable_irq(irq); }
void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }
void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }
