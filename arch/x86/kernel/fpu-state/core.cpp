// FPU and extended register state: the save format of this processor, the
// lazy restore on the way to user mode and kernel use of the registers.
#include <kavro/bug.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/processor.h>
#include <x86/msr.h>
#include <x86/thread.h>
#include <x86/xstate.h>

namespace {
constexpr unsigned long CR0_MP = 1UL << 1, CR0_EM = 1UL << 2, CR0_TS = 1UL << 3, CR0_NE = 1UL << 5;
constexpr unsigned long CR4_OSFXSR = 1UL << 9, CR4_OSXMMEXCPT = 1UL << 10, CR4_OSXSAVE = 1UL << 18;
constexpr unsigned INIT_FPSTATE_AREA = 4096;
constexpr u32 MXCSR_DEFAULT = 0x1f80;
constexpr u32 MSR_IA32_XSS = 0xda0;
constexpr unsigned int X86_FEATURE_OSXSAVE = X86_FEATURE(4, 27);
constexpr unsigned int X86_FEATURE_XCOMPACTED = X86_FEATURE(7, 10);
constexpr unsigned int X86_FEATURE_USER_SHSTK_CAP = X86_FEATURE(16, 7);

const char *const xfeature_names[] = {
	"x87 floating point registers", "SSE registers", "AVX registers", "MPX bounds registers", "MPX CSR",
	"AVX-512 opmask", "AVX-512 Hi256", "AVX-512 ZMM_Hi256", "Processor Trace (unused)",
	"Protection Keys User registers", "PASID state", "Control-flow User registers",
	"Control-flow Kernel registers (unused)", "unknown xstate feature", "unknown xstate feature",
	"unknown xstate feature", "unknown xstate feature", "AMX Tile config", "AMX Tile data",
	"unknown xstate feature",
};

// The sizes the kernel knows for each component (0: unknown, ~0: variable).
constexpr u32 xstate_fixed_size[XFEATURE_MAX] = {
	0, 0, 256, 64, 64, 64, 512, 1024, 0, 8, 8, 16, 0, 0, 0, 0, 0, 64, ~0u,
};

enum class save_insn { fnsave, fxsave, xsave, xsaveopt, xsavec, xsaves };
save_insn save_kind = save_insn::fnsave;

struct fpu_config {
	u32 largest_size, standard_size;
	u64 all_components, standard_components, legacy_components, independent_components;
};
fpu_config kernel_cfg, user_cfg;

struct xstate_table xtab;
bool compacted_format;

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

inline u64 &xstate_bv_of(u8 *regs) { return *reinterpret_cast<u64 *>(regs + XSAVE_LEGACY_SIZE); }
inline u64 &xcomp_bv_of(u8 *regs) { return *reinterpret_cast<u64 *>(regs + XSAVE_LEGACY_SIZE + 8); }

bool uses_xsave() { return save_kind != save_insn::fnsave && save_kind != save_insn::fxsave; }

void cpuid_count(u32 leaf, u32 sub, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = leaf;
	*ecx = sub;
	native_cpuid(eax, ebx, ecx, edx);
}

u64 independent_xss_mask()
{
	u64 m = kernel_cfg.independent_components;
	if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
		m &= ~XFEATURE_MASK_INDEPENDENT;
	return m;
}
u64 supervisor_xss_mask() { return kernel_cfg.all_components & XFEATURE_MASK_SUPERVISOR_SUPPORTED; }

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

void xrstor_area(const u8 *regs, u64 mask, bool supervisor)
{
	const u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	if (supervisor)
		asm volatile("xrstors %0" : : "m"(*reinterpret_cast<const u8(*)[4096]>(regs)), "a"(lo), "d"(hi) : "memory");
	else
		asm volatile("xrstor %0" : : "m"(*reinterpret_cast<const u8(*)[4096]>(regs)), "a"(lo), "d"(hi) : "memory");
}

// Every component in its initial state: a restore from an empty header
// loads the processor's initial values, FXSAVE then fills the legacy area.
void setup_init_fpu_buf()
{
	struct fpstate *init = initial_fpstate();
	fpstate_init_user(init);
	xrstor_area(init->regs, kernel_cfg.all_components & XFEATURE_MASK_FPSTATE, boot_cpu_has(X86_FEATURE_XSAVES));
	asm volatile("fxsave %0" : "=m"(*reinterpret_cast<u8(*)[512]>(init->regs)));
}

bool cpuid_dumped;
void print_xstate_cpuid_once()
{
	if (cpuid_dumped)
		return;
	cpuid_dumped = true;
	for (u32 i = 0; i <= 28; i++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(0xd, i, &eax, &ebx, &ecx, &edx);
		pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", 0xd, i, eax, ebx, ecx, edx);
	}
}

void fpu__init_disable_system_xstate(u32 legacy_size)
{
	const u64 legacy = kernel_cfg.legacy_components;
	write_cr4(read_cr4() & ~CR4_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_OSXSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	setup_clear_cpu_cap(X86_FEATURE_XCOMPACTED);
	compacted_format = false;
	kernel_cfg = user_cfg = {legacy_size, legacy_size, legacy, legacy, legacy, 0};
	save_kind = boot_cpu_has(X86_FEATURE_FXSR) ? save_insn::fxsave : save_insn::fnsave;
	fpu_kernel_size = legacy_size;
	initial_fpstate()->disabled_components = 0;
	fpstate_reset(x86_task_fpu(get_current()));
}

// Checks each component against the size the kernel expects; false (and
// XSAVE goes) on any inconsistency.
bool validate_xstate(u64 all, u32 kernel_size)
{
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(all & (1ULL << i)))
			continue;
		const u32 want = xstate_fixed_size[i];
		if (!want) {
			print_xstate_cpuid_once();
			pr_warn("XSAVE consistency problem: No structure for xstate: %d\n", static_cast<int>(i));
			return false;
		}
		if ((xtab.attr[i] & XSTATE_ATTR_SUPERVISOR) && !boot_cpu_has(X86_FEATURE_XSAVES)) {
			print_xstate_cpuid_once();
			pr_warn("XSAVE consistency problem: Got supervisor feature %d, but XSAVES not advertised\n",
				static_cast<int>(i));
			return false;
		}
		if (want != ~0u && want != xtab.size[i]) {
			print_xstate_cpuid_once();
			WARN_ONCE(1, "[%s]: struct is %zu bytes, cpu state %d bytes\n", xfeature_names[i],
				  static_cast<size_t>(want), static_cast<int>(xtab.size[i]));
		}
	}
	const u32 calculated = xstate_table_size(&xtab, all, compacted_format);
	if (calculated != kernel_size) {
		print_xstate_cpuid_once();
		pr_warn("XSAVE consistency problem: size %u != kernel_size %u\n", calculated, kernel_size);
		return false;
	}
	return true;
}

