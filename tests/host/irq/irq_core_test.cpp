// The interrupt core against a recording fake chip: flow handlers, handler
// requests and sharing, disable nesting, wakeup, resend, spurious detection,
// affinity and descriptor allocation.
#include <string>

#include <gtest/gtest.h>

#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/jiffies.h>
#include "bits_services.h"
#include "host_layer.h"
#include "irq_services.h"
#include "printf_services.h"

// Sleeping in the code under test takes no time here (see link-options.cmake).
extern "C" void host_msleep(unsigned int) __asm__("__wrap__Z6msleepj");
extern "C" void host_msleep(unsigned int) {}

namespace {
std::string chip_log;
int set_type_result;
int set_affinity_result;
int retrigger_result;
int wake_calls;

void log_op(const char *op, struct irq_data *) { chip_log += op, chip_log += ' '; }
void fake_ack(struct irq_data *d) { log_op("ack", d); }
void fake_mask(struct irq_data *d) { log_op("mask", d); }
void fake_unmask(struct irq_data *d) { log_op("unmask", d); }
void fake_eoi(struct irq_data *d) { log_op("eoi", d); }
int fake_set_type(struct irq_data *d, unsigned int type)
{
	chip_log += "type" + std::to_string(type) + ' ';
	if (set_type_result == IRQ_SET_OK_NOCOPY)
		d->shared->state = (d->shared->state & ~IRQLS_TRIGGER_MASK) | IRQ_TRIGGER_LEVEL_HIGH;
	return set_type_result;
}
int fake_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
	chip_log += std::string(force ? "force" : "aff") + std::to_string(cpumask_bits(dest)[0]) + ' ';
	if (set_affinity_result == IRQ_SET_OK)
		cpumask_copy(&d->shared->effective_affinity, dest);
	return set_affinity_result;
}
int fake_retrigger(struct irq_data *d)
{
	log_op("retrigger", d);
	return retrigger_result;
}
int fake_set_wake(struct irq_data *, unsigned int on)
{
	wake_calls++;
	return 0;
}

struct irq_chip edge_chip = {
	.name = "fake",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_eoi = fake_eoi,
	.irq_set_affinity = fake_set_affinity,
	.irq_retrigger = fake_retrigger,
	.irq_set_type = fake_set_type,
	.irq_set_wake = fake_set_wake,
};

struct irq_chip oneshot_safe_chip = {
	.name = "fake-safe",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_eoi = fake_eoi,
	.flags = CHIP_ONESHOT_SAFE,
};

// Runs a line's flow handler as the platform does: interrupts off, in
// hard-interrupt context.
int fire(unsigned int irq)
{
	unsigned long flags = arch_local_irq_save();
	__preempt_count_add(HARDIRQ_OFFSET);
	host::set_irq_context(true, false, false);
	int ret = generic_handle_irq(irq);
	host::set_irq_context(false, false, false);
	__preempt_count_sub(HARDIRQ_OFFSET);
	arch_local_irq_restore(flags);
	return ret;
}

int handled_calls;
unsigned int refire_irq;
int counting_handler(int, void *)
{
	handled_calls++;
	// A second edge arrives while the first is being handled.
	if (refire_irq && handled_calls == 1) {
		generic_handle_irq(refire_irq);
	}
	return IRQ_RET_HANDLED;
}
int none_handler(int, void *) { return IRQ_RET_NONE; }
int wake_handler(int, void *) { return IRQ_WAKE_THREAD; }
int thread_fn(int, void *) { return IRQ_RET_HANDLED; }

class IrqCore : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::irq::reset_kthreads();
		host::printk_clear();
		chip_log.clear();
		set_type_result = 0;
		set_affinity_result = 0;
		retrigger_result = 0;
		wake_calls = 0;
		handled_calls = 0;
		refire_irq = 0;
		warns_at_start = host::warn_count();
		if (cpumask_empty(&irq_default_affinity))
			cpumask_setall(&irq_default_affinity);
	}
	void TearDown() override
	{
		for (unsigned int irq : lines)
			irq_free_descs(irq, 1);
		host::rcu_grace_period();
		host::irq::reset_kthreads();
	}
	unsigned int new_line(struct irq_chip *chip, irq_flow_handler_t handler)
	{
		int irq = irq_alloc_descs(-1, 200, 1, 0);
		EXPECT_GE(irq, 200);
		lines.push_back(irq);
		irq_set_chip_and_handler_name(irq, chip, handler, "test");
		chip_log.clear();
		return irq;
	}
	int new_warnings() const { return host::warn_count() - warns_at_start; }
	std::string log() const { return host::printk_log(); }

	std::vector<unsigned int> lines;
	int warns_at_start = 0;
	int cookie_a = 0, cookie_b = 0;
};

