// The page-fault handler: user faults go to the virtual-memory code, kernel
// faults are a vmalloc mapping to copy, a stale TLB entry, an expected
// fault with an exception-table entry, or an oops.
#include <kavro/bug.h>
#include <kavro/extable.h>
#include <kavro/preempt.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <kavro/task_struct.h>
#include <x86/fault.h>
#include <x86/pgtable.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/segment.h>
#include <x86/thread.h>
#include <x86/traps.h>

namespace {
constexpr unsigned long KERNEL_SPLIT = 0xc0000000UL;
constexpr u64 PTE_PRESENT = 0x1, PTE_RW = 0x2, PTE_PSE = 0x80, PTE_PROTNONE = 0x100, PTE_DIRTY = 0x40;
constexpr u64 PTE_NX = 1ULL << 63;
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
constexpr unsigned long EFLAGS_AC = 0x40000, EFLAGS_IF = 0x200;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2;
constexpr unsigned long THREAD_SIZE = 8192;

// Page-table entry reached through a physical address, when that address
// lies in the directly mapped low memory.
const u64 *phys_table(u64 entry)
{
	const u64 phys = entry & PTE_PFN_MASK;
	if ((phys >> PAGE_SHIFT) >= low_memory_end_pfn())
		return nullptr;
	return __va<const u64>(static_cast<unsigned long>(phys));
}

bool pmd_present(u64 pmd) { return pmd & (PTE_PRESENT | PTE_PSE | PTE_PROTNONE); }

bool spurious_kernel_fault_check(unsigned long error_code, u64 entry)
{
	if ((error_code & X86_PF_WRITE) && !(entry & PTE_RW))
		return false;
	if ((error_code & X86_PF_INSTR) && (entry & PTE_NX))
		return false;
	return true;
}

void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	const unsigned offset = index & ~7u;
	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if (offset + 8 >= static_cast<unsigned>(gdt->size) + 1) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	u32 desc[2];
	if (copy_from_kernel_nofault(desc, reinterpret_cast<const void *>(gdt->address + offset), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	const unsigned long base = (desc[0] >> 16) | ((desc[1] & 0xff) << 16) | (desc[1] & 0xff000000);
	const unsigned limit = (desc[0] & 0xffff) | (desc[1] & 0xf0000);
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, base, limit);
}

void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (error_code & X86_PF_INSTR) {
		const u64 *pte = lookup_kernel_pte(address);
		if (pte && (*pte & PTE_PRESENT) && (*pte & PTE_NX))
			printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
			       static_cast<int>(current_euid_value()));
	}
	if (address < PAGE_SIZE && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %08lx\n", address);
	else
		pr_alert("BUG: unable to handle page fault for address: %08lx\n", address);

	pr_alert("#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
		 (error_code & X86_PF_INSTR) ? "instruction fetch"
		 : (error_code & X86_PF_WRITE) ? "write access"
					       : "read access",
		 user_mode(regs) ? "user" : "kernel");
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code,
		 !(error_code & X86_PF_PROT)   ? "not-present page"
		 : (error_code & X86_PF_RSVD) ? "reserved bit violation"
		 : (error_code & X86_PF_PK)   ? "protection keys violation"
		 : (error_code & X86_PF_RMP)  ? "RMP violation"
					      : "permissions violation");

	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		u16 ldtr, tr;
		asm volatile("sidt %0" : "=m"(idt));
		asm volatile("sgdt %0" : "=m"(gdt));
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", static_cast<unsigned long>(idt.address),
			 idt.size, static_cast<unsigned long>(gdt.address), gdt.size);
		asm volatile("sldt %0" : "=m"(ldtr));
		show_ldttss(&gdt, "LDTR", ldtr);
		asm volatile("str %0" : "=m"(tr));
		show_ldttss(&gdt, "TR", tr);
	}
	dump_pagetable(address);
}

void set_fault_record(unsigned long address, unsigned long error_code)
{
	struct arch_thread *t = task_thread(get_current());
	t->fault_address = address;
	t->trap_number = X86_TRAP_PF;
	t->trap_error_code = error_code | X86_PF_USER;
}

