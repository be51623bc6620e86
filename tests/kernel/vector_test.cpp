// Vector allocation on the boot processor: assignment, the vector table,
// release, refusal during a move, and exhaustion.
#include <kavro/errno.h>
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <x86/apic.h>
#include <x86/irq.h>
#include <x86/traps.h>
#include <x86/vector.h>

namespace {
struct irq_desc *fake_desc(unsigned long n) { return reinterpret_cast<struct irq_desc *>(0xc0fe0000UL + n * 16); }

struct cpumask only(unsigned int cpu)
{
	struct cpumask m = {};
	cpumask_set_cpu(cpu, &m);
	return m;
}
} // namespace

KTEST(vector, assign_clear_and_reuse)
{
	struct vector_record r;
	vector_record_init(&r, 40, fake_desc(1));
	const struct cpumask cpu0 = only(0);

	lock_vector_lock();
	KEXPECT_EQ(assign_vector_locked(&r, &cpu0), 0);
	unlock_vector_lock();
	const unsigned int v = r.vector;
	KEXPECT_GE(v, FIRST_EXTERNAL_VECTOR);
	KEXPECT_LT(v, FIRST_SYSTEM_VECTOR);
	KEXPECT_NE(v, IA32_SYSCALL_VECTOR);
	KEXPECT_EQ(r.cpu, 0U);
	KEXPECT_TRUE(vector_irq[0][v] == fake_desc(1));
	KEXPECT_EQ(r.hw_cfg.vector, v);
	KEXPECT_EQ(r.hw_cfg.dest_apicid, 1U); // flat logical: 1 << cpu

	// Already on a processor of the mask: nothing changes.
	lock_vector_lock();
	KEXPECT_EQ(assign_vector_locked(&r, &cpu0), 0);
	unlock_vector_lock();
	KEXPECT_EQ(r.vector, v);

	// A processor that is not online cannot take it.
	const struct cpumask cpu3 = only(3);
	lock_vector_lock();
	KEXPECT_EQ(assign_vector_locked(&r, &cpu3), -28);
	// A move still in progress refuses any new assignment.
	r.moving = 1;
	KEXPECT_EQ(assign_vector_locked(&r, &cpu3), -16);
	r.moving = 0;
	unlock_vector_lock();

	// Release: a late interrupt finds the shut-down marker.
	lock_vector_lock();
	clear_irq_vector(&r);
	unlock_vector_lock();
	KEXPECT_EQ(r.vector, 0U);
	KEXPECT_TRUE(vector_irq[0][v] == VECTOR_SHUTDOWN);

	// The vector is free again (the marker does not block it).
	struct vector_record r2;
	vector_record_init(&r2, 41, fake_desc(2));
	lock_vector_lock();
	KEXPECT_EQ(assign_vector_locked(&r2, &cpu0), 0);
	KEXPECT_EQ(r2.vector, v);
	clear_irq_vector(&r2);
	unlock_vector_lock();
	vector_irq[0][v] = VECTOR_UNUSED;
}

KTEST(vector, exhaustion_reports_no_space)
{
	static struct vector_record recs[NR_VECTORS];
	const struct cpumask cpu0 = only(0);
	unsigned int n = 0;
	int err = 0;

	lock_vector_lock();
	// The legacy lines routed through the PIC hold their fixed vectors.
	const unsigned int held_before = irq_matrix_allocated(vector_matrix);
	for (; n < NR_VECTORS; n++) {
		vector_record_init(&recs[n], 100 + n, fake_desc(100 + n));
		err = assign_vector_locked(&recs[n], &cpu0);
		if (err)
			break;
	}
	KEXPECT_EQ(err, -28);
	// Never a system vector, never the same vector twice.
	for (unsigned int i = 0; i < n; i++) {
		KEXPECT_FALSE(idt_is_system_vector(recs[i].vector));
		KEXPECT_TRUE(vector_irq[0][recs[i].vector] == fake_desc(100 + i));
	}
	KEXPECT_GT(n, 100U);
	for (unsigned int i = 0; i < n; i++) {
		const unsigned int v = recs[i].vector;
		clear_irq_vector(&recs[i]);
		vector_irq[0][v] = VECTOR_UNUSED;
	}
	KEXPECT_EQ(irq_matrix_allocated(vector_matrix), held_before);
	unlock_vector_lock();
	// Taking the only processor down is refused exactly when it still
	// holds vectors that have nowhere else to go.
	KEXPECT_EQ(lapic_can_unplug_cpu(), held_before ? -ENOSPC : 0);
}

KTEST(vector, msi_message_targets_the_assignment)
{
	struct vector_record r;
	vector_record_init(&r, 42, fake_desc(3));
	const struct cpumask cpu0 = only(0);
	lock_vector_lock();
	KEXPECT_EQ(assign_vector_locked(&r, &cpu0), 0);
	unlock_vector_lock();
	struct msi_msg msg;
	x86_vector_msi_compose_msg(&r, &msg);
	KEXPECT_EQ(msg.address_lo, 0xfee00000U | (1U << 2) | (1U << 12));
	KEXPECT_EQ(msg.data, r.vector);
	KEXPECT_EQ(msg.address_hi, 0U);
	KEXPECT_EQ(x86_msi_msg_get_destid(&msg, false), 1U);
	const unsigned int v = r.vector;
	lock_vector_lock();
	clear_irq_vector(&r);
	unlock_vector_lock();
	vector_irq[0][v] = VECTOR_UNUSED;

	// Extended destination ids put bits 8-14 of the id into bits 5-11.
	struct irq_cfg cfg = {0x1234, 0x41};
	x86_msi_ext_dest_id_allowed = true;
	__irq_msi_compose_msg(&cfg, &msg, false);
	x86_msi_ext_dest_id_allowed = false;
	KEXPECT_EQ((msg.address_lo >> 5) & 0x7f, 0x12U);
	KEXPECT_EQ((msg.address_lo >> 12) & 0xff, 0x34U);
}