TEST_F(IrqCore, EdgeArrivingWhileHandlerRunsIsReplayed)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "edge", &cookie_a), 0);
	chip_log.clear();
	refire_irq = irq;
	EXPECT_EQ(fire(irq), 0);
	// The handlers ran twice: once for each edge. The second edge was
	// masked and acknowledged while busy, then unmasked before the replay.
	EXPECT_EQ(handled_calls, 2);
	EXPECT_EQ(chip_log, "ack mask ack unmask ");
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_FALSE(desc->internal_state & IRQS_PENDING);
	EXPECT_FALSE(desc->common.state & IRQLS_MASKED);
	EXPECT_EQ(kstat_irqs_usr(irq), 1u);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, EdgeOnDisabledLineIsMaskedAndReplayedAtEnable)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "edge", &cookie_a), 0);
	disable_irq_nosync(irq);
	chip_log.clear();
	fire(irq);
	EXPECT_EQ(handled_calls, 0);
	EXPECT_EQ(chip_log, "mask ack ");
	EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_PENDING);
	// Enabling replays the lost edge through the chip's retrigger.
	retrigger_result = 1;
	chip_log.clear();
	enable_irq(irq);
	EXPECT_NE(chip_log.find("retrigger"), std::string::npos);
	EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_REPLAY);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, LevelLineStaysMaskedWhileOneshotThreadRuns)
{
	unsigned int irq = new_line(&edge_chip, handle_level_irq);
	ASSERT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQ_REQ_ONESHOT, "lvl", &cookie_a), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	ASSERT_NE(desc->action->thread, nullptr);
	EXPECT_EQ(std::string(host::irq::kthread_of(desc->action->thread)->name), "irq/" + std::to_string(irq) + "-lvl");
	chip_log.clear();
	fire(irq);
	EXPECT_EQ(chip_log, "mask ack ");
	EXPECT_TRUE(desc->common.state & IRQLS_MASKED);
	EXPECT_EQ(atomic_read(&desc->active_threads), 1);
	// The thread's run unmasks the line.
	chip_log.clear();
	EXPECT_TRUE(irq_thread_run_request(desc, desc->action));
	EXPECT_EQ(chip_log, "unmask ");
	EXPECT_EQ(atomic_read(&desc->active_threads), 0);
	EXPECT_EQ(desc->oneshot_mask, 0u);
	free_irq(irq, &cookie_a);
	EXPECT_TRUE(host::irq::kthread_at(0)->stopped);
}

TEST_F(IrqCore, LevelLineHandledWithoutThreadIsUnmasked)
{
	unsigned int irq = new_line(&edge_chip, handle_level_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "lvl", &cookie_a), 0);
	chip_log.clear();
	fire(irq);
	EXPECT_EQ(chip_log, "mask ack unmask ");
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, FasteoiDisabledLineIsMaskedPendingAndEnded)
{
	struct irq_chip if_handled = edge_chip;
	if_handled.flags = CHIP_EOI_IF_HANDLED;
	for (struct irq_chip *chip : {&edge_chip, &if_handled}) {
		unsigned int irq = new_line(chip, handle_fasteoi_irq);
		ASSERT_EQ(request_irq(irq, counting_handler, 0, "eoi", &cookie_a), 0);
		disable_irq_nosync(irq);
		chip_log.clear();
		fire(irq);
		EXPECT_EQ(chip_log, chip == &edge_chip ? "mask eoi " : "mask ");
		EXPECT_TRUE(irq_to_desc(irq)->internal_state & IRQS_PENDING);
		enable_irq(irq);
		free_irq(irq, &cookie_a);
	}
}

