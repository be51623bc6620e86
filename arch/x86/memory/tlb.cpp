// TLB flushing and address-space switching. Each processor records the
// address space it has loaded and, per address space, the flush generation
// its translations are current up to; a flush request raises the address
// space's generation and reaches only the processors that run it. A
// processor that only lends its loaded address space to a kernel thread
// is lazy: flushes skip it, and it catches up when it next switches.
//
// Without the PCID feature (always removed on this processor layer) every
// switch to another address space reloads CR3 with ASID 0, which drops all
// non-global translations; the kernel's global translations survive.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/debugfs.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/mm_types.h>
#include <kavro/mmu_notifier.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/cpufeatures.h>
#include <x86/cr-pinning.h>
#include <x86/irq.h>
#include <x86/msr.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/smp.h>
#include <x86/speculation-ctrl.h>
#include <x86/thread.h>
#include <x86/tlbflush.h>
#include <x86/tlbflush_ceiling.h>
#include <x86/traps.h>

// Ranges longer than this many pages are flushed whole.
unsigned long tlb_single_page_flush_ceiling = 33;

namespace {
constexpr u32 MSR_IA32_FLUSH_CMD = 0x10b;

constexpr struct tlb_state_table initial_cpu_tlbstate()
{
	struct tlb_state_table t = {};
	for (auto &s : t.cpu) {
		s.loaded_mm = &init_mm;
		s.last_user_mm_spec = 1;
		s.next_asid = 1;
	}
	return t;
}

bool pcid_enabled() { return boot_cpu_has(X86_FEATURE_PCID); }

unsigned long build_cr3(const u64 *pgd, u16 asid)
{
	return __pa(pgd) | (pcid_enabled() ? static_cast<unsigned long>(asid) + 1 : 0);
}

void invpcid(unsigned long type, unsigned long pcid, unsigned long addr)
{
	struct {
		u64 pcid, addr;
	} desc = {pcid, addr};
	asm volatile("invpcid %[desc], %[type]" : : [desc] "m"(desc), [type] "r"(type) : "memory");
}
} // namespace

constinit struct tlb_state_table cpu_tlbstate = initial_cpu_tlbstate();
struct tlb_state_shared cpu_tlbstate_shared[NR_CPUS];
struct tlb_flush_request cpu_tlb_flush_requests[NR_CPUS];

namespace {
struct tlb_state &this_tlbstate() { return cpu_tlbstate.cpu[smp_processor_id()]; }

// ---- Switching ----

void indirect_branch_prediction_barrier() { wrmsrl(MSR_IA32_PRED_CMD, PRED_CMD_IBPB); }

// The incoming task's address space with its two speculation requests in
// the low bits.
unsigned long mm_mangle_tif_spec_bits(struct task_struct *next)
{
	const u32 flags = *task_thread_flags(next);
	return reinterpret_cast<unsigned long>(next->mm) | ((flags >> TIF_SPEC_IB) & LAST_USER_MM_IBPB) |
	       (((flags >> TIF_SPEC_L1D_FLUSH) & 1) ? LAST_USER_MM_L1D_FLUSH : 0);
}

void l1d_flush_force_sigbus(struct callback_head *) { force_sig(SIGBUS); }

void l1d_flush_evaluate(unsigned long prev_mm, unsigned long next_mm, struct task_struct *next)
{
	if (prev_mm & LAST_USER_MM_L1D_FLUSH)
		wrmsrl(MSR_IA32_FLUSH_CMD, 1);
	if (!(next_mm & LAST_USER_MM_L1D_FLUSH))
		return;
	// A task that wants its L1 data flushed must not share the core
	// with another thread: it loses the request and is told with SIGBUS
	// on its way back to user mode.
	if (cpumask_weight(topology_sibling_cpumask(smp_processor_id())) > 1) {
		clear_tsk_thread_flag(next, TIF_SPEC_L1D_FLUSH);
		next->l1d_flush_kill.func = l1d_flush_force_sigbus;
		task_work_add(next, &next->l1d_flush_kill, TWA_RESUME);
	}
}

void cond_mitigation(struct task_struct *next)
{
	if (!next || !next->mm)
		return;
	struct tlb_state &ts = this_tlbstate();
	const unsigned long next_mm = mm_mangle_tif_spec_bits(next);
	const unsigned long prev_mm = ts.last_user_mm_spec;
	if (static_branch_likely(&mm_switch_ibpb_cond)) {
		if (next_mm != prev_mm && ((next_mm | prev_mm) & LAST_USER_MM_IBPB))
			indirect_branch_prediction_barrier();
	}
	if (static_branch_unlikely(&mm_switch_ibpb_always)) {
		if ((prev_mm & ~(LAST_USER_MM_IBPB | LAST_USER_MM_L1D_FLUSH)) != reinterpret_cast<unsigned long>(next->mm))
			indirect_branch_prediction_barrier();
	}
	if (static_branch_unlikely(&mm_switch_l1d_flush_cond)) {
		if ((prev_mm | next_mm) & LAST_USER_MM_L1D_FLUSH)
			l1d_flush_evaluate(prev_mm, next_mm, next);
	}
	ts.last_user_mm_spec = next_mm;
}

void clear_asid_other()
{
	struct tlb_state &ts = this_tlbstate();
	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++)
		if (asid != ts.loaded_mm_asid)
			ts.ctxs[asid].ctx_id = 0;
	ts.invalidate_other = false;
}

void choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid, bool *need_flush)
{
	struct tlb_state &ts = this_tlbstate();
	if (!pcid_enabled()) {
		*new_asid = 0;
		*need_flush = true;
		return;
	}
	if (ts.invalidate_other)
		clear_asid_other();
	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (ts.ctxs[asid].ctx_id != next->context.ctx_id)
			continue;
		*new_asid = asid;
		*need_flush = ts.ctxs[asid].tlb_gen < next_tlb_gen;
		return;
	}
	*new_asid = ts.next_asid++;
	if (*new_asid >= TLB_NR_DYN_ASIDS) {
		*new_asid = 0;
		ts.next_asid = 1;
	}
	*need_flush = true;
}

void cr4_update_pce_mm(struct mm_struct *mm)
{
	if (static_branch_unlikely(&rdpmc_always_available_key) ||
	    (!static_branch_unlikely(&rdpmc_never_available_key) && atomic_read(&mm->context.perf_rdpmc_allowed))) {
		perf_clear_dirty_counters();
		cr4_update_irqsoff(X86_CR4_PCE, 0);
	} else {
		cr4_update_irqsoff(0, X86_CR4_PCE);
	}
}
} // namespace

void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk)
{
	const unsigned int cpu = smp_processor_id();
	struct tlb_state &ts = cpu_tlbstate.cpu[cpu];
	struct mm_struct *prev = ts.loaded_mm;
	const u16 prev_asid = ts.loaded_mm_asid;
	const bool was_lazy = cpu_tlbstate_shared[cpu].is_lazy;
	u16 new_asid;
	bool need_flush;
	u64 next_tlb_gen;

	if (was_lazy)
		WRITE_ONCE(cpu_tlbstate_shared[cpu].is_lazy, false);

	if (prev == next) {
		if (next != &init_mm && WARN_ON_ONCE(!cpumask_test_cpu(cpu, mm_cpumask(next))))
			cpumask_set_cpu(cpu, mm_cpumask(next));
		// A switch between threads of one process needs nothing.
		if (!was_lazy)
			return;
		// A lazy processor got no flush interrupts: catch up.
		__sync_synchronize();
		next_tlb_gen = static_cast<u64>(atomic64_read(&next->context.tlb_gen));
		if (ts.ctxs[prev_asid].tlb_gen == next_tlb_gen)
			return;
		new_asid = prev_asid;
		need_flush = true;
	} else {
		cond_mitigation(tsk);
		// Flushers that look at this processor meanwhile flush it.
		WRITE_ONCE(ts.loaded_mm, LOADED_MM_SWITCHING);
		barrier();
		if (prev != &init_mm)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		if (next != &init_mm)
			cpumask_set_cpu(cpu, mm_cpumask(next));
		// Read after the mask bit is set: a flush requested meanwhile is
		// either seen here or sent here.
		__sync_synchronize();
		next_tlb_gen = static_cast<u64>(atomic64_read(&next->context.tlb_gen));
		choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
	}

	if (need_flush) {
		ts.ctxs[new_asid].ctx_id = next->context.ctx_id;
		ts.ctxs[new_asid].tlb_gen = next_tlb_gen;
	}
	write_cr3(build_cr3(next->page_dir, new_asid));
	barrier();
	WRITE_ONCE(ts.loaded_mm, next);
	ts.loaded_mm_asid = new_asid;
	if (next != prev)
		cr4_update_pce_mm(next);
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	const unsigned long flags = irqflags::save();
	switch_mm_irqs_off(prev, next, tsk);
	irqflags::restore(flags);
}

