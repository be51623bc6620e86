// Writes to kernel text: boot patching, the early writer, the writer that
// goes through a temporary alias of the page, LOCK-prefix switching, the
// breakpoint protocol's batch and the static-call updates.
#include <x86/pgtable.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/kallsyms.h>
#include <kavro/list.h>
#include <kavro/mm_page.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/static_call.h>
#include <kavro/string.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>
#include <x86/io.h>
#include <x86/msr.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/setup.h>

#include "patching_internal.h"

int alternatives_patched;
bool uniprocessor_patched;
DEFINE_MUTEX(text_patch_mutex);

extern "C" struct alternative_record __alt_instructions[], __alt_instructions_end[];
extern "C" s32 __smp_locks[], __smp_locks_end[];

unsigned long text_poke_base() { return reinterpret_cast<unsigned long>(_stext); }

// --- Serialising the instruction stream ---

void sync_core()
{
	if (boot_cpu_has(X86_FEATURE_SERIALIZE)) {
		asm volatile(".byte 0x0f, 0x01, 0xe8" ::: "memory"); // SERIALIZE
		return;
	}
	// IRET to the next instruction serialises on every processor.
	asm volatile("pushfl\n\t"
		     "pushl %%cs\n\t"
		     "pushl $1f\n\t"
		     "iret\n"
		     "1:" ::: "memory");
}

namespace {
void do_sync_core(void *) { sync_core(); }
} // namespace

void text_poke_sync() { on_each_cpu(do_sync_core, nullptr, 1); }

// --- The early writer ---

void text_poke_early(void *addr, const void *opcode, size_t len)
{
	if (boot_cpu_has(X86_FEATURE_NX) && is_module_text_address(reinterpret_cast<unsigned long>(addr))) {
		// Module text is not executable yet: a plain copy will do.
		memcpy(addr, opcode, len);
		return;
	}
	const unsigned long flags = arch_local_irq_save();
	memcpy(addr, opcode, len);
	sync_core();
	arch_local_irq_restore(flags);
}

// --- The temporary-mapping writer ---
//
// The alias is a window of two consecutive fix-map pages, mapped writable
// and not executable only for the duration of one write, with interrupts
// off and the window's lock held.

namespace {
constexpr unsigned long FIXADDR_TOP = 0xfffff000;
// Index 3 is the lower page, so that POKE0 + 4096 is POKE1.
constexpr unsigned FIX_TEXT_POKE1 = 2, FIX_TEXT_POKE0 = 3;
constexpr u64 PAGE_NX_BIT = 1ULL << 63;
constexpr u32 MSR_EFER_NUM = 0xc0000080;
constexpr u64 EFER_NXE = 1ULL << 11;
constexpr unsigned long DR7_ENABLE_MASK = 0xaa;
constexpr unsigned long DR7_FIXED_1 = 0x400;

DEFINE_SPINLOCK(poke_window_lock);

unsigned long poke_window_virt(unsigned idx) { return FIXADDR_TOP - idx * PAGE_SIZE; }

void set_window_pte(unsigned idx, u64 val)
{
	const unsigned long virt = poke_window_virt(idx);
	WRITE_ONCE(fixmap_pg_table[(virt >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)], val);
	asm volatile("invlpg (%0)" : : "r"(virt) : "memory");
}

// The physical page behind a text address; fatal when there is none.
u64 text_frame(unsigned long addr)
{
	if (core_kernel_text(addr) ||
	    (addr >= PAGE_OFFSET && __pa(addr) < (static_cast<unsigned long long>(mapped_frame_limit) << PAGE_SHIFT)))
		return __pa(addr & PAGE_MASK);
	struct page *page = vmalloc_to_page(reinterpret_cast<void *>(addr));
	BUG_ON(!page);
	return static_cast<u64>(page_to_pfn(page)) << PAGE_SHIFT;
}

u64 window_prot()
{
	u64 prot = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;
	if (boot_cpu_has(X86_FEATURE_NX) && (native_read_msr(MSR_EFER_NUM) & EFER_NXE))
		prot |= PAGE_NX_BIT;
	return prot;
}

unsigned long read_dr(int n)
{
	unsigned long v = 0;
	switch (n) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
	default: asm volatile("mov %%db7, %0" : "=r"(v)); break;
	}
	return v;
}

} // namespace

