// The vDSO: the image the kernel carries (patched once for this
// processor), its mapping into each new program as "[vvar]" and "[vdso]",
// the faults that fill those mappings, and the helpers that recognise
// vDSO addresses.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/entry-common.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mm_types.h>
#include <kavro/page_alloc.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/vdso_clock_data.h>
#include <x86/alternative.h>
#include <x86/mshyperv.h>
#include <x86/page.h>
#include <x86/pvclock.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include <x86/traps.h>
#include <x86/tsc.h>
#include <x86/vdso-image-32.h>
#include <x86/vdso.h>

u8 vdso_vvar_page[4096] __aligned(4096);
unsigned int vdso_mode_switch = 1;
unsigned int vclock_modes_in_use;

namespace {
constexpr unsigned long VVAR_SIZE = 4 * PAGE_SIZE;
constexpr unsigned int CLOCKMODE_PVCLOCK = 2, CLOCKMODE_HVCLOCK = 3;

// The patched image, one page descriptor per page (null-terminated).
struct page *vdso32_pages[VDSO32_IMAGE_SIZE / PAGE_SIZE + 1];

vm_fault_t vdso_fault(const struct special_mapping *, struct vm_area_struct *vma, struct vm_fault_ctx *vmf);
vm_fault_t vvar_fault(const struct special_mapping *, struct vm_area_struct *vma, struct vm_fault_ctx *vmf);
int vdso_mremap(const struct special_mapping *, struct vm_area_struct *new_vma);

const struct special_mapping vdso_mapping = {
	.name = "[vdso]",
	.pages = nullptr,
	.fault = vdso_fault,
	.mremap = vdso_mremap,
	.close = nullptr,
};
const struct special_mapping vvar_mapping = {
	.name = "[vvar]",
	.pages = nullptr,
	.fault = vvar_fault,
	.mremap = nullptr,
	.close = nullptr,
};

vm_fault_t vdso_fault(const struct special_mapping *, struct vm_area_struct *vma, struct vm_fault_ctx *vmf)
{
	const struct vdso_image *image = vma->owner_mm->context.vdso_image;
	if (!image || (vmf->pgoff << PAGE_SHIFT) >= image->size || !vdso32_pages[vmf->pgoff])
		return VM_FAULT_SIGBUS;
	vmf->page = vdso32_pages[vmf->pgoff];
	get_page(vmf->page);
	return 0;
}

vm_fault_t vvar_fault(const struct special_mapping *, struct vm_area_struct *vma, struct vm_fault_ctx *vmf)
{
	const struct vdso_image *image = vma->owner_mm->context.vdso_image;
	if (!image)
		return VM_FAULT_SIGBUS;
	const long sym_offset = static_cast<long>(vmf->pgoff << PAGE_SHIFT) + image->sym_vvar_start;
	if (!sym_offset)
		return VM_FAULT_SIGBUS;
	if (sym_offset == image->sym_vvar_page)
		return vmf_insert_pfn(vma, vmf->addr, __pa(vdso_vvar_page) >> PAGE_SHIFT);
	if (sym_offset == image->sym_pvclock_page) {
		void *pvti = pvclock_get_pvti_cpu0_va();
		if (pvti && (vclock_modes_in_use & (1u << CLOCKMODE_PVCLOCK)))
			return vmf_insert_pfn_prot(vma, vmf->addr, __pa(pvti) >> PAGE_SHIFT, vma->page_prot);
	} else if (sym_offset == image->sym_hvclock_page) {
		void *tsc_page = hv_get_tsc_page();
		if (tsc_page && (vclock_modes_in_use & (1u << CLOCKMODE_HVCLOCK)))
			return vmf_insert_pfn(vma, vmf->addr, __pa(tsc_page) >> PAGE_SHIFT);
	}
	// The time-namespace page and absent clock pages.
	return VM_FAULT_SIGBUS;
}

bool uses_image(const struct mm_struct *mm, const struct vdso_image *image)
{
	return mm && mm->context.vdso_image == image;
}

int vdso_mremap(const struct special_mapping *, struct vm_area_struct *new_vma)
{
	struct mm_struct *mm = get_current()->mm;
	const struct vdso_image *image = mm->context.vdso_image;
	if (image) {
		// A task stopped inside the entry routine's int 0x80 returns
		// to the moved copy.
		struct pt_regs *regs = task_pt_regs(get_current());
		if (regs->ip == mm->context.vdso + static_cast<unsigned long>(image->sym_int80_landing_pad))
			regs->ip = new_vma->start_addr + static_cast<unsigned long>(image->sym_int80_landing_pad);
	}
	mm->context.vdso = new_vma->start_addr;
	return 0;
}

int __init vdso_setup(char *s)
{
	unsigned long v = 0;
	if (!s || kstrtoul(s, 10, &v))
		return 0;
	if (v > 1) {
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
		v = 0;
	}
	vdso_mode_switch = static_cast<unsigned int>(v);
	return 1;
}

int __init vdso32_setup(char *s) { return vdso_setup(s); }

// vm.vdso_enabled: 0 or 1, as the boot parameters.
const struct ctl_table vdso_table[] = {
	{"vdso_enabled", &vdso_mode_switch, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
};

int __init init_vdso()
{
	init_vdso_image(&vdso_image_32);
	__register_sysctl_init("vm", vdso_table, "vdso_table", ARRAY_SIZE(vdso_table));
	return 0;
}
} // namespace

struct vdso_image vdso_image_32 = {
	.data = nullptr,
	.size = VDSO32_IMAGE_SIZE,
	.alt = VDSO32_ALT_OFFSET,
	.alt_len = VDSO32_ALT_LENGTH,
	.extable_base = 0,
	.extable_len = 0,
	.extable = nullptr,
	.sym_vvar_start = -0x4000,
	.sym_vvar_page = -0x4000,
	.sym_pvclock_page = -0x3000,
	.sym_hvclock_page = -0x2000,
	.sym_timens_page = -0x1000,
	.note_mask = 0,
	.sym___kernel_sigreturn = 0x574,
	.sym___kernel_rt_sigreturn = 0x580,
	.sym___kernel_vsyscall = 0x560,
	.sym_int80_landing_pad = 0x569,
	.sym_vdso32_sigreturn_landing_pad = 0x57c,
	.sym_vdso32_rt_sigreturn_landing_pad = 0x587,
};
static_assert(0x569 == VDSO_INT80_LANDING_PAD);

void *arch_get_vdso_data(void *vvar_page) { return static_cast<u8 *>(vvar_page) + VDSO_CLOCK_DATA_OFFSET; }

void vclocks_set_used(unsigned int mode) { __atomic_fetch_or(&vclock_modes_in_use, 1u << mode, __ATOMIC_RELAXED); }

void init_vdso_image(struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE);
	// Patch a contiguous copy (the table's offsets are relative to the
	// image), then hand out page-sized pieces of it.
	auto *copy = static_cast<u8 *>(kmalloc(image->size, GFP_KERNEL));
	BUG_ON(!copy);
	memcpy(copy, vdso32_image_data, image->size);
	apply_alternatives(reinterpret_cast<struct alternative_record *>(copy + image->alt),
			   reinterpret_cast<struct alternative_record *>(copy + image->alt + image->alt_len));
	const unsigned long pages = image->size / PAGE_SIZE;
	BUG_ON(pages >= ARRAY_SIZE(vdso32_pages));
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		BUG_ON(!page);
		memcpy(page_address(page), copy + i * PAGE_SIZE, PAGE_SIZE);
		vdso32_pages[i] = page;
	}
	kfree(copy);
	image->data = page_address(vdso32_pages[0]);
}

