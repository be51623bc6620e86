// FPU and extended register state: the save format of this processor, the
// lazy restore on the way to user mode and kernel use of the registers.
#include <kavro/bug.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/thread.h>

namespace {
constexpr unsigned long CR0_MP = 1UL << 1, CR0_EM = 1UL << 2, CR0_TS = 1UL << 3, CR0_NE = 1UL << 5;
constexpr unsigned long CR4_OSFXSR = 1UL << 9, CR4_OSXMMEXCPT = 1UL << 10, CR4_OSXSAVE = 1UL << 18;
constexpr u64 XFEATURE_MASK_USER_SUPPORTED = 0x2ff;
constexpr unsigned XFEATURE_MAX = 19;
constexpr unsigned INIT_FPSTATE_AREA = 4096;
constexpr u32 MXCSR_DEFAULT = 0x1f80;

const char *const xfeature_names[] = {
	"x87 floating point registers", "SSE registers", "AVX registers", "MPX bounds registers", "MPX CSR",
	"AVX-512 opmask", "AVX-512 Hi256", "AVX-512 ZMM_Hi256", "Processor Trace (unused)",
	"Protection Keys User registers", "PASID state", "Control-flow User registers",
	"Control-flow Kernel registers (unused)", "unknown xstate feature", "unknown xstate feature",
	"unknown xstate feature", "unknown xstate feature", "AMX Tile config", "AMX Tile data",
	"unknown xstate feature",
};

enum class save_insn { fnsave, fxsave, xsave, xsaveopt };
save_insn save_kind = save_insn::fnsave;

struct fpu_config {
	u32 largest_size, standard_size;
	u64 all_components, standard_components;
};
fpu_config kernel_cfg, user_cfg;

u32 xstate_offset[XFEATURE_MAX], xstate_sizes[XFEATURE_MAX];

// The per-processor owner of the live registers and kernel use.
struct fpu *fpregs_owner[NR_CPUS];
bool kernel_fpu_active[NR_CPUS];

alignas(64) u8 initial_fpstate_area[sizeof(struct fpstate) + INIT_FPSTATE_AREA];
struct fpstate *initial_fpstate() { return reinterpret_cast<struct fpstate *>(initial_fpstate_area); }

inline void write_cr0(unsigned long v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }

inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" : : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

inline void fnsave_frstor(void *area)
{
	asm volatile("fnsave %0; frstor %0" : "+m"(*static_cast<u8(*)[112]>(area)));
}

bool fpregs_state_valid(struct fpu *fpu, unsigned cpu)
{
	return fpregs_owner[cpu] == fpu && fpu->last_cpu_held == static_cast<int>(cpu);
}

bool task_lacks_user_fpu(struct task_struct *t)
{
	return task_pf_flags(t) & (PF_KTHREAD | PF_USER_WORKER);
}

void fpregs_lock() { local_bh_disable(); }
void fpregs_unlock() { local_bh_enable(); }

void fpu_init_xstate()
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || boot_cpu_data.cpuid_level < 0xd) {
		pr_info("x86/fpu: x87 FPU will use %s\n", boot_cpu_has(X86_FEATURE_FXSR) ? "FXSAVE" : "FSAVE");
		return;
	}
	u32 eax, ebx, ecx, edx;
	eax = 0xd;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	u64 all = eax | (static_cast<u64>(edx) << 32);
	if ((all & 3) != 3) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       static_cast<unsigned long long>(all));
		return;
	}
	// Components whose enabling capability is absent are dropped.
	static const unsigned caps[] = {0, X86_FEATURE_SSE, X86_FEATURE_AVX, X86_FEATURE_MPX, X86_FEATURE_MPX,
					X86_FEATURE_AVX512F, X86_FEATURE_AVX512F, X86_FEATURE_AVX512F};
	for (unsigned i = 1; i < XFEATURE_MAX; i++)
		if (i >= 8 || !boot_cpu_has(caps[i]))
			all &= ~(1ULL << i);
	all &= XFEATURE_MASK_USER_SUPPORTED;

	// Standard format: the processor's offsets.
	xstate_offset[0] = 0;
	xstate_sizes[0] = 160;
	xstate_offset[1] = 160;
	xstate_sizes[1] = 256;
	for (unsigned i = 2; i < XFEATURE_MAX; i++) {
		if (!(all & (1ULL << i)))
			continue;
		eax = 0xd;
		ecx = i;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		xstate_sizes[i] = eax;
		xstate_offset[i] = ebx;
	}
	write_cr4(read_cr4() | CR4_OSXSAVE);
	// CPUID now reports OSXSAVE: the capability words say so too.
	setup_force_cpu_cap(X86_FEATURE(4, 27));
	xsetbv(0, all);
	eax = 0xd;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	const u32 size = ebx;
	if (size > INIT_FPSTATE_AREA) {
		pr_warn("x86/fpu: init_fpstate buffer too small (%zu < %d), disabling XSAVE\n",
			static_cast<size_t>(INIT_FPSTATE_AREA), static_cast<int>(size));
		write_cr4(read_cr4() & ~CR4_OSXSAVE);
		setup_clear_cpu_cap(X86_FEATURE(4, 27));
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
		return;
	}
	kernel_cfg = {size, size, all, all};
	user_cfg = {size, size, all & XFEATURE_MASK_USER_SUPPORTED, all & XFEATURE_MASK_USER_SUPPORTED};
	save_kind = boot_cpu_has(X86_FEATURE_XSAVEOPT) ? save_insn::xsaveopt : save_insn::xsave;
	for (unsigned i = 0; i < XFEATURE_MAX; i++)
		if (all & (1ULL << i))
			pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", 1ULL << i, xfeature_names[i]);
	for (unsigned i = 2; i < XFEATURE_MAX; i++)
		if (all & (1ULL << i))
			pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
				static_cast<int>(xstate_offset[i]), i, static_cast<int>(xstate_sizes[i]));
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		static_cast<unsigned long long>(all), static_cast<int>(size), "standard");
}
} // namespace