void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	const unsigned int cpu = smp_processor_id();
	if (cpu_tlbstate.cpu[cpu].loaded_mm == &init_mm)
		return;
	WRITE_ONCE(cpu_tlbstate_shared[cpu].is_lazy, true);
}

void leave_mm()
{
	const unsigned int cpu = smp_processor_id();
	if (cpu_tlbstate.cpu[cpu].loaded_mm == &init_mm)
		return;
	WARN_ON(!cpu_tlbstate_shared[cpu].is_lazy);
	switch_mm(nullptr, &init_mm, nullptr);
}

int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	static atomic64_t last_mm_ctx_id = ATOMIC64_INIT(1);
	mm->context.ctx_id = static_cast<u64>(atomic64_inc_return_cx8(&last_mm_ctx_id));
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.next_trim_cpumask = jiffies + HZ;
	atomic_set(&mm->context.perf_rdpmc_allowed, 0);
	cpumask_clear(mm_cpumask(mm));
	return 0;
}

void initialize_tlbstate_and_flush()
{
	struct tlb_state &ts = this_tlbstate();
	struct mm_struct *mm = ts.loaded_mm;
	const unsigned long cr3 = read_cr3();
	WARN_ON((cr3 & (pcid_enabled() ? ~0xfffUL : ~0x1fUL)) != __pa(mm->page_dir));
	WARN_ON(pcid_enabled() && !(cr4_read_shadow() & X86_CR4_PCIDE));
	write_cr3(build_cr3(mm->page_dir, 0));
	ts.last_user_mm_spec = 1;
	ts.loaded_mm_asid = 0;
	ts.next_asid = 1;
	ts.ctxs[0].ctx_id = mm->context.ctx_id;
	ts.ctxs[0].tlb_gen = static_cast<u64>(atomic64_read(&init_mm.context.tlb_gen));
	for (unsigned int i = 1; i < TLB_NR_DYN_ASIDS; i++)
		ts.ctxs[i].ctx_id = 0;
}

unsigned long __get_current_cr3_fast()
{
	const struct tlb_state &ts = this_tlbstate();
	return build_cr3(ts.loaded_mm->page_dir, ts.loaded_mm_asid);
}

bool nmi_uaccess_okay()
{
	struct mm_struct *loaded = this_tlbstate().loaded_mm;
	struct mm_struct *mm = get_current()->mm;
	if (loaded != mm)
		return false;
	WARN_ON_ONCE(__pa(mm->page_dir) != (read_cr3() & (pcid_enabled() ? ~0xfffUL : ~0x1fUL)));
	return true;
}

void cr4_update_pce(void *)
{
	const unsigned long flags = irqflags::save();
	cr4_update_pce_mm(this_tlbstate().loaded_mm);
	irqflags::restore(flags);
}

// ---- Flushing ----

void flush_tlb_func(void *info)
{
	const auto *f = static_cast<const struct tlb_flush_request *>(info);
	const unsigned int cpu = smp_processor_id();
	struct tlb_state &ts = cpu_tlbstate.cpu[cpu];
	struct mm_struct *loaded_mm = ts.loaded_mm;
	const u16 asid = ts.loaded_mm_asid;
	const u64 local_tlb_gen = ts.ctxs[asid].tlb_gen;

	if (static_cast<int>(cpu) != f->initiating_cpu) {
		inc_irq_stat(tlb_count);
		if (f->mm && f->mm != loaded_mm)
			return;
	}
	if (loaded_mm == &init_mm)
		return;
	if (cpu_tlbstate_shared[cpu].is_lazy) {
		// Dropping the borrowed address space is cheaper than flushing
		// what the kernel thread does not use.
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}
	if (f->new_tlb_gen && f->new_tlb_gen <= local_tlb_gen)
		return;
	const u64 mm_tlb_gen = static_cast<u64>(atomic64_read(&loaded_mm->context.tlb_gen));
	if (local_tlb_gen == mm_tlb_gen)
		return;
	WARN_ON_ONCE(local_tlb_gen > mm_tlb_gen);
	WARN_ON_ONCE(f->new_tlb_gen > mm_tlb_gen);

	// A partial flush is enough only when it is the one generation this
	// processor lacks; otherwise other changes are pending too.
	if (f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_tlb_gen + 1 && f->new_tlb_gen == mm_tlb_gen) {
		for (unsigned long addr = f->start; addr < f->end; addr += 1UL << f->stride_shift)
			flush_tlb_one_user(addr);
	} else {
		flush_tlb_local();
	}
	ts.ctxs[asid].tlb_gen = mm_tlb_gen;
}

