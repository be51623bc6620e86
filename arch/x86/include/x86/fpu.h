// The FPU and extended register state of tasks, and kernel use of the FPU.
#pragma once

#include <kavro/types.h>
#ifndef __user
#define __user
#endif

struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

// One register-state buffer in the processor's save format.
struct fpstate {
	u32 size;
	u32 user_size;
	u64 components;
	u64 user_components;
	u64 disabled_components;
	unsigned int is_vmalloc : 1;
	unsigned int is_guest : 1;
	unsigned int is_confidential : 1;
	unsigned int in_use : 1;
	// 64-byte aligned save area; its length is set at boot.
	alignas(64) u8 regs[0];
};

struct fpu_permission {
	u64 components;
	u32 size;
	u32 user_size;
};

// The FPU record of a task.
struct fpu {
	int last_cpu_held;
	unsigned long avx512_stamp;
	struct fpstate *active_state;
	struct fpstate *saved_task_state;
	struct fpu_permission permission;
	struct fpu_permission guest_permission;
	struct fpstate own_state; // followed by its save area
};

// The record of a task (the process code embeds it in the task object).
struct fpu *x86_task_fpu(struct task_struct *task);

// Save formats and capabilities chosen at boot.
void fpu__init_system();
void fpu__init_cpu();
void fpu__init_cpu_generic();
void fpu__init_cpu_xstate();
void fpu__resume_cpu();
void fpu__init_check_bugs();
extern u32 mxcsr_feature_mask;
extern unsigned int fpu_kernel_size; // bytes of register area the kernel uses

void save_fpregs_to_fpstate(struct fpu *fpu);
void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask);
void switch_fpu_return();
void fpregs_lock_and_load();
void fpregs_mark_activate();
void fpu_sync_fpstate(struct fpu *fpu);
void fpu_reset_from_exception_fixup();
int fpu__exception_code(struct fpu *fpu, int trap_nr);

// Kernel use of the FPU: between begin and end the registers are the
// caller's; the task's state is saved first.
constexpr unsigned KFPU_387 = 1u << 0;
constexpr unsigned KFPU_MXCSR = 1u << 1;
void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end();
bool irq_fpu_usable();
inline void kernel_fpu_begin() { kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR); }

// Task lifecycle.
int fpu_clone(struct task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp);
void fpu_flush_thread();
void fpu__drop(struct fpu *fpu);
void fpstate_reset(struct fpu *fpu);
void fpstate_init_user(struct fpstate *fpstate);
void fpu__clear_user_states(struct fpu *fpu);
void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size);

// Components of a save buffer.
bool xstate_is_compacted();
u64 xstate_kernel_components();
u32 xstate_user_size();
u32 xfeature_get_offset(u64 xcomp_bv, unsigned int nr);
u32 xstate_calculate_size(u64 mask, bool compacted);
int xfeature_size(int nr);
int cpu_has_xfeatures(u64 mask, const char **feature_name);
void *get_xsave_addr(void *xsave, int nr);
void *get_xsave_addr_user(void *xsave, int nr);
void fpstate_clear_xstate_component(struct fpstate *fpstate, unsigned int nr);
// Independent components (architectural LBR) only.
void xsaves(void *xstate, u64 mask);
void xrstors(void *xstate, u64 mask);

// The initial register state, whether XSAVE is the save format, and where
// a component lies in the standard format.
struct fpstate *fpu_initial_state();
bool fpu_uses_xsave();
u32 xfeature_standard_offset(unsigned int nr);
u32 xfeature_standard_size(unsigned int nr);

// The FPU area of 32-bit signal frames: the legacy i387 image, the FXSAVE
// image with its software-reserved descriptor and the extended state.
struct i387_image {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u8 st_space[80];
};
static_assert(sizeof(struct i387_image) == 108);
struct fpu_sw_descriptor {
	u32 first_magic;
	u32 total_size;
	u64 component_mask;
	u32 state_size;
	u32 padding[7];
};
static_assert(sizeof(struct fpu_sw_descriptor) == 48);
constexpr u32 FPU_SW_DESC_MAGIC = 0x46505853, FPU_END_MARKER = 0x46505845;
constexpr unsigned int FXSR_FRAME_HEADER = 112;
// Reserves the FPU area below sp: the new sp, the FXSAVE image's address
// and the area's size.
unsigned long fpu__alloc_mathframe(unsigned long sp, bool ia32_frame, unsigned long *buf_fx, unsigned long *size);
// Bytes the largest area needs.
unsigned long fpu__get_fpstate_size();
// Saves the current task's user FPU state into the area at buf.
bool copy_fpstate_to_sigframe(void __user *buf, void __user *buf_fx, unsigned long size);
// Loads it back (a null area means the initial state); false on a bad area,
// which leaves the initial state.
bool fpu__restore_sig(void __user *buf, bool ia32_frame);
void convert_from_fxsr(struct i387_image *env, const u8 *fxsave);
void convert_to_fxsr(u8 *fxsave, const struct i387_image *env);
// Imports a user-ABI XSAVE image at ubuf into fpstate: 0, -14 or -22.
int copy_uabi_to_xstate(struct fpstate *fpstate, const void *kbuf, const void __user *ubuf, u32 *pkru);

// The user-ABI (standard format) image of a register buffer: the FP part
// only, FP and SSE, or the whole XSAVE image with its header; components
// the buffer does not hold come from the initial state. The output is cut
// at the end of the memory buffer.
struct memory_buffer;
enum xstate_copy_mode { XSTATE_COPY_FP = 0, XSTATE_COPY_FX = 1, XSTATE_COPY_XSAVE = 2 };
void __copy_xstate_to_uabi_buf(struct memory_buffer to, struct fpstate *fpstate, u64 mask, u32 pkru,
			       enum xstate_copy_mode mode);
void copy_xstate_to_uabi_buf(struct memory_buffer to, struct task_struct *tsk, enum xstate_copy_mode mode);
// The core-file note describing the extended-state layout (owner "KAVRO",
// type 0x205, a record per user component from 2 on): its size (0 when
// there is nothing beyond the legacy area), and the writer (0, or 1 when
// writing failed).
struct dump_request;
int elf_coredump_extra_notes_size(void);
int elf_coredump_extra_notes_write(struct dump_request *req);
// The extended-state register set: its size in bytes and the user
// components, recorded once the save format is known.
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);

// Register state of a virtualisation guest.
struct fpu_guest {
	u64 components;
	u64 permission;
	u64 xfd_err;
	u32 uabi_size;
	struct fpstate *state;
};
bool fpu_alloc_guest_fpstate(struct fpu_guest *gfpu);
void fpu_free_guest_fpstate(struct fpu_guest *gfpu);
int fpu_swap_kvm_fpstate(struct fpu_guest *guest, bool enter);
void fpu_copy_guest_fpstate_to_uabi(struct fpu_guest *gfpu, void *buf, unsigned int size, u32 pkru);
int fpu_copy_uabi_to_guest_fpstate(struct fpu_guest *gfpu, const void *buf, u64 xcr0, u32 *vpkru);
int fpu_enable_guest_xfd_features(struct fpu_guest *guest_fpu, u64 xfeatures);
u64 xstate_get_guest_group_perm();

// /proc/PID/arch_status: the text, and the show function that writes it.
int arch_status_text(struct task_struct *task, char *buf, size_t size);
int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