u32 mxcsr_feature_mask = 0xffffffffu;
unsigned int fpu_kernel_size = 112;

void fpu__init_cpu()
{
	unsigned long cr4 = read_cr4();
	if (boot_cpu_has(X86_FEATURE_FXSR))
		cr4 |= CR4_OSFXSR;
	if (boot_cpu_has(X86_FEATURE_SSE))
		cr4 |= CR4_OSXMMEXCPT;
	if (kernel_cfg.all_components && boot_cpu_has(X86_FEATURE_XSAVE))
		cr4 |= CR4_OSXSAVE;
	write_cr4(cr4);
	write_cr0((read_cr0() & ~(CR0_TS | CR0_EM)) | CR0_MP | CR0_NE);
	asm volatile("fninit");
	if (kernel_cfg.all_components && boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(0, user_cfg.all_components);
}

void fpstate_init_user(struct fpstate *fpstate)
{
	memset(fpstate->regs, 0, fpu_kernel_size);
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		*reinterpret_cast<u16 *>(fpstate->regs) = 0x37f;          // control word
		*reinterpret_cast<u32 *>(fpstate->regs + 24) = MXCSR_DEFAULT; // MXCSR
	} else {
		u32 *fs = reinterpret_cast<u32 *>(fpstate->regs);
		fs[0] = 0xffff037f; // control
		fs[1] = 0xffff0000; // status
		fs[2] = 0xffffffff; // tag
		fs[6] = 0xffff0000; // operand selector
	}
}

void fpu__init_system()
{
	struct fpu *fpu = x86_task_fpu(get_current());
	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
		halt_forever();
	}
	const u32 legacy = boot_cpu_has(X86_FEATURE_FXSR) ? 512 : 112;
	kernel_cfg = user_cfg = {legacy, legacy, boot_cpu_has(X86_FEATURE_FXSR) ? 3ULL : 1ULL,
				 boot_cpu_has(X86_FEATURE_FXSR) ? 3ULL : 1ULL};
	save_kind = boot_cpu_has(X86_FEATURE_FXSR) ? save_insn::fxsave : save_insn::fnsave;
	fpu__init_cpu();
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		alignas(16) static u8 scratch[512];
		memset(scratch, 0, sizeof(scratch));
		asm volatile("fxsave %0" : "=m"(scratch));
		u32 mask = *reinterpret_cast<u32 *>(scratch + 28);
		mxcsr_feature_mask &= mask ? mask : 0xffbf;
	} else {
		mxcsr_feature_mask = 0;
	}
	fpu_init_xstate();
	fpu_kernel_size = kernel_cfg.largest_size;
	struct fpstate *init = initial_fpstate();
	init->size = kernel_cfg.standard_size;
	init->user_size = user_cfg.standard_size;
	init->components = kernel_cfg.standard_components;
	init->user_components = user_cfg.standard_components;
	fpstate_init_user(init);
	fpstate_reset(fpu);
}

void fpstate_reset(struct fpu *fpu)
{
	fpu->active_state = &fpu->own_state;
	fpu->own_state.size = kernel_cfg.standard_size;
	fpu->own_state.user_size = user_cfg.standard_size;
	fpu->own_state.components = kernel_cfg.standard_components;
	fpu->own_state.user_components = user_cfg.standard_components;
	fpu->own_state.disabled_components = 0;
	fpu->permission = {kernel_cfg.standard_components, kernel_cfg.standard_size, user_cfg.standard_size};
	fpu->guest_permission = fpu->permission;
}