void fpu__init_system_xstate(u32 legacy_size)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x86/fpu: x87 FPU will use %s\n", boot_cpu_has(X86_FEATURE_FXSR) ? "FXSAVE" : "FSAVE");
		return;
	}
	if (boot_cpu_data.cpuid_level < 0xd)
		return;
	u32 eax, ebx, ecx, edx;
	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	u64 all = eax | (static_cast<u64>(edx) << 32);
	cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx);
	all |= ecx | (static_cast<u64>(edx) << 32);
	if ((all & 3) != 3) {
		pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n",
		       static_cast<unsigned long long>(all));
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	const u64 independent = all & XFEATURE_MASK_INDEPENDENT;
	// Components whose enabling capability is absent, and those without
	// one, are dropped.
	static const unsigned int caps[XFEATURE_MAX] = {
		0,
		X86_FEATURE_SSE,
		X86_FEATURE_AVX,
		X86_FEATURE_MPX,
		X86_FEATURE_MPX,
		X86_FEATURE_AVX512F,
		X86_FEATURE_AVX512F,
		X86_FEATURE_AVX512F,
		X86_FEATURE_INTEL_PT,
		X86_FEATURE_OSPKE,
		X86_FEATURE_ENQCMD,
		X86_FEATURE_USER_SHSTK_CAP,
		~0u, ~0u, ~0u, ~0u, ~0u,
		X86_FEATURE_AMX_TILE,
		X86_FEATURE_AMX_TILE,
	};
	for (unsigned int i = 1; i < XFEATURE_MAX; i++)
		if (caps[i] == ~0u || !boot_cpu_has(caps[i]))
			all &= ~(1ULL << i);
	if (!boot_cpu_has(X86_FEATURE_XFD))
		all &= ~(1ULL << 18);
	all &= boot_cpu_has(X86_FEATURE_XSAVES) ? (XFEATURE_MASK_USER_SUPPORTED | XFEATURE_MASK_SUPERVISOR_SUPPORTED)
						: XFEATURE_MASK_USER_SUPPORTED;
	const u64 enumerated = all;
	kernel_cfg.all_components = kernel_cfg.standard_components = all;
	kernel_cfg.independent_components = independent;
	user_cfg.all_components = user_cfg.standard_components = all & XFEATURE_MASK_USER_SUPPORTED;
	initial_fpstate()->disabled_components = 0;

	compacted_format = boot_cpu_has(X86_FEATURE_XSAVEC) || boot_cpu_has(X86_FEATURE_XSAVES);
	if (compacted_format) {
		WARN_ON_ONCE(alternatives_patched);
		setup_force_cpu_cap(X86_FEATURE_XCOMPACTED);
	}
	fpu__init_cpu_xstate();

	const unsigned int misordered = xstate_table_fill(&xtab, all, cpuid_count);
	if (misordered)
		WARN_ONCE(1, "x86/fpu: misordered xstate at %d\n", static_cast<int>(misordered));

	cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
	const u32 user_size = ebx;
	u32 kernel_size = user_size;
	if (compacted_format) {
		if (boot_cpu_has(X86_FEATURE_XSAVES))
			wrmsrl(MSR_IA32_XSS, supervisor_xss_mask());
		cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx);
		kernel_size = ebx;
		if (boot_cpu_has(X86_FEATURE_XSAVES))
			wrmsrl(MSR_IA32_XSS, supervisor_xss_mask() | independent_xss_mask());
	}
	if (!validate_xstate(all, kernel_size)) {
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	const u32 kernel_standard = xstate_table_size(&xtab, kernel_cfg.standard_components, compacted_format);
	kernel_cfg.largest_size = kernel_size;
	kernel_cfg.standard_size = kernel_standard;
	user_cfg.largest_size = user_size;
	user_cfg.standard_size = xstate_table_size(&xtab, user_cfg.standard_components, false);
	fpu_kernel_size = kernel_size;
	fpstate_reset(x86_task_fpu(get_current()));
	struct fpstate *init = initial_fpstate();
	init->size = kernel_cfg.standard_size;
	init->components = kernel_cfg.standard_components;
	if (kernel_standard > INIT_FPSTATE_AREA) {
		pr_warn("x86/fpu: init_fpstate buffer too small (%zu < %d), disabling XSAVE\n",
			static_cast<size_t>(INIT_FPSTATE_AREA), static_cast<int>(kernel_standard));
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	for (unsigned int i = 0; i < XFEATURE_MAX; i++)
		if ((all & (1ULL << i)) && i != 8 && (i < 12 || i > 16))
			pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", 1ULL << i, xfeature_names[i]);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		save_kind = save_insn::xsaves;
	else if (boot_cpu_has(X86_FEATURE_XSAVEC))
		save_kind = save_insn::xsavec;
	else if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
		save_kind = save_insn::xsaveopt;
	else
		save_kind = save_insn::xsave;
	setup_init_fpu_buf();
	if (all != enumerated) {
		pr_err("x86/fpu: xfeatures modified from 0x%016llx to 0x%016llx during init, disabling XSAVE\n",
		       static_cast<unsigned long long>(enumerated), static_cast<unsigned long long>(all));
		fpu__init_disable_system_xstate(legacy_size);
		return;
	}
	// CPUID now reports OSXSAVE: the capability words say so too.
	WARN_ON_ONCE(alternatives_patched);
	setup_force_cpu_cap(X86_FEATURE_OSXSAVE);
	for (unsigned int i = 2; i < XFEATURE_MAX; i++)
		if (all & (1ULL << i))
			pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
				static_cast<int>(xstate_table_offset(&xtab, all, i, compacted_format)), i,
				static_cast<int>(xtab.size[i]));
	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
		static_cast<unsigned long long>(all), static_cast<int>(kernel_cfg.largest_size),
		compacted_format ? "compacted" : "standard");
}
} // namespace