void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	static DEFINE_RATELIMIT_STATE(show_signal_msg_rs, 5 * 100, 10);
	if (!unhandled_signal_current(SIGSEGV) || !__ratelimit(&show_signal_msg_rs))
		return;
	const char *lvl = task_pid_nr_current() > 1 ? KERN_INFO : KERN_EMERG;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", lvl, current_comm(), task_pid_nr_current(),
	       address, reinterpret_cast<void *>(regs->ip), reinterpret_cast<void *>(regs->sp), error_code);
	printk(KERN_CONT " likely on CPU %d\n", static_cast<int>(smp_processor_id()));
	show_opcodes(regs, lvl);
}

bool access_error(unsigned long error_code, unsigned long vm_flags)
{
	if (error_code & (X86_PF_PK | X86_PF_SHSTK | X86_PF_SGX))
		return true;
	if (error_code & X86_PF_WRITE)
		return !(vm_flags & VM_WRITE);
	if (error_code & X86_PF_PROT)
		return true;
	return !(vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}
} // namespace

bool fault_in_kernel_space(unsigned long address) { return address >= KERNEL_SPLIT; }

void dump_pagetable(unsigned long address)
{
	const u64 *pdpt = __va<const u64>(read_cr3() & ~0x1fUL);
	const u64 pdpte = pdpt[address >> 30];
	printk(KERN_INFO "*pdpt = %016llx ", static_cast<unsigned long long>(pdpte & (PTE_PFN_MASK | 0x1f)));
	const u64 *pmd = (pdpte & PTE_PRESENT) ? phys_table(pdpte) : nullptr;
	if (!pmd)
		goto out;
	{
		const u64 pmde = pmd[(address >> 21) & 511];
		printk(KERN_CONT "*pde = %0*llx ", 16, static_cast<unsigned long long>(pmde));
		if (!(pmde & PTE_PRESENT) || (pmde & PTE_PSE))
			goto out;
		const u64 *pt = phys_table(pmde);
		if (!pt)
			goto out;
		printk(KERN_CONT "*pte = %0*llx ", 16, static_cast<unsigned long long>(pt[(address >> 12) & 511]));
	}
out:
	printk(KERN_CONT "\n");
}

