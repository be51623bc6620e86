// Host fakes of services the kernel image now links for real but the host
// programs do not: each behaves as the kernel's stand-in did before the real
// service existed. Weak, so that a host program that links the real file
// gets it.
#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irq_work.h>
#include <kavro/kernel_stat.h>
#include <kavro/kthread.h>
#include <kavro/maccess.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mm_util.h>
#include <kavro/panic.h>
#include <kavro/pid_namespace.h>
#include <kavro/mount.h>
#include <kavro/sysrq.h>
#include <x86/x86_init.h>
#include <kavro/proc_ns.h>
#include <kavro/user_namespace.h>
#include <kavro/posix_timers.h>
#include <kavro/restart_block.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/umh.h>
#include <kavro/vmalloc_internal.h>
#include <x86/alternative.h>
#include <x86/apic.h>
#include <x86/cpufeature.h>
#include <x86/cpuid_access.h>
#include <x86/cr-pinning.h>
#include <x86/io.h>
#include <x86/irq.h>
#include <x86/legacy_standins.h>
#include <x86/nmi.h>
#include <x86/pgtable.h>
#include <x86/topology.h>
#include <x86/tsc.h>
#include <x86/x86_init.h>

__weak void apic_intr_mode_init() {}
__weak void apic_intr_mode_select() {}
// The NMI reason byte is system control port B.
__weak unsigned char default_get_nmi_reason() { return inb(0x61); }
__weak unsigned int irq_error_count;
// legacy vectors are fixed already.
__weak void lapic_assign_legacy_vector(unsigned int irq, bool replace) {}
__weak void native_init_IRQ() {}
__weak void native_pagetable_init() {}
__weak void setup_boot_APIC_clock() {}
__weak void setup_secondary_APIC_clock() {}
__weak int alternatives_patched;
// a plain read-modify-write of CR4, with interrupts already off.
__weak void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	const unsigned long cr4 = cpuid_access_read_cr4();
	const unsigned long next = (cr4 & ~clear) | set;
	if (next != cr4)
		cpuid_access_write_cr4(next);
}
// the APIC ID is the one CPUID reports.
__weak u32 read_apic_id(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid_access(1, 0, &eax, &ebx, &ecx, &edx);
	return ebx >> 24;
}
// keeps the period calibration found for it.
__weak unsigned int lapic_timer_period;
// it has no deadline timer to retune.
__weak void lapic_update_tsc_freq() {}
// nothing depends on SMT yet.
__weak void arch_smt_update(void) {}
// softirqs run on the interrupted stack.
__weak void do_softirq_own_stack(void) { __do_softirq(); }
// a softirq pass reports nothing.
__weak void rcu_softirq_qs(void) {}
// a stray vector is only reported.
__weak void ack_bad_irq(unsigned int irq) { pr_crit("unexpected IRQ trap at vector %02x\n", irq); }
// nothing to set up after preallocation.
__weak int arch_early_irq_init(void) { return 0; }
// every task may run on the only running processor.
__weak int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }
// no other processor is in a panic.
__weak bool panic_on_other_cpu() { return false; }
// no thread is marked per-processor.
__weak bool kthread_is_per_cpu(struct task_struct *p) { return false; }
// no lazy work is queued.
__weak void irq_work_tick(void) {}
// nothing to report.
__weak void rcu_sched_clock_irq(int user) {}
// the clock cannot be stepped.
__weak int timekeeping_inject_offset(const struct timespec64 *delta) { return -95; }
// a copy that never resolves a fault.
__weak int copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = __copy_user_ll(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}
// no address is one.
__weak bool is_vmalloc_or_module_addr(const void *addr) { return false; }
// an allocated copy.
__weak void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_noprof(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
// descriptors are numbered from mem_map (none exist yet).
__weak struct page *mem_map;
__weak struct page *vmalloc_to_page(const void *addr) { return nullptr; }
// every kernel buffer is accepted.
__weak void __check_object_size(const void *ptr, unsigned long n, bool to_user) {}
// no task has an address space to read.
__weak int get_cmdline(struct task_struct *task, char *buffer, int buflen) { return 0; }
// a byte copy with a terminator.
__weak char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s || len + 1 == 0)
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(len + 1, gfp));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}
// a bounded string copy.
__weak char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}
// a terminated copy of user bytes.
__weak char *memdup_user_nul(const void __user *src, size_t len)
{
	if (len + 1 == 0)
		return ERR_PTR<char>(-ENOMEM);
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR<char>(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR<char>(-EFAULT);
	}
	p[len] = '\0';
	return p;
}
// A panic is in progress when this or another processor panics.
__weak bool panic_in_progress() { return panic_on_this_cpu() || panic_on_other_cpu(); }
// No host program moves or frees user page tables.
__weak unsigned long move_page_tables(struct vm_area_struct *, unsigned long, struct vm_area_struct *, unsigned long,
				      unsigned long, bool, bool)
{
	return 0;
}
__weak void free_pgd_range(struct tlb_gather *, unsigned long, unsigned long, unsigned long, unsigned long) {}
// No vDSO on the host: no clock mode is marked in use.
__weak void vclocks_set_used(unsigned int) {}
// The default timer slack of a task.
__weak u64 task_timer_slack_ns(void) { return 50000; }