u32 mxcsr_feature_mask = 0xffffffffu;
unsigned int fpu_kernel_size = 112;

void fpu__init_cpu_generic()
{
	unsigned long cr4 = read_cr4();
	if (boot_cpu_has(X86_FEATURE_FXSR))
		cr4 |= CR4_OSFXSR;
	if (boot_cpu_has(X86_FEATURE_SSE))
		cr4 |= CR4_OSXMMEXCPT;
	write_cr4(cr4);
	write_cr0((read_cr0() & ~(CR0_TS | CR0_EM)) | CR0_MP | CR0_NE);
	asm volatile("fninit");
}

void fpu__init_cpu_xstate()
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !kernel_cfg.all_components)
		return;
	write_cr4(read_cr4() | CR4_OSXSAVE);
	xsetbv(0, user_cfg.all_components);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		wrmsrl(MSR_IA32_XSS, supervisor_xss_mask() | independent_xss_mask());
}

void fpu__init_cpu()
{
	fpu__init_cpu_generic();
	fpu__init_cpu_xstate();
}

void fpu__resume_cpu()
{
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		xsetbv(0, user_cfg.all_components);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		wrmsrl(MSR_IA32_XSS, supervisor_xss_mask() | independent_xss_mask());
}

void fpstate_init_user(struct fpstate *fpstate)
{
	memset(fpstate->regs, 0, fpu_kernel_size);
	if (compacted_format)
		xcomp_bv_of(fpstate->regs) = fpstate->components | XCOMP_BV_COMPACTED;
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
	const u64 legacy_mask = boot_cpu_has(X86_FEATURE_FXSR) ? 3ULL : 1ULL;
	kernel_cfg = user_cfg = {legacy, legacy, legacy_mask, legacy_mask, legacy_mask, 0};
	save_kind = boot_cpu_has(X86_FEATURE_FXSR) ? save_insn::fxsave : save_insn::fnsave;
	fpu_kernel_size = legacy;
	fpu__init_cpu();
	struct fpstate *init = initial_fpstate();
	init->size = init->user_size = legacy;
	init->components = init->user_components = legacy_mask;
	fpstate_init_user(init);
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		alignas(16) static u8 scratch[512];
		memset(scratch, 0, sizeof(scratch));
		asm volatile("fxsave %0" : "=m"(scratch));
		u32 mask = *reinterpret_cast<u32 *>(scratch + 28);
		mxcsr_feature_mask &= mask ? mask : 0xffbf;
	} else {
		mxcsr_feature_mask = 0;
	}
	fpstate_reset(fpu);
	fpu__init_system_xstate(legacy);
	init->size = kernel_cfg.standard_size;
	init->user_size = user_cfg.standard_size;
	init->components = kernel_cfg.standard_components;
	init->user_components = user_cfg.standard_components;
	fpstate_reset(fpu);
	if (uses_xsave())
		update_regset_xstate_info(user_cfg.standard_size, user_cfg.standard_components);
}