void save_fpregs_to_fpstate(struct fpu *fpu)
{
	struct fpstate *s = fpu->active_state;
	const u64 mask = s->components;
	const u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	switch (save_kind) {
	case save_insn::xsaveopt:
		asm volatile("xsaveopt %0" : "+m"(*reinterpret_cast<u8(*)[4096]>(s->regs)) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::xsave:
		asm volatile("xsave %0" : "+m"(*reinterpret_cast<u8(*)[4096]>(s->regs)) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::fxsave:
		asm volatile("fxsave %0" : "=m"(*reinterpret_cast<u8(*)[512]>(s->regs)));
		break;
	case save_insn::fnsave:
		// FNSAVE reinitialises the unit: load the state back.
		fnsave_frstor(s->regs);
		break;
	}
	if (save_kind == save_insn::xsave || save_kind == save_insn::xsaveopt) {
		const u64 xfeatures = *reinterpret_cast<u64 *>(s->regs + 512);
		if (xfeatures & 0xc0)
			fpu->avx512_stamp = jiffies;
	}
}

void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE) && kernel_cfg.all_components > 3) {
		mask &= kernel_cfg.all_components;
		asm volatile("xrstor %0"
			     :
			     : "m"(*reinterpret_cast<u8(*)[4096]>(fpstate->regs)), "a"(static_cast<u32>(mask)),
			       "d"(static_cast<u32>(mask >> 32))
			     : "memory");
	} else if (boot_cpu_has(X86_FEATURE_FXSR)) {
		asm volatile("fxrstor %0" : : "m"(*reinterpret_cast<u8(*)[512]>(fpstate->regs)));
	} else {
		asm volatile("frstor %0" : : "m"(*reinterpret_cast<u8(*)[112]>(fpstate->regs)));
	}
}

void fpregs_mark_activate()
{
	struct fpu *fpu = x86_task_fpu(get_current());
	const unsigned cpu = smp_processor_id();
	fpregs_owner[cpu] = fpu;
	fpu->last_cpu_held = static_cast<int>(cpu);
	clear_thread_flag(TH_NEED_FPU_LOAD);
}

void switch_fpu_return()
{
	struct task_struct *t = get_current();
	if (task_lacks_user_fpu(t)) {
		WARN_ON_ONCE(1);
		return;
	}
	struct fpu *fpu = x86_task_fpu(t);
	if (!fpregs_state_valid(fpu, smp_processor_id()))
		restore_fpregs_from_fpstate(fpu->active_state, 0xcff);
	fpregs_mark_activate();
}

void fpregs_lock_and_load()
{
	WARN_ON_ONCE(!irq_fpu_usable());
	fpregs_lock();
	if (test_thread_flag(TH_NEED_FPU_LOAD))
		switch_fpu_return();
}

void fpu_sync_fpstate(struct fpu *fpu)
{
	fpregs_lock();
	if (!test_thread_flag(TH_NEED_FPU_LOAD))
		save_fpregs_to_fpstate(fpu);
	fpregs_unlock();
}

void fpu_reset_from_exception_fixup() { restore_fpregs_from_fpstate(initial_fpstate(), 0xcff); }

bool irq_fpu_usable()
{
	if (in_nmi()) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (kernel_fpu_active[smp_processor_id()])
		return false;
	if (!in_hardirq())
		return true;
	return !in_serving_softirq() && !softirq_count_nonzero();
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	const unsigned cpu = smp_processor_id();
	if (in_nmi())
		WARN_ON_ONCE(1);
	WARN_ON_ONCE(kernel_fpu_active[cpu]);
	kernel_fpu_active[cpu] = true;
	struct task_struct *t = get_current();
	if (!task_lacks_user_fpu(t) && !test_thread_flag(TH_NEED_FPU_LOAD)) {
		set_thread_flag(TH_NEED_FPU_LOAD);
		save_fpregs_to_fpstate(x86_task_fpu(t));
	}
	fpregs_owner[cpu] = nullptr;
	if ((kfpu_mask & KFPU_MXCSR) && boot_cpu_has(X86_FEATURE_SSE)) {
		const u32 mxcsr = MXCSR_DEFAULT;
		asm volatile("ldmxcsr %0" : : "m"(mxcsr));
	}
	if (kfpu_mask & KFPU_387)
		asm volatile("fninit");
}

void kernel_fpu_end()
{
	WARN_ON_ONCE(!kernel_fpu_active[smp_processor_id()]);
	kernel_fpu_active[smp_processor_id()] = false;
}