bool should_flush_tlb(int cpu, void *data)
{
	const auto *info = static_cast<const struct tlb_flush_request *>(data);
	if (READ_ONCE(cpu_tlbstate_shared[cpu].is_lazy))
		return false;
	if (!info->mm)
		return true;
	struct mm_struct *loaded = READ_ONCE(cpu_tlbstate.cpu[cpu].loaded_mm);
	if (loaded == LOADED_MM_SWITCHING || loaded == info->mm)
		return true;
	return info->trim_cpumask;
}

void native_flush_tlb_multi(const struct cpumask *cpumask, const struct tlb_flush_request *info)
{
	void *data = const_cast<struct tlb_flush_request *>(info);
	// Freed page tables must reach lazy processors too: they may still
	// walk them speculatively.
	if (info->freed_tables)
		on_each_cpu_cond_mask(nullptr, flush_tlb_func, data, true, cpumask);
	else
		on_each_cpu_cond_mask(should_flush_tlb, flush_tlb_func, data, true, cpumask);
}

void flush_tlb_multi(const struct cpumask *cpumask, const struct tlb_flush_request *info)
{
	native_flush_tlb_multi(cpumask, info);
}

namespace {
bool others_in_mask(const struct cpumask *mask, unsigned int cpu)
{
	struct cpumask others;
	cpumask_copy(&others, mask);
	__cpumask_clear_cpu(cpu, &others);
	return !cpumask_empty(&others);
}

void do_flush_tlb_all(void *) { __flush_tlb_all(); }

void do_kernel_range_flush(void *info)
{
	const auto *f = static_cast<const struct tlb_flush_request *>(info);
	for (unsigned long a = f->start & PAGE_MASK; a < f->end; a += PAGE_SIZE)
		flush_tlb_one_kernel(a);
}

// Runs a flush on every online processor and waits for all of them. With
// one processor online (or none yet) no cross-call is needed.
void on_online_cpus(smp_call_func_t func, void *info)
{
	if (num_online_cpus() <= 1) {
		const unsigned long flags = irqflags::save();
		func(info);
		irqflags::restore(flags);
		return;
	}
	on_each_cpu(func, info, 1);
}
} // namespace

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables)
{
	const unsigned int cpu = smp_processor_id();
	if (end == TLB_FLUSH_ALL || ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}
	const u64 new_tlb_gen = static_cast<u64>(atomic64_inc_return_cx8(&mm->context.tlb_gen));
	struct tlb_flush_request *info = &cpu_tlb_flush_requests[cpu];
	*info = {mm, start, end, new_tlb_gen, static_cast<int>(cpu), static_cast<u8>(stride_shift), freed_tables, false};

	if (others_in_mask(mm_cpumask(mm), cpu)) {
		if (time_after(jiffies, READ_ONCE(mm->context.next_trim_cpumask))) {
			WRITE_ONCE(mm->context.next_trim_cpumask, jiffies + HZ);
			info->trim_cpumask = true;
		}
		flush_tlb_multi(mm_cpumask(mm), info);
	} else if (mm == this_tlbstate().loaded_mm) {
		const unsigned long flags = irqflags::save();
		flush_tlb_func(info);
		irqflags::restore(flags);
	}
	if (mm->notifier_subscriptions)
		__mmu_notifier_arch_invalidate_secondary_tlbs(mm, start, end);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || end - start > tlb_single_page_flush_ceiling << PAGE_SHIFT) {
		on_online_cpus(do_flush_tlb_all, nullptr);
		return;
	}
	struct tlb_flush_request *info = &cpu_tlb_flush_requests[smp_processor_id()];
	*info = {nullptr, start, end, 0, static_cast<int>(smp_processor_id()), PAGE_SHIFT, false, false};
	on_online_cpus(do_kernel_range_flush, info);
}