TEST_F(IrqCore, FasteoiThreadedChipLeavesEoiToThread)
{
	struct irq_chip threaded = edge_chip;
	threaded.flags = CHIP_EOI_THREADED;
	unsigned int irq = new_line(&threaded, handle_fasteoi_irq);
	ASSERT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQ_REQ_ONESHOT, "eoi", &cookie_a), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	chip_log.clear();
	fire(irq);
	EXPECT_EQ(chip_log, "mask ");
	chip_log.clear();
	irq_thread_run_request(desc, desc->action);
	EXPECT_EQ(chip_log, "eoi unmask ");
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, GenericHandleIrqRefusals)
{
	EXPECT_EQ(generic_handle_irq(100000), -EINVAL);
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "ctx", &cookie_a), 0);
	irq_to_desc(irq)->common.state |= IRQLS_ENFORCE_IRQCTX;
	unsigned long flags = arch_local_irq_save();
	EXPECT_EQ(generic_handle_irq(irq), -EPERM);
	arch_local_irq_restore(flags);
	EXPECT_EQ(handled_calls, 0);
	EXPECT_EQ(new_warnings(), 1);
	EXPECT_EQ(fire(irq), 0);
	EXPECT_EQ(handled_calls, 1);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, SharingRequiresMatchingFlags)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_EDGE_RISING, "first", &cookie_a), 0);
	EXPECT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_EDGE_RISING, "second", &cookie_b), 0);
	int cookie_c = 0;
	host::printk_clear();
	EXPECT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_LEVEL_HIGH, "third", &cookie_c),
		  -EBUSY);
	EXPECT_NE(log().find("genirq: Flags mismatch irq " + std::to_string(irq) + ". "), std::string::npos);
	// An expected mismatch is not logged.
	host::printk_clear();
	EXPECT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED | IRQ_TRIGGER_LEVEL_HIGH,
			      "probe", &cookie_c),
		  -EBUSY);
	EXPECT_EQ(log().find("Flags mismatch"), std::string::npos);
	// Not shared at all.
	EXPECT_EQ(request_irq(irq, counting_handler, 0, "private", &cookie_c), -EBUSY);
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &cookie_b)), "second");
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &cookie_a)), "first");
	EXPECT_FALSE(irq_has_action(irq));
}

TEST_F(IrqCore, RequestArgumentChecks)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	const struct {
		unsigned long flags;
		void *cookie;
	} bad[] = {
		{IRQ_REQ_SHARED, nullptr},
		{IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, &cookie_a},
		{IRQ_REQ_COND_SUSPEND, &cookie_a},
		{IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_NO_SUSPEND, &cookie_a},
	};
	for (const auto &c : bad)
		EXPECT_EQ(request_irq(irq, counting_handler, c.flags, "bad", c.cookie), -EINVAL) << c.flags;
	EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, 0, "none", &cookie_a), -EINVAL);
	EXPECT_EQ(request_irq(IRQ_UNCONNECTED, counting_handler, 0, "x", &cookie_a), -ENOTCONN);
	EXPECT_EQ(request_irq(100000, counting_handler, 0, "x", &cookie_a), -EINVAL);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(irq, counting_handler, 0, "x", &cookie_a), -EINVAL);
	irq_clear_status_flags(irq, IRQ_NOREQUEST);
	// A line without a chip cannot take handlers.
	int bare = irq_alloc_descs(-1, 200, 1, 0);
	lines.push_back(bare);
	EXPECT_EQ(request_irq(bare, counting_handler, 0, "x", &cookie_a), -ENOSYS);
	EXPECT_EQ(host::live_allocations() >= 0, true);
}

TEST_F(IrqCore, ThreadedWithoutPrimaryNeedsOneshotOrSafeChip)
{
	unsigned int irq = new_line(&edge_chip, handle_level_irq);
	EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_fn, 0, "nopri", &cookie_a), -EINVAL);
	EXPECT_NE(log().find("genirq: Threaded irq requested with handler=NULL and !ONESHOT for nopri (irq " +
			     std::to_string(irq) + ")"),
		  std::string::npos);
	// The half-made thread is stopped again.
	ASSERT_EQ(host::irq::kthread_count(), 1);
	EXPECT_TRUE(host::irq::kthread_at(0)->stopped);
	unsigned int safe = new_line(&oneshot_safe_chip, handle_level_irq);
	EXPECT_EQ(request_threaded_irq(safe, nullptr, thread_fn, 0, "nopri", &cookie_a), 0);
	free_irq(safe, &cookie_a);
}