void *__text_poke(text_poke_func func, void *addr, const void *src, size_t len)
{
	const unsigned long a = reinterpret_cast<unsigned long>(addr);
	const unsigned long off = a & ~PAGE_MASK;
	const bool cross = off + len > PAGE_SIZE;

	BUG_ON(len > 2 * PAGE_SIZE - off);
	const u64 prot = window_prot();
	const u64 frame0 = text_frame(a);
	const u64 frame1 = cross ? text_frame((a & PAGE_MASK) + PAGE_SIZE) : 0;

	unsigned long flags;
	spin_lock_irqsave(&poke_window_lock, flags);
	set_window_pte(FIX_TEXT_POKE0, frame0 | prot);
	if (cross)
		set_window_pte(FIX_TEXT_POKE1, frame1 | prot);

	// A hardware breakpoint must not fire on the alias.
	unsigned long dr[4], dr7 = read_dr(7);
	const bool breakpoints = dr7 & DR7_ENABLE_MASK;
	if (breakpoints) {
		write_dr(7, DR7_FIXED_1);
		for (int i = 0; i < 4; i++) {
			dr[i] = read_dr(i);
			write_dr(i, 0);
		}
	}

	func(reinterpret_cast<void *>(poke_window_virt(FIX_TEXT_POKE0) + off), src, len);

	set_window_pte(FIX_TEXT_POKE0, 0);
	if (cross)
		set_window_pte(FIX_TEXT_POKE1, 0);
	if (breakpoints) {
		for (int i = 0; i < 4; i++)
			write_dr(i, dr[i]);
		write_dr(7, dr7);
	}

	// A copy must now be visible through the text's own address.
	if (func == text_poke_memcpy)
		BUG_ON(memcmp(addr, src, len) != 0);
	spin_unlock_irqrestore(&poke_window_lock, flags);
	return addr;
}

void *text_poke(void *addr, const void *opcode, size_t len) { return __text_poke(text_poke_memcpy, addr, opcode, len); }

void *text_poke_kgdb(void *addr, const void *opcode, size_t len) { return __text_poke(text_poke_memcpy, addr, opcode, len); }

void *text_poke_copy(void *addr, const void *opcode, size_t len)
{
	mutex_lock(&text_patch_mutex);
	addr = text_poke_copy_locked(addr, opcode, len, false);
	mutex_unlock(&text_patch_mutex);
	return addr;
}

// --- LOCK-prefix switching ---

namespace {
constexpr u8 LOCK_BYTE = 0xf0, DS_BYTE = 0x3e;
constexpr unsigned int DA_SMP = 0x10;

struct smp_lock_region {
	struct module *mod;
	const char *name;
	const s32 *locks, *locks_end;
	u8 *text, *text_end;
	struct list_head list;
};
LIST_HEAD(smp_lock_regions);

// Rewrites every listed prefix byte inside [text, text_end) that is from into to.
void switch_lock_prefixes(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from, u8 to)
{
	for (const s32 *poff = start; poff < end; poff++) {
		if (!*poff)
			continue;
		u8 *ptr = reinterpret_cast<u8 *>(const_cast<s32 *>(poff)) + *poff;
		if (ptr < text || ptr >= text_end || *ptr != from)
			continue;
		text_poke(ptr, &to, 1);
	}
}

unsigned int possible_cpus() { return cpumask_weight(cpu_possible_mask); }
} // namespace

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
				 void *text, void *text_end)
{
	mutex_lock(&text_patch_mutex);
	if (!uniprocessor_patched)
		goto unlock;
	if (possible_cpus() > 1) {
		auto *smp = static_cast<struct smp_lock_region *>(kzalloc(sizeof(struct smp_lock_region), GFP_KERNEL));
		if (!smp)
			goto unlock; // no memory: leave the prefixes as they are
		*smp = {mod, name, static_cast<const s32 *>(locks), static_cast<const s32 *>(locks_end),
			static_cast<u8 *>(text), static_cast<u8 *>(text_end), {}};
		if (alternatives_debug_mask & DA_SMP)
			pr_debug("SMP alternatives: locks %p -> %p, text %p -> %p, name %s\n\n", locks, locks_end, text,
				 text_end, name);
		list_add_tail(&smp->list, &smp_lock_regions);
	}
	switch_lock_prefixes(static_cast<const s32 *>(locks), static_cast<const s32 *>(locks_end),
			     static_cast<u8 *>(text), static_cast<u8 *>(text_end), LOCK_BYTE, DS_BYTE);
unlock:
	mutex_unlock(&text_patch_mutex);
}

void alternatives_smp_module_del(struct module *mod)
{
	mutex_lock(&text_patch_mutex);
	struct list_head *pos = smp_lock_regions.next;
	while (pos != &smp_lock_regions) {
		struct smp_lock_region *item = container_of(pos, struct smp_lock_region, list);
		pos = pos->next;
		if (item->mod != mod)
			continue;
		list_del(&item->list);
		kfree(item);
		break;
	}
	mutex_unlock(&text_patch_mutex);
}