void fpstate_reset(struct fpu *fpu)
{
	fpu->active_state = &fpu->own_state;
	fpu->own_state.size = kernel_cfg.standard_size;
	fpu->own_state.user_size = user_cfg.standard_size;
	fpu->own_state.components = kernel_cfg.standard_components;
	fpu->own_state.user_components = user_cfg.standard_components;
	fpu->own_state.disabled_components = initial_fpstate()->disabled_components;
	fpu->permission = {kernel_cfg.standard_components, kernel_cfg.standard_size, user_cfg.standard_size};
	fpu->guest_permission = fpu->permission;
}

void save_fpregs_to_fpstate(struct fpu *fpu)
{
	struct fpstate *s = fpu->active_state;
	const u64 mask = s->components;
	const u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	auto *area = reinterpret_cast<u8(*)[4096]>(s->regs);
	switch (save_kind) {
	case save_insn::xsaves:
		asm volatile("xsaves %0" : "+m"(*area) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::xsavec:
		asm volatile("xsavec %0" : "+m"(*area) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::xsaveopt:
		asm volatile("xsaveopt %0" : "+m"(*area) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::xsave:
		asm volatile("xsave %0" : "+m"(*area) : "a"(lo), "d"(hi) : "memory");
		break;
	case save_insn::fxsave:
		asm volatile("fxsave %0" : "=m"(*reinterpret_cast<u8(*)[512]>(s->regs)));
		break;
	case save_insn::fnsave:
		// FNSAVE reinitialises the unit: load the state back.
		fnsave_frstor(s->regs);
		break;
	}
	if (uses_xsave() && (xstate_bv_of(s->regs) & 0xc0))
		fpu->avx512_stamp = jiffies;
}

void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask)
{
	// Stale x87 pointers survive FXRSTOR on some processors: clear them
	// with a harmless load first.
	if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK)) {
		static const u32 zero = 0;
		asm volatile("fnclex; emms; fildl %0; fstp %%st(0)" : : "m"(zero));
	}
	if (uses_xsave())
		xrstor_area(fpstate->regs, mask & kernel_cfg.all_components, boot_cpu_has(X86_FEATURE_XSAVES));
	else if (boot_cpu_has(X86_FEATURE_FXSR))
		asm volatile("fxrstor %0" : : "m"(*reinterpret_cast<u8(*)[512]>(fpstate->regs)));
	else
		asm volatile("frstor %0" : : "m"(*reinterpret_cast<u8(*)[112]>(fpstate->regs)));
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

// Components of a save buffer.

bool xstate_is_compacted() { return compacted_format; }
u64 xstate_kernel_components() { return kernel_cfg.all_components; }
u32 xstate_user_size() { return user_cfg.standard_size; }

u32 xfeature_get_offset(u64 xcomp_bv, unsigned int nr)
{
	return xstate_table_offset(&xtab, xcomp_bv, nr, compacted_format);
}

u32 xstate_calculate_size(u64 mask, bool compacted) { return xstate_table_size(&xtab, mask, compacted); }

int xfeature_size(int nr)
{
	WARN_ON_ONCE(nr < 2 || nr >= static_cast<int>(XFEATURE_MAX));
	u32 eax, ebx, ecx, edx;
	cpuid_count(0xd, static_cast<u32>(nr), &eax, &ebx, &ecx, &edx);
	return static_cast<int>(eax);
}

int cpu_has_xfeatures(u64 mask, const char **feature_name)
{
	const u64 missing = mask & ~kernel_cfg.all_components;
	if (!missing)
		return 1;
	if (feature_name) {
		unsigned int idx = 63 - static_cast<unsigned>(__builtin_clzll(missing));
		if (idx > XFEATURE_MAX)
			idx = XFEATURE_MAX;
		*feature_name = xfeature_names[idx];
	}
	return 0;
}

void *get_xsave_addr(void *xsave, int nr)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return nullptr;
	if (nr < 0 || nr >= static_cast<int>(XFEATURE_MAX) || !(kernel_cfg.all_components & (1ULL << nr))) {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	u8 *regs = static_cast<u8 *>(xsave);
	// In its initial state the component has no place in the buffer.
	if (!(xstate_bv_of(regs) & (1ULL << nr)))
		return nullptr;
	const u64 xcomp_bv = xcomp_bv_of(regs);
	if (compacted_format && !(xcomp_bv & (1ULL << nr))) {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	return regs + xfeature_get_offset(xcomp_bv, static_cast<unsigned>(nr));
}

void *get_xsave_addr_user(void *xsave, int nr)
{
	if (nr < 0 || nr >= static_cast<int>(XFEATURE_MAX) || !(kernel_cfg.all_components & (1ULL << nr))) {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	return static_cast<u8 *>(xsave) + xtab.offset[nr];
}

void fpstate_clear_xstate_component(struct fpstate *fpstate, unsigned int nr)
{
	void *addr = get_xsave_addr(fpstate->regs, static_cast<int>(nr));
	if (addr)
		memset(addr, 0, xtab.size[nr]);
}

namespace {
// Independent components only, and only those the processor saves here.
bool xsaves_mask_ok(u64 mask)
{
	u64 allowed = kernel_cfg.independent_components;
	if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
		allowed &= ~XFEATURE_MASK_INDEPENDENT;
	if (!mask || (mask & ~allowed)) {
		WARN_ON_ONCE(1);
		return false;
	}
	return true;
}
} // namespace

void xsaves(void *xstate, u64 mask)
{
	if (!xsaves_mask_ok(mask))
		return;
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	int err = -EIO;
	asm volatile("1:\txsaves %[buf]\n\txorl %[e], %[e]\n2:\n" _ASM_EXTABLE_MSR_SAFE(1b, 2b)
		     : [buf] "+m"(*static_cast<u8(*)[4096]>(xstate)), [e] "+r"(err), "+a"(lo), "+d"(hi)
		     :
		     : "memory");
	WARN_ON_ONCE(err);
}

void xrstors(void *xstate, u64 mask)
{
	if (!xsaves_mask_ok(mask))
		return;
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	int err = -EIO;
	asm volatile("1:\txrstors %[buf]\n\txorl %[e], %[e]\n2:\n" _ASM_EXTABLE_MSR_SAFE(1b, 2b)
		     : [e] "+r"(err), "+a"(lo), "+d"(hi)
		     : [buf] "m"(*static_cast<const u8(*)[4096]>(xstate))
		     : "memory");
	WARN_ON_ONCE(err);
}

// A bad signal frame: the user registers go back to their initial state,
// supervisor components keep the task's values.
void fpu__clear_user_states(struct fpu *fpu)
{
	fpregs_lock();
	const u64 supervisor = kernel_cfg.all_components & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
	if (supervisor && test_thread_flag(TH_NEED_FPU_LOAD))
		xrstor_area(fpu->active_state->regs, supervisor, boot_cpu_has(X86_FEATURE_XSAVES));
	if (uses_xsave())
		xrstor_area(initial_fpstate()->regs, XFEATURE_MASK_USER_RESTORE, boot_cpu_has(X86_FEATURE_XSAVES));
	else
		restore_fpregs_from_fpstate(initial_fpstate(), XFEATURE_MASK_USER_RESTORE);
	fpregs_mark_activate();
	fpregs_unlock();
}

void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size)
{
	*offset = __builtin_offsetof(struct arch_thread, fpu) + __builtin_offsetof(struct fpu, own_state) +
		  __builtin_offsetof(struct fpstate, regs);
	*size = kernel_cfg.standard_size;
}

// The states a virtualisation host keeps for its guests.

bool fpu_alloc_guest_fpstate(struct fpu_guest *gfpu)
{
	const size_t size = kernel_cfg.standard_size + 64 + sizeof(struct fpstate);
	auto *fps = static_cast<struct fpstate *>(vzalloc(size));
	if (!fps)
		return false;
	fps->size = kernel_cfg.standard_size;
	fps->user_size = user_cfg.standard_size;
	fps->components = kernel_cfg.standard_components;
	fps->user_components = user_cfg.standard_components;
	fps->disabled_components = 0;
	fpstate_init_user(fps);
	fps->is_vmalloc = 1;
	fps->is_guest = 1;
	gfpu->state = fps;
	gfpu->components = kernel_cfg.standard_components;
	gfpu->permission = kernel_cfg.standard_components;
	gfpu->uabi_size = 4096;
	if (user_cfg.standard_size > gfpu->uabi_size) {
		WARN_ON_ONCE(1);
		gfpu->uabi_size = user_cfg.standard_size;
	}
	return true;
}

void fpu_free_guest_fpstate(struct fpu_guest *gfpu)
{
	struct fpstate *fps = gfpu->state;
	if (!fps)
		return;
	if (!fps->is_vmalloc || !fps->is_guest || fps->in_use) {
		WARN_ON_ONCE(1);
		return;
	}
	gfpu->state = nullptr;
	vfree(fps);
}

int fpu_swap_kvm_fpstate(struct fpu_guest *guest, bool enter)
{
	struct fpstate *guest_fps = guest->state;
	struct fpu *fpu = x86_task_fpu(get_current());
	fpregs_lock();
	if (!fpu->active_state->is_confidential && !test_thread_flag(TH_NEED_FPU_LOAD))
		save_fpregs_to_fpstate(fpu);
	if (enter) {
		fpu->saved_task_state = fpu->active_state;
		fpu->active_state = guest_fps;
		guest_fps->in_use = 1;
	} else {
		guest_fps->in_use = 0;
		fpu->active_state = fpu->saved_task_state;
		fpu->saved_task_state = nullptr;
	}
	if (!fpu->active_state->is_confidential)
		restore_fpregs_from_fpstate(fpu->active_state, XFEATURE_MASK_FPSTATE);
	fpregs_mark_activate();
	fpregs_unlock();
	return 0;
}

// The standard (user) format of a guest's registers; buf holds size bytes.
void fpu_copy_guest_fpstate_to_uabi(struct fpu_guest *gfpu, void *buf, unsigned int size, u32 pkru)
{
	u8 *out = static_cast<u8 *>(buf);
	u8 *regs = gfpu->state->regs;
	memset(out, 0, size);
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		memcpy(out, regs, XSAVE_LEGACY_SIZE);
		xstate_bv_of(out) = 3;
		return;
	}
	memcpy(out, regs, XSAVE_LEGACY_SIZE);
	const u64 user = user_cfg.all_components;
	u64 present = xstate_bv_of(regs) & user;
	const u64 xcomp_bv = compacted_format ? xcomp_bv_of(regs) : ~0ULL;
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		const u64 b = 1ULL << i;
		if (!(user & b) || xtab.offset[i] + xtab.size[i] > size)
			present &= ~b;
	}
	xstate_table_copy(&xtab, out, false, regs, compacted_format, present & ~(1ULL << 9), xcomp_bv);
	if ((user & (1ULL << 9)) && xtab.offset[9] + 4 <= size) {
		*reinterpret_cast<u32 *>(out + xtab.offset[9]) = pkru;
		present |= 1ULL << 9;
	}
	xstate_bv_of(out) = present | (xstate_bv_of(regs) & 3);
}