void flush_tlb_all() { on_online_cpus(do_flush_tlb_all, nullptr); }

void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch)
{
	const unsigned int cpu = smp_processor_id();
	struct tlb_flush_request *info = &cpu_tlb_flush_requests[cpu];
	*info = {nullptr, 0, TLB_FLUSH_ALL, 0, static_cast<int>(cpu), PAGE_SHIFT, false, false};
	if (others_in_mask(&batch->cpumask, cpu)) {
		flush_tlb_multi(&batch->cpumask, info);
	} else if (cpumask_test_cpu(cpu, &batch->cpumask)) {
		const unsigned long flags = irqflags::save();
		flush_tlb_func(info);
		irqflags::restore(flags);
	}
	cpumask_clear(&batch->cpumask);
}

// ---- Local primitives ----

void flush_tlb_one_user(unsigned long addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	// The user copy of the address space has its own ASID.
	if ((cr4_read_shadow() & X86_CR4_PCIDE) && boot_cpu_has(X86_FEATURE_INVPCID))
		invpcid(0, (this_tlbstate().loaded_mm_asid + 1U) | (1U << 11), addr);
}

void __flush_tlb_one_kernel(unsigned long addr) { flush_tlb_one_kernel(addr); }

void flush_tlb_one_kernel(unsigned long addr)
{
	flush_tlb_one_user(addr);
	if (boot_cpu_has(X86_FEATURE_PTI))
		this_tlbstate().invalidate_other = true;
}

void flush_tlb_local() { write_cr3(read_cr3()); }

void __flush_tlb_all()
{
	const unsigned long cr4 = read_cr4();
	if (!(cr4 & X86_CR4_PGE)) {
		flush_tlb_local();
		return;
	}
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		invpcid(2, 0, 0);
		return;
	}
	// Toggling global pages flushes global entries too.
	const unsigned long flags = irqflags::save();
	write_cr4(cr4 ^ X86_CR4_PGE);
	write_cr4(cr4);
	irqflags::restore(flags);
}

// ---- The ceiling file ----

long tlbflush_ceiling_read(char *buf, size_t len)
{
	return snprintf(buf, len, "%ld\n", static_cast<long>(tlb_single_page_flush_ceiling));
}

long tlbflush_ceiling_parse(const char *text, size_t count)
{
	char buf[32];
	// A longer number cut to its first 31 characters would set another
	// value than the one written.
	if (count > sizeof(buf) - 1)
		return -EINVAL;
	const size_t len = count;
	memcpy(buf, text, len);
	buf[len] = '\0';
	int ceiling;
	if (kstrtoint(buf, 0, &ceiling) || ceiling < 0)
		return -EINVAL;
	tlb_single_page_flush_ceiling = static_cast<unsigned long>(ceiling);
	return static_cast<long>(count);
}

long tlbflush_ceiling_write(const char __user *ubuf, size_t count)
{
	char buf[32];
	if (count > sizeof(buf) - 1)
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	return tlbflush_ceiling_parse(buf, count);
}

// The file "tlb_single_page_flush_ceiling" in the architecture's debugfs
// directory, read and written only by the administrator.
namespace {
ssize_t tlbflush_read_file(struct file *file, char __user *user_buf, size_t count, s64 *ppos)
{
	char buf[32];
	const long len = tlbflush_ceiling_read(buf, sizeof(buf));
	return simple_read_from_buffer(user_buf, count, ppos, buf, static_cast<size_t>(len));
}

ssize_t tlbflush_write_file(struct file *file, const char __user *user_buf, size_t count, s64 *ppos)
{
	return tlbflush_ceiling_write(user_buf, count);
}

const struct file_operations fops_tlbflush = {.read = tlbflush_read_file, .write = tlbflush_write_file};

int __init create_tlb_single_page_flush_ceiling()
{
	debugfs_create_file("tlb_single_page_flush_ceiling", 0600, arch_debugfs_dir, nullptr, &fops_tlbflush);
	return 0;
}
} // namespace
late_initcall(create_tlb_single_page_flush_ceiling);