TEST_F(IrqCore, OneshotBitsRunOutAtThirtyThree)
{
	unsigned int irq = new_line(&oneshot_safe_chip, handle_fasteoi_irq);
	// A chip that is one-shot safe drops the flag: use a plain one.
	irq_set_chip(irq, &edge_chip);
	static int cookies[33];
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os",
					       &cookies[i]),
			  0)
			<< i;
	EXPECT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os",
				       &cookies[32]),
		  -EBUSY);
	for (int i = 0; i < 32; i++)
		free_irq(irq, &cookies[i]);
}

TEST_F(IrqCore, ConditionalOneshotJoinsOneshotLine)
{
	unsigned int irq = new_line(&edge_chip, handle_fasteoi_irq);
	ASSERT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os",
				       &cookie_a),
		  0);
	ASSERT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED, "plain", &cookie_b), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_TRUE(desc->action->next->flags & IRQ_REQ_ONESHOT);
	EXPECT_NE(desc->action->next->oneshot_bit, desc->action->oneshot_bit);
	free_irq(irq, &cookie_b);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, ForcedThreadingMakesTwoThreads)
{
	force_irqthreads = true;
	unsigned int irq = new_line(&edge_chip, handle_fasteoi_irq);
	ASSERT_EQ(request_threaded_irq(irq, counting_handler, thread_fn, 0, "both", &cookie_a), 0);
	force_irqthreads = false;
	ASSERT_EQ(host::irq::kthread_count(), 2);
	EXPECT_EQ(std::string(host::irq::kthread_at(0)->name), "irq/" + std::to_string(irq) + "-both");
	EXPECT_EQ(std::string(host::irq::kthread_at(1)->name), "irq/" + std::to_string(irq) + "-s-both");
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(desc->action->handler, irq_default_primary_handler);
	EXPECT_TRUE(desc->action->flags & IRQ_REQ_ONESHOT);
	free_irq(irq, &cookie_a);
	EXPECT_TRUE(host::irq::kthread_at(0)->stopped && host::irq::kthread_at(1)->stopped);
}

TEST_F(IrqCore, FreeingUnknownCookieWarns)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "x", &cookie_a), 0);
	EXPECT_EQ(free_irq(irq, &cookie_b), nullptr);
	EXPECT_EQ(new_warnings(), 1);
	EXPECT_NE(log().find("Trying to free already-free IRQ " + std::to_string(irq)), std::string::npos);
	EXPECT_NE(free_irq(irq, &cookie_a), nullptr);
	EXPECT_EQ(free_irq(100000, &cookie_a), nullptr);
}

TEST_F(IrqCore, DisableNestsAndThirdEnableWarns)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "nest", &cookie_a), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	disable_irq_nosync(irq);
	disable_irq_nosync(irq);
	EXPECT_EQ(desc->depth, 2);
	enable_irq(irq);
	EXPECT_TRUE(desc->common.state & IRQLS_DISABLED);
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0);
	EXPECT_FALSE(desc->common.state & IRQLS_DISABLED);
	EXPECT_EQ(new_warnings(), 0);
	enable_irq(irq);
	EXPECT_EQ(new_warnings(), 1);
	EXPECT_NE(log().find("Unbalanced enable for IRQ " + std::to_string(irq)), std::string::npos);
	EXPECT_EQ(desc->depth, 0);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, NoAutoenLineStartsAtFirstEnable)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, IRQ_REQ_NO_AUTOEN, "late", &cookie_a), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(desc->depth, 1);
	EXPECT_FALSE(desc->common.state & IRQLS_STARTED);
	enable_irq(irq);
	EXPECT_TRUE(desc->common.state & IRQLS_STARTED);
	EXPECT_EQ(desc->depth, 0);
	free_irq(irq, &cookie_a);
	EXPECT_FALSE(desc->common.state & IRQLS_STARTED);
}