int fpu_copy_uabi_to_guest_fpstate(struct fpu_guest *gfpu, const void *buf, u64 xcr0, u32 *vpkru)
{
	const u8 *in = static_cast<const u8 *>(buf);
	struct fpstate *kstate = gfpu->state;
	const u64 xstate_bv = *reinterpret_cast<const u64 *>(in + XSAVE_LEGACY_SIZE);
	const u32 mxcsr = *reinterpret_cast<const u32 *>(in + 24);
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		if ((xstate_bv & ~3ULL) || (mxcsr & ~mxcsr_feature_mask))
			return -EINVAL;
		memcpy(kstate->regs, in, XSAVE_LEGACY_SIZE);
		return 0;
	}
	if (xstate_bv & ~xcr0)
		return -EINVAL;
	if (xstate_bv & kstate->disabled_components) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	if (xstate_bv & ~user_cfg.all_components)
		return -EINVAL;
	// The rest of the header must be empty: no compacted image from user space.
	for (unsigned int i = 8; i < XSAVE_HDR_SIZE; i++)
		if (in[XSAVE_LEGACY_SIZE + i])
			return -EINVAL;
	if ((xstate_bv & 3) && (mxcsr & ~mxcsr_feature_mask))
		return -EINVAL;
	u8 *regs = kstate->regs;
	memcpy(regs, in, XSAVE_LEGACY_SIZE);
	const u64 xcomp_bv = compacted_format ? xcomp_bv_of(regs) : ~0ULL;
	xstate_table_copy(&xtab, regs, compacted_format, in, false, xstate_bv, xcomp_bv);
	if (vpkru && (xstate_bv & (1ULL << 9)))
		*vpkru = *reinterpret_cast<const u32 *>(in + xtab.offset[9]);
	xstate_bv_of(regs) = (xstate_bv_of(regs) & XFEATURE_MASK_SUPERVISOR_ALL) | xstate_bv;
	return 0;
}