int map_vdso_mm(struct mm_struct *mm, const struct vdso_image *image, unsigned long addr)
{
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = 0;
	const unsigned long vvar_size = static_cast<unsigned long>(-image->sym_vvar_start);
	addr = mm_get_unmapped_area(mm, nullptr, addr, image->size + vvar_size, 0, 0, 0);
	if (addr >= static_cast<unsigned long>(-MAX_ERRNO)) {
		ret = static_cast<int>(addr);
		goto out;
	}
	{
		const unsigned long text_start = addr + vvar_size;
		struct vm_area_struct *vma = _install_special_mapping(
			mm, text_start, image->size, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
			&vdso_mapping);
		if (IS_ERR(vma)) {
			ret = static_cast<int>(reinterpret_cast<long>(vma));
			goto out;
		}
		vma = _install_special_mapping(mm, addr, vvar_size,
					       VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP, &vvar_mapping);
		if (IS_ERR(vma)) {
			do_munmap(mm, text_start, image->size, nullptr);
			ret = static_cast<int>(reinterpret_cast<long>(vma));
			goto out;
		}
		mm->context.vdso = text_start;
		mm->context.vdso_image = image;
	}
out:
	mmap_write_unlock(mm);
	return ret;
}

int map_vdso(const struct vdso_image *image, unsigned long addr) { return map_vdso_mm(get_current()->mm, image, addr); }

int arch_setup_additional_pages(struct bprm *, int)
{
	if (vdso_mode_switch != 1)
		return 0;
	return map_vdso(&vdso_image_32, 0);
}

// The vDSO of the address space the task runs in (a kernel thread on its
// way to user mode borrows one).
unsigned long current_vdso_base()
{
	const struct mm_struct *mm = get_current()->active_mm;
	return mm ? mm->context.vdso : 0;
}

bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs)
{
	const struct mm_struct *mm = get_current()->active_mm;
	if (!uses_image(mm, &vdso_image_32))
		return false;
	const unsigned long base = mm->context.vdso;
	return regs->ip == base + static_cast<unsigned long>(vdso_image_32.sym_vdso32_sigreturn_landing_pad) ||
	       regs->ip == base + static_cast<unsigned long>(vdso_image_32.sym_vdso32_rt_sigreturn_landing_pad);
}

int fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code, unsigned long fault_addr)
{
	if (trapnr == X86_TRAP_DB || trapnr == X86_TRAP_BP)
		return 0;
	const struct mm_struct *mm = get_current()->active_mm;
	if (!mm || !mm->context.vdso || !mm->context.vdso_image)
		return 0;
	const struct vdso_image *image = mm->context.vdso_image;
	const unsigned long base = mm->context.vdso + static_cast<unsigned long>(image->extable_base);
	const auto *table = static_cast<const s32 *>(image->extable);
	for (long i = 0; table && i < image->extable_len / 8; i++) {
		if (regs->ip == base + static_cast<unsigned long>(table[2 * i])) {
			regs->ip = base + static_cast<unsigned long>(table[2 * i + 1]);
			regs->di = static_cast<unsigned long>(trapnr);
			regs->si = error_code;
			regs->dx = fault_addr;
			return 1;
		}
	}
	return 0;
}

__setup("vdso32=", vdso32_setup);
__setup("vdso=", vdso_setup);
subsys_initcall(init_vdso);