// User-mode helpers: none can be started on the host.
__weak int call_usermodehelper(const char *, char **, char **, int) { return -ENOENT; }
__weak int __usermodehelper_disable(int) { return 0; }
// The character-device registry's default seek, as fs/read_write.cpp has it.
__weak s64 noop_llseek(struct file *file, s64, int) { return file->f_pos; }
// Only the initial process-id name space exists on the host: a reboot from
// it brings the machine down.
__weak int reboot_pid_ns(struct pid_namespace *pid_ns, int) { return pid_ns == &init_pid_ns ? 0 : -EINVAL; }
// Only the initial user namespace exists on the host: no other is ever
// released.
__weak void __put_user_ns(struct user_namespace *ns) {}

// The tick charges no time and finds no interrupted registers.
__weak void account_process_tick(struct task_struct *p, int user_tick) {}
__weak void account_group_exec_runtime(struct task_struct *p, u64 ns) {}
__weak struct pt_regs *get_irq_regs() { return nullptr; }
// clock_nanosleep: the hrtimer clocks sleep on an hrtimer, the CPU-time and
// alarm clocks cannot be slept on, ids 10 and beyond 11 name no clock.
__weak int posix_clock_nsleep_check(int which_clock)
{
	if (which_clock == 10 || which_clock > 11)
		return -EINVAL;
	const bool hrtimer_clock = which_clock == 0 || which_clock == 1 || which_clock == 7 || which_clock == 11;
	return hrtimer_clock ? 0 : -EOPNOTSUPP;
}
__weak long posix_clock_nsleep(int which_clock, int flags, const struct timespec64 *rqtp)
{
	const ktime_t t = rqtp->tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : rqtp->tv_sec * NSEC_PER_SEC + rqtp->tv_nsec;
	return hrtimer_nanosleep(t, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}
// No CPU-time expiry is due and no CPU limit is enforced.
__weak void run_posix_cpu_timers(void) {}
__weak void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new) {}
// The initial namespaces name their kinds; host programs open no namespace files.
extern __weak const struct ns_operations userns_operations = {};
extern __weak const struct ns_operations utsns_operations = {};

// The SysRq mask as the keys' stand-in kept it: stored and read back.
namespace {
int fake_sysrq_enabled = 1;
} // namespace
__weak int sysrq_mask(void) { return fake_sysrq_enabled; }
__weak int sysrq_toggle_support(int enable_mask)
{
	fake_sysrq_enabled = enable_mask;
	return 0;
}
// The boot banner and the emergency sync as their stand-ins were: nothing.
__weak void default_banner() {}
__weak void emergency_sync() {}
