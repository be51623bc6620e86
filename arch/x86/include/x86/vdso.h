// The vDSO as the kernel carries it, its mapping into processes (the
// "[vvar]" and "[vdso]" special mappings) and the vvar data page whose
// clock data the vDSO's time functions read.
#pragma once

#include <kavro/mm.h>
#include <kavro/types.h>

struct bprm;
struct mm_struct;
struct pt_regs;

// An image and the offsets the kernel needs of it; the symbol offsets are
// relative to the vDSO's text start (the vvar area lies below it).
struct vdso_image {
	const void *data;             // the patched image (page aligned)
	unsigned long size;           // a multiple of the page size
	unsigned long alt, alt_len;   // the alternatives table
	long extable_base, extable_len; // the exception table (entries of 8 bytes)
	const void *extable;
	long sym_vvar_start;          // the vvar area, -0x4000
	long sym_vvar_page;
	long sym_pvclock_page;
	long sym_hvclock_page;
	long sym_timens_page;
	unsigned long note_mask;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
	long sym_vdso32_sigreturn_landing_pad;
	long sym_vdso32_rt_sigreturn_landing_pad;
};
extern struct vdso_image vdso_image_32;

// 1: every new program gets the vDSO; 0: none ("vdso32=", "vdso=" and
// the sysctl vdso_enabled).
extern unsigned int vdso_mode_switch;
// The clock modes clock sources use (bit per VDSO_CLOCKMODE_*).
extern unsigned int vclock_modes_in_use;

// The vvar data page shared read-only with every process, and the clock
// data in it.
extern u8 vdso_vvar_page[4096];
void *arch_get_vdso_data(void *vvar_page);

// Patches the image for this processor and prepares its pages.
void init_vdso_image(struct vdso_image *image);
// Maps the vDSO into the exec's new address space when enabled.
int arch_setup_additional_pages(struct bprm *bprm, int uses_interp);
// Maps image into the current address space near addr.
int map_vdso(const struct vdso_image *image, unsigned long addr);
// The same for an address space named by the caller.
int map_vdso_mm(struct mm_struct *mm, const struct vdso_image *image, unsigned long addr);