int fpu_clone(struct task_struct *dst, unsigned long, bool minimal, unsigned long)
{
	struct fpu *dst_fpu = x86_task_fpu(dst);
	dst_fpu->last_cpu_held = -1;
	fpstate_reset(dst_fpu);
	set_tsk_thread_flag(dst, TH_NEED_FPU_LOAD);
	if (minimal) {
		memcpy(dst_fpu->own_state.regs, initial_fpstate()->regs,
		       boot_cpu_has(X86_FEATURE_XSAVE) ? 576 : kernel_cfg.standard_size);
		return 0;
	}
	fpregs_lock();
	struct fpu *src = x86_task_fpu(get_current());
	if (test_thread_flag(TH_NEED_FPU_LOAD))
		restore_fpregs_from_fpstate(src->active_state, 0xcff);
	save_fpregs_to_fpstate(dst_fpu);
	fpregs_unlock();
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		*reinterpret_cast<u64 *>(dst_fpu->own_state.regs + 512) &= ~(1ULL << 10);
	return 0;
}

void fpu_flush_thread()
{
	struct fpu *fpu = x86_task_fpu(get_current());
	fpstate_reset(fpu);
	fpregs_lock();
	fpu->last_cpu_held = -1;
	memcpy(fpu->own_state.regs, initial_fpstate()->regs,
	       boot_cpu_has(X86_FEATURE_XSAVE) ? 576 : kernel_cfg.standard_size);
	set_thread_flag(TH_NEED_FPU_LOAD);
	fpregs_unlock();
}

void fpu__drop(struct fpu *fpu)
{
	if (fpu == x86_task_fpu(get_current())) {
		asm volatile("fwait");
		fpregs_owner[smp_processor_id()] = nullptr;
	}
}

int fpu__exception_code(struct fpu *fpu, int trap_nr)
{
	unsigned long err;
	const u8 *regs = fpu->active_state->regs;
	if (trap_nr == 16) {
		u16 cwd, swd;
		if (boot_cpu_has(X86_FEATURE_FXSR)) {
			cwd = *reinterpret_cast<const u16 *>(regs);
			swd = *reinterpret_cast<const u16 *>(regs + 2);
		} else {
			cwd = static_cast<u16>(*reinterpret_cast<const u32 *>(regs));
			swd = static_cast<u16>(*reinterpret_cast<const u32 *>(regs + 4));
		}
		err = swd & ~cwd;
	} else {
		if (!boot_cpu_has(X86_FEATURE_SSE))
			return 0;
		const u32 mxcsr = *reinterpret_cast<const u32 *>(regs + 24);
		err = ~(mxcsr >> 7) & mxcsr;
	}
	if (err & 0x001)
		return 7; // FPE_FLTINV
	if (err & 0x004)
		return 3; // FPE_FLTDIV
	if (err & 0x008)
		return 4; // FPE_FLTOVF
	if (err & 0x012)
		return 5; // FPE_FLTUND
	if (err & 0x020)
		return 6; // FPE_FLTRES
	return 0;
}

struct fpu *fpregs_owner_of(unsigned int cpu) { return fpregs_owner[cpu]; }

// The Pentium FDIV erratum: 4195835 - (4195835 / 3145727) * 3145727 is 0
// on a correct divider.
void fpu__init_check_bugs()
{
	static const u64 x = 0x4150017ec0000000ULL; // 4195835.0
	static const u64 y = 0x4147ffff80000000ULL; // 3145727.0
	s32 fdiv_bug = 0;

	kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR);
	asm volatile("fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fsubrl %1\n\t"
		     "fistpl %0\n\t"
		     "fwait"
		     : "=m"(fdiv_bug)
		     : "m"(x), "m"(y));
	kernel_fpu_end();
	if (fdiv_bug) {
		set_cpu_bug(&boot_cpu_data, X86_BUG_FDIV);
		pr_warn("Hmm, FPU with FDIV bug\n");
	}
}

// Extended-state permission queries of arch_prctl: the answer goes to the
// user pointer as a 64-bit value.
int fpu_xstate_prctl(int option, unsigned long arg2)
{
	void *uptr = reinterpret_cast<void *>(arg2);
	struct fpu *leader = x86_task_fpu(task_group_leader(get_current()));
	u64 value;

	switch (option) {
	case 0x1021: // supported components
		value = user_cfg.all_components | (boot_cpu_has(X86_FEATURE_FXSR) ? 3 : 1);
		break;
	case 0x1022: // the group's permitted components
		value = leader->permission.components & XFEATURE_MASK_USER_SUPPORTED;
		break;
	case 0x1024: // the group's permitted guest components
		value = leader->guest_permission.components & XFEATURE_MASK_USER_SUPPORTED;
		break;
	case 0x1023:
	case 0x1025:
		return -95; // no dynamically enabled components
	default:
		return -22;
	}
	return __put_user_8(uptr, value) ? -14 : 0;
}