TEST_F(IrqCore, WakeDepthCountsAndSkipFlagAvoidsChip)
{
	struct irq_chip skip = edge_chip;
	skip.flags = CHIP_SKIP_SET_WAKE;
	for (struct irq_chip *chip : {&edge_chip, &skip}) {
		wake_calls = 0;
		unsigned int irq = new_line(chip, handle_edge_irq);
		struct irq_desc *desc = irq_to_desc(irq);
		const int warns = host::warn_count();
		EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
		EXPECT_EQ(irq_set_irq_wake(irq, 1), 0);
		EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
		EXPECT_TRUE(desc->common.state & IRQLS_WAKEUP);
		EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
		EXPECT_FALSE(desc->common.state & IRQLS_WAKEUP);
		EXPECT_EQ(irq_set_irq_wake(irq, 0), 0);
		EXPECT_EQ(host::warn_count() - warns, 1);
		EXPECT_EQ(wake_calls, chip == &skip ? 0 : 2);
	}
	struct irq_chip nowake = edge_chip;
	nowake.irq_set_wake = nullptr;
	unsigned int irq = new_line(&nowake, handle_edge_irq);
	EXPECT_EQ(irq_set_irq_wake(irq, 1), -ENXIO);
	EXPECT_EQ(irq_to_desc(irq)->wake_depth, 0u);
	EXPECT_EQ(irq_set_irq_wake(100000, 1), -EINVAL);
}

TEST_F(IrqCore, TriggerSettingResults)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_LEVEL_LOW), 0);
	EXPECT_EQ(desc->common.state & IRQLS_TRIGGER_MASK, IRQ_TRIGGER_LEVEL_LOW);
	EXPECT_TRUE(desc->settings & IRQ_LEVEL);
	// The chip recorded the type itself: its value is copied to the settings.
	set_type_result = IRQ_SET_OK_NOCOPY;
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_EDGE_RISING), 0);
	EXPECT_EQ(desc->common.state & IRQLS_TRIGGER_MASK, IRQ_TRIGGER_LEVEL_HIGH);
	EXPECT_EQ(desc->settings & IRQ_TYPE_SENSE_MASK, IRQ_TRIGGER_LEVEL_HIGH);
	set_type_result = -EINVAL;
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TRIGGER_EDGE_RISING), -EINVAL);
	EXPECT_NE(log().find("genirq: Setting trigger mode 1 for irq " + std::to_string(irq) + " failed"),
		  std::string::npos);
	EXPECT_EQ(irq_set_irq_type(100000, 1), -EINVAL);
}

TEST_F(IrqCore, EnableWithoutEnableOrUnmaskLeavesLineMasked)
{
	struct irq_chip bare = {.name = "bare"};
	unsigned int irq = new_line(&bare, handle_simple_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_enable(desc);
	spin_unlock_irqrestore(&desc->lock, flags);
	EXPECT_FALSE(desc->common.state & IRQLS_DISABLED);
	EXPECT_TRUE(desc->common.state & IRQLS_MASKED);
	EXPECT_EQ(irq_chip_retrigger_hierarchy(&desc->irq_data), 0);
}

TEST_F(IrqCore, ResendRules)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->settings |= IRQ_LEVEL;
	desc->internal_state |= IRQS_PENDING;
	EXPECT_EQ(check_irq_resend(desc, false), -EINVAL);
	EXPECT_FALSE(desc->internal_state & IRQS_PENDING);
	desc->settings &= ~IRQ_LEVEL;
	EXPECT_EQ(check_irq_resend(desc, false), 0);
	EXPECT_FALSE(desc->internal_state & IRQS_REPLAY);
	// No hardware retrigger: software resend, queued once.
	desc->internal_state |= IRQS_PENDING;
	EXPECT_EQ(check_irq_resend(desc, false), 0);
	EXPECT_TRUE(desc->internal_state & IRQS_REPLAY);
	desc->internal_state |= IRQS_PENDING;
	EXPECT_EQ(check_irq_resend(desc, false), -EBUSY);
	desc->internal_state &= ~(IRQS_REPLAY | IRQS_PENDING);
	clear_irq_resend(desc);
	spin_unlock_irqrestore(&desc->lock, flags);
}