int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;
	const u64 *pdpt = __va<const u64>(read_cr3() & ~0x1fUL);
	const u64 pdpte = pdpt[address >> 30];
	if (!(pdpte & PTE_PRESENT))
		return 0;
	const u64 *pmd = phys_table(pdpte);
	if (!pmd)
		return 0;
	const u64 pmde = pmd[(address >> 21) & 511];
	if (!pmd_present(pmde))
		return 0;
	if (pmde & PTE_PSE)
		return spurious_kernel_fault_check(error_code, pmde);
	const u64 *pt = phys_table(pmde);
	if (!pt || !(pt[(address >> 12) & 511] & PTE_PRESENT))
		return 0;
	if (!spurious_kernel_fault_check(error_code, pt[(address >> 12) & 511]))
		return 0;
	static bool warned;
	if (!spurious_kernel_fault_check(error_code, pmde)) {
		if (!warned) {
			warned = true;
			WARN(1, "PMD has incorrect permission bits\n");
		}
		return 0;
	}
	return 1;
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	int sig;
	const unsigned long flags = oops_begin();

	if (oops_may_print())
		show_fault_oops(regs, error_code, address);
	const unsigned long stack = task_stack_page(get_current());
	if (stack && *reinterpret_cast<unsigned long *>(stack) != STACK_END_MAGIC)
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");

	sig = SIGKILL;
	if (__die("Oops", regs, static_cast<long>(error_code)))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (user_mode(regs)) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
		return;
	}
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (is_prefetch(regs, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	asm volatile("sti" ::: "memory");
	if (is_prefetch(regs, error_code, address))
		return;
	// User space cannot tell mapped from unmapped kernel addresses.
	if (fault_in_kernel_space(address))
		error_code |= X86_PF_PROT;
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (exception_trace_enabled())
		show_signal_msg(regs, error_code, address);
	set_fault_record(address, error_code);
	force_sig_fault(SIGSEGV, si_code, reinterpret_cast<void *>(address));
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	// Only AMD family 0xf before model 0x40 raises spurious prefetch faults.
	if (boot_cpu_data.vendor != X86_VENDOR_AMD || boot_cpu_data.family != 0xf || boot_cpu_data.model >= 0x40)
		return 0;
	if (error_code & X86_PF_INSTR)
		return 0;

	const u8 *instr = reinterpret_cast<const u8 *>(regs->ip);
	const u8 *max_instr = instr + 15;
	auto fetch = [&](const u8 *p, u8 *out) {
		if (user_mode(regs))
			return copy_from_user(out, p, 1) == 0;
		return copy_from_kernel_nofault(out, p, 1) == 0;
	};
	pagefault_disable();
	int prefetch = 0;
	while (instr < max_instr) {
		u8 opcode;
		if (!fetch(instr, &opcode))
			break;
		instr++;
		const u8 hi = opcode & 0xf0, lo = opcode & 0x0f;
		if ((hi == 0x20 || hi == 0x30) && (lo & 7) == 6)
			continue;
		if (hi == 0x60 && lo >= 4 && lo <= 7)
			continue;
		if (hi == 0xf0 && (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3))
			continue;
		if (hi == 0x00 && opcode == 0x0f) {
			u8 next;
			if (fetch(instr, &next))
				prefetch = next == 0x0d || next == 0x18;
		}
		break;
	}
	pagefault_enable();
	return prefetch;
}

namespace {
void do_kern_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address)
{
	if (hw_error_code & X86_PF_PK) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
	}
	if (!(hw_error_code & (X86_PF_RSVD | X86_PF_USER | X86_PF_PROT)) && vmalloc_fault(address) >= 0)
		return;
	if (spurious_kernel_fault(hw_error_code, address))
		return;
	bad_area_nosemaphore(regs, hw_error_code, address);
}

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct mm_struct *mm = task_mm(get_current());

	if ((error_code & X86_PF_INSTR) && !(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (error_code & X86_PF_RSVD)
		pgtable_bad(regs, error_code, address);
	// The user-access routines open their window with STAC; a kernel touch
	// of user memory outside one is a bug, whatever the mapping.
	if (boot_cpu_has(X86_FEATURE_SMAP) && !(error_code & X86_PF_USER) && !(regs->flags & EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (pagefault_disabled() || in_atomic() || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (!(regs->flags & EFLAGS_IF)) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	asm volatile("sti" ::: "memory");

	unsigned int flags = FAULT_FLAG_DEFAULT;
	if (error_code & (X86_PF_WRITE | X86_PF_SHSTK))
		flags |= FAULT_FLAG_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	if (user_mode(regs))
		flags |= FAULT_FLAG_USER;

	vm_fault_t fault;
	for (;;) {
		struct vm_area_struct *vma = lock_mm_and_find_vma(mm, address, regs);
		if (!vma) {
			bad_area_nosemaphore(regs, error_code, address);
			return;
		}
		if (access_error(error_code, vma_flags(vma))) {
			mmap_read_unlock(mm);
			__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
			return;
		}
		fault = handle_mm_fault(vma, address, flags, regs);
		if (!(fault & VM_FAULT_RETRY))
			break;
		if (fatal_signal_pending_current()) {
			if (!user_mode(regs))
				kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		if (user_mode(regs) && signal_pending_current())
			return;
		if (fault & VM_FAULT_COMPLETED)
			return;
		flags |= FAULT_FLAG_TRIED;
	}
	if (fault & VM_FAULT_COMPLETED)
		return;
	mmap_read_unlock(mm);
	if (!(fault & VM_FAULT_ERROR))
		return;
	if (fatal_signal_pending_current() && !user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		else
			pagefault_out_of_memory();
	} else if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		if (!user_mode(regs)) {
			kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		if (is_prefetch(regs, error_code, address))
			return;
		if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
			return;
		set_fault_record(address, error_code);
		force_sig_fault(SIGBUS, BUS_ADRERR, reinterpret_cast<void *>(address));
	} else if (fault & VM_FAULT_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
	} else {
		BUG();
	}
}
} // namespace

void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	const unsigned long flags = oops_begin();
	pr_alert("%s: Corrupted page table at address %lx\n", current_comm(), address);
	dump_pagetable(address);
	int sig = SIGKILL;
	if (__die("Bad pagetable", regs, static_cast<long>(error_code)))
		sig = 0;
	oops_end(flags, regs, sig);
}

extern "C" void exc_page_fault(struct pt_regs *regs, long error_code)
{
	const unsigned long address = read_cr2();
	const unsigned long hw_error_code = static_cast<unsigned long>(error_code);

	irqentry_state_t state = irqentry_enter(regs);
	if (fault_in_kernel_space(address))
		do_kern_addr_fault(regs, hw_error_code, address);
	else
		do_user_addr_fault(regs, hw_error_code, address);
	asm volatile("cli" ::: "memory");
	irqentry_exit(regs, state);
}