void alternatives_enable_smp()
{
	BUG_ON(possible_cpus() == 1);
	mutex_lock(&text_patch_mutex);
	if (uniprocessor_patched) {
		pr_info("SMP alternatives: switching to SMP code\n");
		BUG_ON(num_online_cpus() != 1);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		clear_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
		for (struct list_head *pos = smp_lock_regions.next; pos != &smp_lock_regions; pos = pos->next) {
			struct smp_lock_region *r = container_of(pos, struct smp_lock_region, list);
			switch_lock_prefixes(r->locks, r->locks_end, r->text, r->text_end, DS_BYTE, LOCK_BYTE);
		}
		uniprocessor_patched = false;
	}
	mutex_unlock(&text_patch_mutex);
}

int alternatives_text_reserved(void *start, void *end)
{
	for (struct list_head *pos = smp_lock_regions.next; pos != &smp_lock_regions; pos = pos->next) {
		const struct smp_lock_region *r = container_of(pos, struct smp_lock_region, list);
		if (r->text > end || r->text_end < start)
			continue;
		for (const s32 *poff = r->locks; poff < r->locks_end; poff++) {
			if (!*poff)
				continue;
			const u8 *ptr = reinterpret_cast<const u8 *>(poff) + *poff;
			if (start <= ptr && ptr < end)
				return 1;
		}
	}
	return 0;
}

// The loader hands over a module's tables of indirect-branch, return and
// branch-target sites; nothing is done with them on this processor layer.
void apply_retpolines(s32 *, s32 *) {}
void apply_returns(s32 *, s32 *) {}
void apply_seal_endbr(s32 *, s32 *) {}
void apply_fineibt(s32 *, s32 *, s32 *, s32 *) {}

// --- The breakpoint protocol ---

void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries)
{
	constexpr u8 int3 = 0xcc;
	bool do_sync = false;

	WARN_ON_ONCE(atomic_read(&bp_desc.users));
	bp_desc.entries = tp;
	bp_desc.entry_count = static_cast<int>(nr_entries);
	atomic_set_release(&bp_desc.users, 1);

	cond_resched();

	// First an INT3 on every site; from here on a processor that reaches a
	// site traps and has the new instruction emulated.
	for (unsigned int i = 0; i < nr_entries; i++) {
		u8 *addr = static_cast<u8 *>(text_poke_addr(&tp[i]));
		tp[i].old_byte = *addr;
		text_poke(addr, &int3, 1);
	}
	text_poke_sync();

	// Then everything but the first byte.
	for (unsigned int i = 0; i < nr_entries; i++) {
		u8 *addr = static_cast<u8 *>(text_poke_addr(&tp[i]));
		const int len = tp[i].length;
		u8 old[6] = {tp[i].old_byte}, next[6];
		if (len == 6) {
			next[0] = 0x0f;
			memcpy(next + 1, tp[i].new_bytes, 5);
		} else {
			memcpy(next, tp[i].new_bytes, len);
		}
		if (len > 1) {
			memcpy(old + 1, addr + 1, len - 1);
			text_poke(addr + 1, next + 1, len - 1);
			do_sync = true;
		}
		perf_event_text_poke(addr, old, len, next, len);
	}
	if (do_sync)
		text_poke_sync();

	// Finally the first byte, which removes the INT3.
	do_sync = false;
	for (unsigned int i = 0; i < nr_entries; i++) {
		const u8 first = tp[i].length == 6 ? 0x0f : tp[i].new_bytes[0];
		if (first == int3)
			continue;
		text_poke(text_poke_addr(&tp[i]), &first, 1);
		do_sync = true;
	}
	if (do_sync)
		text_poke_sync();

	// Handlers still looking at the entries hold references.
	if (!atomic_dec_and_test(&bp_desc.users)) {
		while (atomic_read(&bp_desc.users))
			cpu_relax();
	}
}

void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate)
{
	struct text_poke_loc tp;

	text_poke_loc_init(&tp, addr, opcode, len, emulate);
	text_poke_bp_batch(&tp, 1);
}

// --- Static calls ---

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	u8 insn[6];

	mutex_lock(&text_patch_mutex);
	if (tramp) {
		const size_t len = static_call_new_insn(static_cast<const u8 *>(tramp), func, insn);
		if (memcmp(tramp, insn, len) != 0) {
			if (text_poke_booting())
				text_poke_early(tramp, insn, len);
			else
				text_poke_bp(tramp, insn, len, nullptr);
		}
	}
	mutex_unlock(&text_patch_mutex);
}

void __static_call_transform(void *insn, int type, void *func, bool modinit)
{
	arch_static_call_transform(nullptr, insn, func, false);
}