TEST_F(IrqCore, SpuriousDetectionThreshold)
{
	for (unsigned int unhandled : {99900u, 99901u}) {
		unsigned int irq = new_line(&edge_chip, handle_edge_irq);
		struct irq_desc *desc = irq_to_desc(irq);
		host::printk_clear();
		jiffies = 1000;
		for (unsigned int i = 0; i < 100000; i++)
			note_interrupt(desc, i < unhandled ? IRQ_RET_NONE : IRQ_RET_HANDLED);
		const bool off = desc->internal_state & IRQS_SPURIOUS_OFF;
		EXPECT_EQ(off, unhandled == 99901u) << unhandled;
		EXPECT_EQ(log().find("Disabling IRQ #" + std::to_string(irq)) != std::string::npos, off);
		if (off) {
			EXPECT_NE(log().find("nobody cared"), std::string::npos);
			EXPECT_EQ(desc->depth, 2);
		}
	}
}

TEST_F(IrqCore, UnhandledEventsFarApartNeverAccumulate)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	jiffies = 5000;
	for (int i = 0; i < 5; i++) {
		jiffies = jiffies + 11;
		note_interrupt(desc, IRQ_RET_NONE);
		EXPECT_EQ(desc->unhandled_count, 1u);
	}
}

TEST_F(IrqCore, ThreadedResultsAreJudgedOneEventLate)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	jiffies = 7000;
	note_interrupt(desc, IRQ_WAKE_THREAD); // deferred
	EXPECT_EQ(desc->unhandled_count, 0u);
	note_interrupt(desc, IRQ_WAKE_THREAD); // no thread handled anything since
	EXPECT_EQ(desc->unhandled_count, 1u);
	atomic_inc(&desc->threads_handled_total);
	note_interrupt(desc, IRQ_WAKE_THREAD); // a thread handled one meanwhile
	EXPECT_EQ(desc->unhandled_count, 1u);
}

TEST_F(IrqCore, BogusResultsReportedButNotCounted)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	note_interrupt(desc, 4);
	EXPECT_NE(log().find("irq event " + std::to_string(irq) + ": bogus return value 4"), std::string::npos);
	EXPECT_EQ(desc->unhandled_count, 0u);
	EXPECT_EQ(desc->window_count, 0u);
}

TEST_F(IrqCore, SharedRequestReenablesSpuriousOffLine)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, none_handler, IRQ_REQ_SHARED, "a", &cookie_a), 0);
	struct irq_desc *desc = irq_to_desc(irq);
	jiffies = 9000;
	for (unsigned int i = 0; i < 100000; i++)
		note_interrupt(desc, IRQ_RET_NONE);
	ASSERT_TRUE(desc->internal_state & IRQS_SPURIOUS_OFF);
	ASSERT_EQ(request_irq(irq, counting_handler, IRQ_REQ_SHARED, "b", &cookie_b), 0);
	EXPECT_FALSE(desc->internal_state & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc->depth, 0);
	free_irq(irq, &cookie_b);
	free_irq(irq, &cookie_a);
}

TEST_F(IrqCore, AffinityToOfflineCpusOnlyWithForce)
{
	host::set_cpus(0xf, 0xf, 0x3);
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	irq_set_status_flags(irq, IRQ_MOVE_IN_PROCESS);
	struct cpumask offline = {{0x4}};
	EXPECT_EQ(irq_set_affinity(irq, &offline), -EINVAL);
	chip_log.clear();
	EXPECT_EQ(irq_force_affinity(irq, &offline), 0);
	EXPECT_EQ(chip_log, "force4 ");
	struct cpumask some = {{0x6}};
	chip_log.clear();
	EXPECT_EQ(irq_set_affinity(irq, &some), 0);
	EXPECT_EQ(chip_log, "aff2 ");
	EXPECT_EQ(cpumask_bits(&irq_to_desc(irq)->common.affinity)[0], 0x6ul);
	host::set_cpus(0xf, 0xf, 0xf);
	EXPECT_EQ(irq_set_affinity(100000, &some), -EINVAL);
}

