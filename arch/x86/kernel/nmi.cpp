// Non-maskable interrupts: four chains of handlers, one per NMI type, and
// the top-level handler that decides which to run.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <x86/io.h>
#include <x86/irq.h>
#include <x86/legacy_pc.h>
#include <x86/nmi.h>
#include <x86/processor.h>
#include <x86/traps.h>
#include <x86/x86_init.h>

namespace {
struct nmi_chain {
	spinlock_word lock;
	nmi_handler_t emergency;
	struct list_head head;
};

nmi_chain nmi_desc[NMI_MAX] = {
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[0].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[1].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[2].head)},
	{{0}, nullptr, LIST_HEAD_INIT(nmi_desc[3].head)},
};

struct nmi_cpu_state {
	int state; // 0 not running, 1 executing, 2 latched
	unsigned long cr2;
	unsigned long last_nmi_rip;
	bool swallow_nmi;
};
nmi_cpu_state nmi_cpu[NR_CPUS];

spinlock_word nmi_reason_lock;

DEFINE_RATELIMIT_STATE(nmi_slow_rs, 500, 10);
DEFINE_RATELIMIT_STATE(unknown_rs, 5 * 100, 10);
DEFINE_RATELIMIT_STATE(dazed_rs, 5 * 100, 10);

bool warned_bad_register, warned_duplicate, warned_same_emergency;

unsigned long read_cr2_raw() { return read_cr2(); }
void write_cr2(unsigned long v) { asm volatile("mov %0, %%cr2" : : "r"(v) : "memory"); }

void nmi_check_duration(struct nmiaction *a, u64 duration)
{
	if (duration < nmi_longest_ns || duration < a->max_duration)
		return;
	a->max_duration = duration;
	if (!__ratelimit(&nmi_slow_rs))
		return;
	const u64 whole_msecs = duration / 1000000;
	const int decimal_msecs = static_cast<int>((duration % 1000000) / 1000);
	printk(KERN_INFO "INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
	       reinterpret_cast<void *>(a->handler), static_cast<long long>(whole_msecs), decimal_msecs);
}

void reassert_nmi()
{
	const unsigned cpu = smp_processor_id();
	const unsigned long mine = cmos_lock_tag(cpu, 0) & ~0xffUL;
	unsigned long held = __atomic_load_n(&cmos_lock, __ATOMIC_ACQUIRE);
	const bool owned = held && (held & ~0xffUL) == mine;
	u8 old_index = 0;

	if (owned) {
		old_index = static_cast<u8>(held & 0xff);
	} else {
		unsigned long expected = 0;
		while (!__atomic_compare_exchange_n(&cmos_lock, &expected, cmos_lock_tag(cpu, 0x8f), false,
						    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			expected = 0;
			asm volatile("pause" ::: "memory");
		}
	}
	outb(0x8f, RTC_PORT_INDEX);
	inb(RTC_PORT_DATA);
	outb(0x0f, RTC_PORT_INDEX);
	inb(RTC_PORT_DATA);
	if (owned)
		outb(old_index, RTC_PORT_INDEX);
	else
		__atomic_store_n(&cmos_lock, 0, __ATOMIC_RELEASE);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 static_cast<int>(smp_processor_id()));
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	outb(static_cast<u8>((reason & 0x0f) | 0x04), 0x61);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 static_cast<int>(smp_processor_id()));
	show_regs(regs);
	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		return;
	}
	outb(static_cast<u8>((reason & 0x0f) | 0x08), 0x61);
	for (int i = 0; i < 19999; i++)
		udelay(100);
	outb(static_cast<u8>(reason & 0x07), 0x61);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	const int handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		nmi_stats[smp_processor_id()].unknown += handled;
		return;
	}
	nmi_stats[smp_processor_id()].unknown++;
	if (__ratelimit(&unknown_rs))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
			 static_cast<int>(smp_processor_id()));
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (__ratelimit(&dazed_rs))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

int setup_unknown_nmi_panic(char *)
{
	unknown_nmi_panic = 1;
	return 1;
}
} // namespace

__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

