// The FPU area of 32-bit signal frames: written from the task's register
// buffer on delivery, read back into it by sigreturn, with the legacy
// i387 image in front of the FXSAVE image and the software-reserved
// descriptor that says how much extended state follows.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/ptrace.h>
#include <kavro/coredump.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/cpufeature.h>
#include <x86/fpu.h>
#include <x86/thread.h>
#include <x86/xstate.h>

namespace {
constexpr u64 XFEATURE_MASK_FPSSE = 0x3;
constexpr u32 SW_RESERVED_OFFSET = 464;

bool use_fxsr() { return boot_cpu_has(X86_FEATURE_FXSR); }

u16 get16(const u8 *p, unsigned off)
{
	u16 v;
	memcpy(&v, p + off, 2);
	return v;
}
u32 get32(const u8 *p, unsigned off)
{
	u32 v;
	memcpy(&v, p + off, 4);
	return v;
}
void put16(u8 *p, unsigned off, u32 v)
{
	const u16 w = static_cast<u16>(v);
	memcpy(p + off, &w, 2);
}
void put32(u8 *p, unsigned off, u32 v) { memcpy(p + off, &v, 4); }
u64 &xstate_bv(u8 *regs) { return *reinterpret_cast<u64 *>(regs + XSAVE_LEGACY_SIZE); }
u64 xcomp_bv(const u8 *regs) { return *reinterpret_cast<const u64 *>(regs + XSAVE_LEGACY_SIZE + 8); }

// The full tag word from the abridged one: each register's class from its
// exponent and significand.
u32 twd_fxsr_to_i387(const u8 *fx)
{
	const u32 tos = (get16(fx, 2) >> 11) & 7;
	u32 twd = fx[4];
	u32 ret = 0xffff0000u;
	for (u32 i = 0; i < 8; i++, twd >>= 1) {
		u32 tag = 3; // empty
		if (twd & 1) {
			const u8 *st = fx + 32 + ((i - tos) & 7) * 16;
			const u16 exponent = get16(st, 8) & 0x7fff;
			if (exponent == 0x7fff)
				tag = 2;
			else if (exponent == 0)
				tag = (get32(st, 0) | get32(st, 4)) ? 2 : 1;
			else
				tag = (get16(st, 6) & 0x8000) ? 0 : 2;
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

// The abridged tag word: one bit per register that is not empty.
u32 twd_i387_to_fxsr(u32 twd)
{
	u32 tmp = ~twd;
	tmp = (tmp | (tmp >> 1)) & 0x5555;
	tmp = (tmp | (tmp >> 1)) & 0x3333;
	tmp = (tmp | (tmp >> 2)) & 0x0f0f;
	tmp = (tmp | (tmp >> 4)) & 0x00ff;
	return tmp;
}

unsigned long xstate_sigframe_size(const struct fpstate *fs)
{
	return fs->user_size + (fpu_uses_xsave() ? 4 : 0);
}

// The 512-byte legacy area as the user sees it: components in their
// initial state come from the initial buffer.
void legacy_area(u8 *out, const struct fpstate *fs)
{
	const u8 *regs = fs->regs, *init = fpu_initial_state()->regs;
	if (!fpu_uses_xsave()) {
		memcpy(out, regs, XSAVE_LEGACY_SIZE);
		return;
	}
	const u64 bv = *reinterpret_cast<const u64 *>(regs + XSAVE_LEGACY_SIZE);
	memcpy(out, (bv & 1) ? regs : init, 160);
	memcpy(out + 24, regs + 24, 8); // MXCSR is always saved
	memcpy(out + 160, (bv & 2) ? regs + 160 : init + 160, 256);
	memset(out + 416, 0, 96);
}
} // namespace

void convert_from_fxsr(struct i387_image *env, const u8 *fx)
{
	env->cwd = get16(fx, 0) | 0xffff0000u;
	env->swd = get16(fx, 2) | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fx);
	env->fip = get32(fx, 8);
	env->fcs = get16(fx, 12) | static_cast<u32>(get16(fx, 6)) << 16;
	env->foo = get32(fx, 16);
	env->fos = get32(fx, 20);
	for (int i = 0; i < 8; i++)
		memcpy(env->st_space + i * 10, fx + 32 + i * 16, 10);
}

void convert_to_fxsr(u8 *fx, const struct i387_image *env)
{
	put16(fx, 0, env->cwd);
	put16(fx, 2, env->swd);
	fx[4] = static_cast<u8>(twd_i387_to_fxsr(env->twd));
	put16(fx, 6, env->fcs >> 16);
	put32(fx, 8, env->fip);
	put32(fx, 12, env->fcs & 0xffff);
	put32(fx, 16, env->foo);
	put32(fx, 20, env->fos);
	for (int i = 0; i < 8; i++)
		memcpy(fx + 32 + i * 16, env->st_space + i * 10, 10);
}

int copy_uabi_to_xstate(struct fpstate *fpstate, const void *kbuf, const void __user *ubuf, u32 *pkru)
{
	const u8 *kb = static_cast<const u8 *>(kbuf);
	const u8 __user *ub = static_cast<const u8 __user *>(ubuf);
	auto read = [&](void *to, unsigned off, unsigned n) -> bool {
		if (kb) {
			memcpy(to, kb + off, n);
			return true;
		}
		return !copy_from_user(to, ub + off, n);
	};
	u64 hdr[8];
	if (!read(hdr, XSAVE_LEGACY_SIZE, sizeof(hdr)))
		return -EFAULT;
	const u64 bv = hdr[0];
	if ((bv & ~fpstate->user_components) || hdr[1])
		return -EINVAL;
	for (int i = 2; i < 8; i++)
		if (hdr[i])
			return -EINVAL;
	u8 *regs = fpstate->regs;
	if (bv & 7) {
		u32 mx[2];
		if (!read(mx, 24, sizeof(mx)))
			return -EFAULT;
		if (mx[0] & ~mxcsr_feature_mask)
			return -EINVAL;
		if (!(bv & 1))
			memcpy(regs + 24, mx, sizeof(mx));
	}
	for (unsigned nr = 0; nr < XFEATURE_MAX; nr++) {
		if (!(bv & (1ULL << nr)))
			continue;
		unsigned off, len;
		u8 *dst;
		if (nr == 0) {
			off = 0, len = 160, dst = regs;
		} else if (nr == 1) {
			off = 160, len = 256, dst = regs + 160;
		} else {
			off = xfeature_standard_offset(nr), len = xfeature_standard_size(nr);
			dst = regs + xfeature_get_offset(xcomp_bv(regs), nr);
		}
		if (!read(dst, off, len))
			return -EFAULT;
	}
	if (pkru) {
		constexpr unsigned XFEATURE_PKRU = 9;
		if (bv & (1ULL << XFEATURE_PKRU))
			memcpy(pkru, regs + xfeature_get_offset(xcomp_bv(regs), XFEATURE_PKRU), 4);
		else
			*pkru = 0;
	}
	xstate_bv(regs) = (xstate_bv(regs) & XFEATURE_MASK_SUPERVISOR_ALL) | bv;
	return 0;
}

namespace {
void membuf_zero(struct memory_buffer *to, size_t n)
{
	static const u8 zeros[64] = {};
	while (n && to->left) {
		const size_t k = n < sizeof(zeros) ? n : sizeof(zeros);
		membuf_write(to, zeros, k);
		n -= k;
	}
}
} // namespace

void __copy_xstate_to_uabi_buf(struct memory_buffer to, struct fpstate *fpstate, u64 mask, u32 pkru,
			       enum xstate_copy_mode mode)
{
	const u8 *regs = fpstate->regs, *init = fpu_initial_state()->regs;
	const u64 bv = fpu_uses_xsave() ? *reinterpret_cast<const u64 *>(regs + XSAVE_LEGACY_SIZE) : XFEATURE_MASK_FPSSE;
	u64 kept;
	switch (mode) {
	case XSTATE_COPY_FP:
		kept = bv & 1;
		break;
	case XSTATE_COPY_FX:
		kept = bv & XFEATURE_MASK_FPSSE;
		break;
	default:
		kept = bv & fpstate->user_components & mask;
		break;
	}
	const u8 *fp = (kept & 1) ? regs : init;
	membuf_write(&to, fp, 24);                                     // FP environment
	membuf_write(&to, (kept & 6) ? regs + 24 : init + 24, 8);      // MXCSR and its mask
	membuf_write(&to, fp + 32, 128);                               // x87 registers
	membuf_write(&to, (kept & 2) ? regs + 160 : init + 160, 256); // XMM registers
	if (mode != XSTATE_COPY_XSAVE) {
		membuf_zero(&to, to.left);
		return;
	}
	membuf_zero(&to, 48);
	struct fpu_sw_descriptor sw = {};
	sw.first_magic = FPU_SW_DESC_MAGIC;
	sw.total_size = fpstate->user_size + 4;
	sw.component_mask = fpstate->user_components;
	sw.state_size = fpstate->user_size;
	membuf_write(&to, &sw, sizeof(sw));
	u64 header[8] = {kept};
	membuf_write(&to, header, sizeof(header));
	u32 pos = XSAVE_EXTENDED_START;
	constexpr unsigned XFEATURE_PKRU = 9;
	for (unsigned nr = 2; nr < XFEATURE_MAX && to.left; nr++) {
		if (!(kept & (1ULL << nr)))
			continue;
		const u32 off = xfeature_standard_offset(nr), size = xfeature_standard_size(nr);
		if (off < pos)
			continue;
		membuf_zero(&to, off - pos);
		if (nr == XFEATURE_PKRU) {
			const u32 pk[2] = {pkru, 0};
			membuf_write(&to, pk, size < sizeof(pk) ? size : sizeof(pk));
		} else {
			membuf_write(&to, regs + xfeature_get_offset(xcomp_bv(regs), nr), size);
		}
		pos = off + size;
	}
	membuf_zero(&to, to.left);
}

void copy_xstate_to_uabi_buf(struct memory_buffer to, struct task_struct *tsk, enum xstate_copy_mode mode)
{
	struct fpstate *fs = x86_task_fpu(tsk)->active_state;
	u32 pkru = 0;
	constexpr unsigned XFEATURE_PKRU = 9;
	if (fpu_uses_xsave() && (xstate_bv(fs->regs) & fs->user_components & (1ULL << XFEATURE_PKRU)))
		memcpy(&pkru, fs->regs + xfeature_get_offset(xcomp_bv(fs->regs), XFEATURE_PKRU), 4);
	__copy_xstate_to_uabi_buf(to, fs, fs->user_components, pkru, mode);
}

namespace {
constexpr u32 NT_X86_XSAVE_LAYOUT = 0x205;
struct xstate_layout_record {
	u32 feature, size, offset, flags;
};
u64 layout_components()
{
	return fpu_uses_xsave() ? fpu_initial_state()->user_components & ~XFEATURE_MASK_FPSSE : 0;
}
} // namespace

int elf_coredump_extra_notes_size(void)
{
	const int n = __builtin_popcountll(layout_components());
	return n ? 20 + 16 * n : 0;
}

int elf_coredump_extra_notes_write(struct dump_request *req)
{
	const u64 mask = layout_components();
	const u32 n = static_cast<u32>(__builtin_popcountll(mask));
	if (!n)
		return 0;
	const u32 header[3] = {6, 16 * n, NT_X86_XSAVE_LAYOUT};
	static const char name[8] = "KAVRO";
	if (!dump_emit(req, header, sizeof(header)) || !dump_emit(req, name, sizeof(name)))
		return 1;
	u32 written = 0;
	for (unsigned nr = 2; nr < XFEATURE_MAX; nr++) {
		if (!(mask & (1ULL << nr)))
			continue;
		const struct xstate_layout_record r = {nr, xfeature_standard_size(nr), xfeature_standard_offset(nr), 0};
		if (!dump_emit(req, &r, sizeof(r)))
			return 1;
		written++;
	}
	return written == n ? 0 : 1;
}

unsigned long fpu__alloc_mathframe(unsigned long sp, bool ia32_frame, unsigned long *buf_fx, unsigned long *size)
{
	unsigned long frame_size = xstate_sigframe_size(x86_task_fpu(get_current())->active_state);
	*buf_fx = sp = (sp - frame_size) & ~63UL;
	if (ia32_frame && use_fxsr()) {
		frame_size += FXSR_FRAME_HEADER;
		sp -= FXSR_FRAME_HEADER;
	}
	*size = frame_size;
	return sp;
}

unsigned long fpu__get_fpstate_size()
{
	unsigned long ret = xstate_user_size();
	if (fpu_uses_xsave())
		ret += 4;
	if (use_fxsr())
		ret += FXSR_FRAME_HEADER;
	return ret;
}

bool copy_fpstate_to_sigframe(void __user *buf, void __user *buf_fx, unsigned long size)
{
	struct fpu *fpu = x86_task_fpu(get_current());
	if (!access_ok(buf, size))
		return false;
	// The live registers go to the task's buffer first; the frame is
	// written from there.
	fpu_sync_fpstate(fpu);
	const struct fpstate *fs = fpu->active_state;
	u8 __user *fx = static_cast<u8 __user *>(buf_fx);
	u8 __user *hdr = static_cast<u8 __user *>(buf);

	if (!use_fxsr()) {
		// A plain FSAVE image: the status word is copied after it.
		const u16 swd = get16(fs->regs, 4);
		return !copy_to_user(fx, fs->regs, sizeof(struct i387_image)) &&
		       !copy_to_user(fx + sizeof(struct i387_image), &swd, 2);
	}

	alignas(16) u8 legacy[XSAVE_LEGACY_SIZE];
	legacy_area(legacy, fs);
	struct fpu_sw_descriptor sw = {};
	sw.first_magic = FPU_SW_DESC_MAGIC;
	sw.state_size = fs->user_size;
	sw.total_size = fs->user_size + (fpu_uses_xsave() ? 4 : 0) + FXSR_FRAME_HEADER;
	sw.component_mask = fs->user_components;
	memcpy(legacy + SW_RESERVED_OFFSET, &sw, sizeof(sw));
	if (copy_to_user(fx, legacy, sizeof(legacy)))
		return false;

	if (fpu_uses_xsave()) {
		u64 header[8] = {};
		header[0] = (xstate_bv(const_cast<u8 *>(fs->regs)) & fs->user_components) | XFEATURE_MASK_FPSSE;
		if (copy_to_user(fx + XSAVE_LEGACY_SIZE, header, sizeof(header)))
			return false;
		for (unsigned nr = 2; nr < XFEATURE_MAX; nr++) {
			if (!(fs->user_components & (1ULL << nr)))
				continue;
			u8 __user *dst = fx + xfeature_standard_offset(nr);
			const u32 len = xfeature_standard_size(nr);
			const void *src = (header[0] & (1ULL << nr)) ? get_xsave_addr(const_cast<u8 *>(fs->regs), nr)
								      : nullptr;
			if (src ? copy_to_user(dst, src, len) : clear_user(dst, len))
				return false;
		}
		const u32 magic2 = FPU_END_MARKER;
		if (copy_to_user(fx + fs->user_size, &magic2, 4))
			return false;
	}

	// The 32-bit frame's header: the i387 image, its status word and the
	// magic saying that an FXSAVE image follows.
	struct i387_image env;
	convert_from_fxsr(&env, legacy);
	const u16 tail[2] = {static_cast<u16>(env.swd), 0};
	return !copy_to_user(hdr, &env, sizeof(env)) && !copy_to_user(hdr + sizeof(env), tail, sizeof(tail));
}

bool fpu__restore_sig(void __user *buf, bool ia32_frame)
{
	struct fpu *fpu = x86_task_fpu(get_current());
	if (!buf) {
		fpu__clear_user_states(fpu);
		return true;
	}
	struct fpstate *fs = fpu->active_state;
	unsigned long size = xstate_sigframe_size(fs);
	u8 __user *fx = static_cast<u8 __user *>(buf);
	if (ia32_frame && use_fxsr()) {
		fx += FXSR_FRAME_HEADER;
		size += FXSR_FRAME_HEADER;
	}
	bool ok = access_ok(buf, size);
	struct i387_image env;
	if (ok && use_fxsr())
		ok = !copy_from_user(&env, buf, sizeof(env));

	bool fx_only = true;
	u64 user_features = XFEATURE_MASK_FPSSE;
	if (ok && fpu_uses_xsave()) {
		struct fpu_sw_descriptor sw;
		u32 magic2 = 0;
		if (!copy_from_user(&sw, fx + SW_RESERVED_OFFSET, sizeof(sw)) && sw.first_magic == FPU_SW_DESC_MAGIC &&
		    sw.state_size >= XSAVE_EXTENDED_START && sw.state_size <= fs->user_size &&
		    sw.state_size <= sw.total_size && !copy_from_user(&magic2, fx + sw.state_size, 4) &&
		    magic2 == FPU_END_MARKER) {
			fx_only = false;
			user_features = sw.component_mask;
		}
	}

	// From here the buffer, not the registers, holds the task's state:
	// the next return to user mode loads it.
	fpu_sync_fpstate(fpu);
	set_thread_flag(TH_NEED_FPU_LOAD);
	fpu->last_cpu_held = -1;

	if (ok && !use_fxsr()) {
		ok = !copy_from_user(fs->regs, fx, sizeof(struct i387_image));
	} else if (ok) {
		if (!fx_only) {
			ok = !copy_uabi_to_xstate(fs, nullptr, fx, nullptr);
		} else {
			ok = !copy_from_user(fs->regs, fx, XSAVE_LEGACY_SIZE);
			u32 mxcsr = get32(fs->regs, 24) & mxcsr_feature_mask;
			put32(fs->regs, 24, mxcsr);
			if (fpu_uses_xsave())
				xstate_bv(fs->regs) |= XFEATURE_MASK_FPSSE;
		}
		if (ok) {
			convert_to_fxsr(fs->regs, &env);
			if (fpu_uses_xsave())
				xstate_bv(fs->regs) &= (user_features & fs->user_components) | XFEATURE_MASK_SUPERVISOR_ALL;
		}
	}
	if (!ok)
		fpu__clear_user_states(fpu);
	return ok;
}