TEST_F(IrqCore, AffinityChangeDeferredToNextInterrupt)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	struct cpumask two = {{0x2}};
	chip_log.clear();
	EXPECT_EQ(irq_set_affinity(irq, &two), 0);
	EXPECT_EQ(chip_log, "");
	EXPECT_TRUE(desc->common.state & IRQLS_AFFINITY_PENDING);
	// The interrupt path applies it; a busy vector keeps it pending.
	set_affinity_result = -EBUSY;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->common.state &= ~(IRQLS_DISABLED | IRQLS_MASKED);
	__irq_move_irq(&desc->irq_data);
	EXPECT_TRUE(desc->common.state & IRQLS_AFFINITY_PENDING);
	set_affinity_result = 0;
	chip_log.clear();
	__irq_move_irq(&desc->irq_data);
	spin_unlock_irqrestore(&desc->lock, flags);
	EXPECT_EQ(chip_log, "mask aff2 unmask ");
	EXPECT_FALSE(desc->common.state & IRQLS_AFFINITY_PENDING);
}

TEST_F(IrqCore, EmptyEffectiveAffinityWarnsOnce)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	irq_set_status_flags(irq, IRQ_MOVE_IN_PROCESS);
	set_affinity_result = IRQ_SET_OK_NOCOPY;
	struct cpumask one = {{0x1}};
	EXPECT_EQ(irq_set_affinity(irq, &one), 0);
	EXPECT_EQ(irq_set_affinity(irq, &one), 0);
	const std::string text = log();
	const std::string msg = "did not update eff. affinity mask of irq";
	const size_t first = text.find(msg);
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(text.find(msg, first + 1), std::string::npos);
}

TEST_F(IrqCore, DescriptorAllocationRules)
{
	int base = irq_alloc_descs(-1, 300, 3, 0);
	ASSERT_GE(base, 300);
	EXPECT_EQ(irq_alloc_descs(base + 1, base + 1, 1, 0), -EEXIST);
	EXPECT_EQ(irq_alloc_descs(base + 10, base + 11, 1, 0), -EINVAL);
	EXPECT_EQ(irq_alloc_descs(-1, 300, 0, 0), -EINVAL);
	EXPECT_EQ(irq_get_next_irq(base + 1), static_cast<unsigned int>(base + 1));
	const unsigned int old_nr = nr_irqs;
	int far = irq_alloc_descs(old_nr + 5, old_nr + 5, 2, 0);
	ASSERT_EQ(far, static_cast<int>(old_nr + 5));
	EXPECT_EQ(nr_irqs, old_nr + 7);
	EXPECT_EQ(irq_get_next_irq(far + 2), nr_irqs);
	struct irq_affinity_request aff[2] = {};
	cpumask_set_cpu(1, &aff[0].mask);
	EXPECT_EQ(__irq_alloc_descs(-1, 300, 2, 0, nullptr, aff), -EINVAL);
	aff[0].is_managed = 1;
	cpumask_set_cpu(2, &aff[1].mask);
	int managed = __irq_alloc_descs(-1, 300, 2, 0, nullptr, aff);
	ASSERT_GE(managed, 300);
	EXPECT_TRUE(irq_to_desc(managed)->common.state & IRQLS_MANAGED_SHUTDOWN);
	EXPECT_FALSE(irq_to_desc(managed + 1)->common.state & IRQLS_MANAGED);
	irq_free_descs(managed, 2);
	irq_free_descs(far, 2);
	irq_free_descs(base, 3);
	EXPECT_EQ(irq_to_desc(base), nullptr);
	irq_free_descs(nr_irqs, 1); // outside the space: ignored
}

TEST_F(IrqCore, StatisticsOfNormalAndPerCpuLines)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	desc->counts_per_cpu[1] = 5;
	desc->total_count = 2;
	EXPECT_EQ(kstat_irqs_usr(irq), 2u);
	EXPECT_EQ(kstat_irqs_cpu(irq, 1), 5u);
	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	EXPECT_EQ(kstat_irqs_usr(irq), 5u);
	EXPECT_EQ(irq_set_percpu_devid(irq), -EINVAL);
	EXPECT_EQ(kstat_irqs_usr(100000), 0u);
}