u64 nmi_longest_ns = 1000000;
int nmi_ignore_count;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
struct nmi_stats nmi_stats[NR_CPUS];

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	nmi_chain *desc = &nmi_desc[type];
	int handled = 0;

	if (nmi_handler_t e = __atomic_load_n(&desc->emergency, __ATOMIC_ACQUIRE))
		return e(type, regs);

	struct nmiaction *a;
	list_for_each_entry_rcu(a, &desc->head, list) {
		const u64 t0 = sched_clock();
		const int thishandled = a->handler(type, regs);
		handled += thishandled;
		nmi_check_duration(a, sched_clock() - t0);
	}
	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	if (!action->handler || !list_empty_careful_entry(&action->list)) {
		if (!warned_bad_register) {
			warned_bad_register = true;
			WARN_ON_ONCE(1);
		}
		return -22;
	}
	nmi_chain *desc = &nmi_desc[type];
	const unsigned long flags = _raw_spin_lock_irqsave(&desc->lock);
	if ((type == NMI_SERR || type == NMI_IO_CHECK) && !list_empty(&desc->head) && !warned_duplicate) {
		warned_duplicate = true;
		WARN_ON_ONCE(1);
	}
	if (action->flags & NMI_HANDLER_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_rcu(&action->list, desc->head.prev);
	_raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	nmi_chain *desc = &nmi_desc[type];
	struct nmiaction *found = nullptr, *n;

	const unsigned long flags = _raw_spin_lock_irqsave(&desc->lock);
	list_for_each_entry_rcu(n, &desc->head, list) {
		if (!strcmp(n->name, name)) {
			WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
			list_del_rcu(&n->list);
			found = n;
			break;
		}
	}
	_raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (found) {
		synchronize_rcu();
		INIT_LIST_HEAD(&found->list);
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	nmi_chain *desc = &nmi_desc[type];
	if (__atomic_load_n(&desc->emergency, __ATOMIC_RELAXED) == handler) {
		if (!warned_same_emergency) {
			warned_same_emergency = true;
			WARN_ON_ONCE(1);
		}
		return;
	}
	__atomic_store_n(&desc->emergency, handler, __ATOMIC_RELEASE);
}

void stop_nmi() { nmi_ignore_count++; }
void restart_nmi() { nmi_ignore_count--; }
void local_touch_nmi() { nmi_cpu[smp_processor_id()].last_nmi_rip = 0; }
unsigned char default_get_nmi_reason() { return inb(0x61); }

void default_do_nmi(struct pt_regs *regs)
{
	nmi_cpu_state *st = &nmi_cpu[smp_processor_id()];
	bool b2b = false;

	if (regs->ip == st->last_nmi_rip)
		b2b = true;
	else
		st->swallow_nmi = false;
	st->last_nmi_rip = regs->ip;

	if (microcode_nmi_handler_enabled() && microcode_nmi_handler())
		return;

	const int handled = nmi_handle(NMI_LOCAL, regs);
	nmi_stats[smp_processor_id()].normal += handled;
	if (handled) {
		if (handled > 1)
			st->swallow_nmi = true;
		return;
	}

	while (!_raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		asm volatile("pause" ::: "memory");
	}
	const unsigned char reason = x86_platform.get_nmi_reason();
	if (reason & 0xc0) {
		if (reason & 0x80)
			pci_serr_error(reason, regs);
		else if (reason & 0x40)
			io_check_error(reason, regs);
		reassert_nmi();
		nmi_stats[smp_processor_id()].external++;
		_raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	_raw_spin_unlock(&nmi_reason_lock);

	if (b2b && st->swallow_nmi) {
		nmi_stats[smp_processor_id()].swallow++;
		return;
	}
	unknown_nmi_error(reason, regs);
}

extern "C" void exc_nmi(struct pt_regs *regs, long)
{
	const unsigned cpu = smp_processor_id();
	nmi_cpu_state *st = &nmi_cpu[cpu];

	if (!cpu_online(cpu)) {
		if (microcode_nmi_handler_enabled())
			microcode_offline_nmi_handler();
		return;
	}
	if (st->state != 0) {
		st->state = 2; // latched: the running handler loops once more
		return;
	}
	st->state = 1;
	st->cr2 = read_cr2_raw();
	do {
		const unsigned long dr7 = [] {
			unsigned long v;
			asm volatile("mov %%db7, %0" : "=r"(v));
			v &= ~0x400UL;
			if (v)
				asm volatile("mov %0, %%db7" : : "r"(0x400UL));
			return v;
		}();
		irqentry_state_t s = irqentry_nmi_enter(regs);
		inc_irq_stat(nmi_count);
		if (!nmi_ignore_count)
			default_do_nmi(regs);
		irqentry_nmi_exit(regs, s);
		if (dr7)
			asm volatile("mov %0, %%db7" : : "r"(dr7 | 0x400UL));
		if (read_cr2_raw() != st->cr2)
			write_cr2(st->cr2);
	} while (--st->state > 0);
}

extern "C" void exc_nmi_kvm_vmx(struct pt_regs *regs, long error_code) { exc_nmi(regs, error_code); }