void __static_call_update(struct static_call_key *key, void *tramp, void *func)
{
	cpus_read_lock();
	WRITE_ONCE(key->func, func);
	arch_static_call_transform(nullptr, tramp, func, false);
	cpus_read_unlock();
}

void __static_call_update_early(void *tramp, void *func)
{
	BUG_ON(!text_poke_booting());
	u8 insn[5] = {0xe9};
	const s32 d = static_cast<s32>(reinterpret_cast<unsigned long>(func) - (reinterpret_cast<unsigned long>(tramp) + 5));
	memcpy(insn + 1, &d, 4);
	memcpy(tramp, insn, 5);
	sync_core();
}

// __static_call_return only returns; BUG_func is one UD2; nop_func returns.
asm(".pushsection .text, \"ax\"\n"
    ".globl __static_call_return\n"
    ".type __static_call_return, @function\n"
    "__static_call_return:\n\tret\n"
    ".size __static_call_return, . - __static_call_return\n"
    ".globl BUG_func\n"
    ".type BUG_func, @function\n"
    "BUG_func:\n\tud2\n"
    ".size BUG_func, . - BUG_func\n"
    ".globl nop_func\n"
    ".type nop_func, @function\n"
    "nop_func:\n\tret\n"
    ".size nop_func, . - nop_func\n"
    ".popsection\n");

// --- Boot patching ---

namespace {
int int3_selftest_value;
int alt_reloc_selftest_var;
} // namespace

extern "C" __used void int3_selftest_callee(int *value) { *value = 1; }

extern "C" __used void alt_reloc_selftest_check(void *arg)
{
	WARN(arg != &alt_reloc_selftest_var, "SMP alternatives: relocation of a replacement's call is broken\n");
}

extern "C" const u8 int3_selftest_ip[];

namespace {
// An INT3 at a site that a one-entry batch describes as "call
// int3_selftest_callee" must behave as that call: the callee stores 1.
noinline void int3_selftest_run(int *value)
{
	asm volatile("pushl %[arg]\n\t"
		     ".globl int3_selftest_ip\n"
		     "int3_selftest_ip:\n\t"
		     "int3\n\t"
		     ".byte 0x90, 0x90, 0x90, 0x90\n\t" // the rest of the 5-byte site
		     "addl $4, %%esp"
		     :
		     : [arg] "r"(value)
		     : "eax", "ecx", "edx", "memory");
}

__init void int3_selftest()
{
	struct text_poke_loc tp;
	u8 call[5] = {0xe8};
	const s32 d = static_cast<s32>(reinterpret_cast<unsigned long>(&int3_selftest_callee) -
				       (reinterpret_cast<unsigned long>(int3_selftest_ip) + 5));
	memcpy(call + 1, &d, 4);
	text_poke_loc_init(&tp, const_cast<u8 *>(int3_selftest_ip), call, 5, nullptr);

	int3_selftest_value = 0;
	bp_desc.entries = &tp;
	bp_desc.entry_count = 1;
	atomic_set_release(&bp_desc.users, 1);
	int3_selftest_run(&int3_selftest_value);
	atomic_dec(&bp_desc.users);
	while (atomic_read(&bp_desc.users))
		cpu_relax();
	BUG_ON(int3_selftest_value != 1);
}

__init void alt_reloc_selftest()
{
	// The replacement's call must still reach the checker once copied.
	asm volatile(ALTERNATIVE("", "pushl %[mem]\n\tcall alt_reloc_selftest_check\n\taddl $4, %%esp")
		     :
		     : [mem] "i"(&alt_reloc_selftest_var), ALT_FEATURE(X86_FEATURE_ALWAYS)
		     : "eax", "ecx", "edx", "memory");
}

unsigned int present_cpus() { return cpumask_weight(cpu_present_mask); }
} // namespace

void alternative_instructions()
{
	int3_selftest();

	stop_nmi();
	paravirt_set_cap();
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	if (!noreplace_smp && (present_cpus() == 1 || setup_max_cpus <= 1)) {
		uniprocessor_patched = true;
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end, _text, _etext);
	}
	if (!uniprocessor_patched || possible_cpus() == 1)
		// Only whole pages of the table can go back.
		free_init_pages("SMP alternatives",
				(reinterpret_cast<unsigned long>(__smp_locks) + PAGE_SIZE - 1) & PAGE_MASK,
				reinterpret_cast<unsigned long>(__smp_locks_end) & PAGE_MASK);

	restart_nmi();
	alternatives_patched = 1;
	alt_reloc_selftest();
}

early_param("noreplace-smp", noreplace_smp_setup);
early_param("debug-alternative", debug_alt_setup);