TEST_F(IrqCore, PercpuDevidSpuriousEventDisablesLineOnThisCpu)
{
	unsigned int irq = new_line(&edge_chip, handle_percpu_devid_irq);
	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	enable_percpu_irq(irq, 0);
	EXPECT_TRUE(irq_percpu_is_enabled(irq));
	chip_log.clear();
	fire(irq);
	EXPECT_FALSE(irq_percpu_is_enabled(irq));
	EXPECT_EQ(chip_log, "ack mask eoi ");
	EXPECT_NE(log().find("Spurious and unmasked percpu IRQ" + std::to_string(irq) + " on CPU0"),
		  std::string::npos);
}

TEST_F(IrqCore, ModifyStatusMirrorsStateBits)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	struct irq_desc *desc = irq_to_desc(irq);
	irq_modify_status(irq, 0, IRQ_LEVEL | IRQ_NOBALANCE | IRQ_NODEBUG | 0x4);
	EXPECT_TRUE(desc->common.state & IRQLS_LEVEL);
	EXPECT_TRUE(desc->common.state & IRQLS_NO_BALANCING);
	EXPECT_EQ(desc->common.state & IRQLS_TRIGGER_MASK, 4u);
	EXPECT_FALSE(desc->settings & IRQ_NODEBUG); // not modifiable
	irq_modify_status(irq, IRQ_LEVEL | 0xf, 0);
	EXPECT_FALSE(desc->common.state & IRQLS_LEVEL);
	EXPECT_EQ(desc->common.state & IRQLS_TRIGGER_MASK, 4u); // kept from before
}

TEST_F(IrqCore, ChainedHandlerSurvivesTypeReset)
{
	unsigned int irq = new_line(&edge_chip, handle_edge_irq);
	irq_to_desc(irq)->common.state |= IRQ_TRIGGER_LEVEL_HIGH;
	irq_set_chained_handler_and_data(irq, handle_simple_irq, &cookie_a);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(desc->handle_irq, handle_simple_irq);
	EXPECT_TRUE(desc->settings & IRQ_NOREQUEST);
	EXPECT_TRUE(desc->common.state & IRQLS_STARTED);
	EXPECT_EQ(request_irq(irq, counting_handler, 0, "x", &cookie_b), -EINVAL);
	irq_set_chained_handler_and_data(irq, nullptr, nullptr);
	EXPECT_EQ(desc->action, nullptr);
}

} // namespace

namespace {
TEST_F(IrqCore, AutoprobeReportsTheLowerOfTwoFiringLines)
{
	struct irq_chip probe_chip = edge_chip;
	unsigned int a = new_line(&probe_chip, handle_simple_irq);
	unsigned int b = new_line(&probe_chip, handle_simple_irq);
	unsigned long mask = probe_irq_on();
	(void)mask;
	EXPECT_TRUE(irq_to_desc(a)->internal_state & IRQS_AUTODETECT);
	// The device raises both lines.
	fire(b);
	fire(a);
	EXPECT_EQ(probe_irq_off(0), -static_cast<int>(a < b ? a : b));
	EXPECT_FALSE(irq_to_desc(a)->internal_state & IRQS_AUTODETECT);
	EXPECT_FALSE(irq_to_desc(a)->common.state & IRQLS_STARTED);
	// One line only: its number.
	probe_irq_on();
	fire(b);
	EXPECT_EQ(probe_irq_off(0), static_cast<int>(b));
	// None: 0.
	probe_irq_on();
	EXPECT_EQ(probe_irq_off(0), 0);
}

TEST_F(IrqCore, SoftwareResendReplaysTheEdgeFromTheTasklet)
{
	struct irq_chip no_retrigger = edge_chip;
	no_retrigger.irq_retrigger = nullptr;
	unsigned int irq = new_line(&no_retrigger, handle_edge_irq);
	ASSERT_EQ(request_irq(irq, counting_handler, 0, "resend", &cookie_a), 0);
	disable_irq_nosync(irq);
	fire(irq);
	EXPECT_EQ(handled_calls, 0);
	// Enabling queues the lost edge for the resend tasklet, which runs
	// the flow handler from softirq context.
	unsigned long flags = arch_local_irq_save();
	irq_enter();
	enable_irq(irq);
	irq_exit();
	arch_local_irq_restore(flags);
	EXPECT_EQ(handled_calls, 1);
	EXPECT_FALSE(irq_to_desc(irq)->internal_state & IRQS_REPLAY);
	free_irq(irq, &cookie_a);
}
} // namespace