int fpu_enable_guest_xfd_features(struct fpu_guest *guest_fpu, u64 xfeatures)
{
	// No component is enabled on demand here.
	return (xfeatures & ~guest_fpu->components) ? -1 : 0;
}

u64 xstate_get_guest_group_perm()
{
	return x86_task_fpu(task_group_leader(get_current()))->guest_permission.components;
}

// The per-process architecture status: how long ago the task last used
// AVX-512 registers.
int arch_status_text(struct task_struct *task, char *buf, size_t size)
{
	if (!size)
		return 0;
	buf[0] = 0;
	if (!boot_cpu_has(X86_FEATURE_AVX512F))
		return 0;
	const unsigned long stamp = READ_ONCE(x86_task_fpu(task)->avx512_stamp);
	long long ms = -1;
	if (stamp) {
		// A stamp from the future counts as the longest time; the
		// milliseconds are capped rather than wrapped.
		long delta = static_cast<long>(jiffies - stamp);
		if (delta < 0)
			delta = 2147483647L;
		ms = static_cast<long long>(delta) * (1000 / HZ);
		if (ms > 2147483647LL)
			ms = 2147483647LL;
	}
	return snprintf(buf, size, "AVX512_elapsed_ms:\t%lld\n", ms);
}

int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	char buf[48];
	const int n = arch_status_text(task, buf, sizeof(buf));
	if (n > 0)
		seq_write(m, buf, static_cast<size_t>(n));
	return 0;
}

// What the signal-frame code needs of the save formats.
struct fpstate *fpu_initial_state() { return initial_fpstate(); }
bool fpu_uses_xsave() { return uses_xsave(); }
u32 xfeature_standard_offset(unsigned int nr) { return nr < XFEATURE_MAX ? xtab.offset[nr] : 0; }
u32 xfeature_standard_size(unsigned int nr) { return nr < XFEATURE_MAX ? xtab.size[nr] : 0; }
