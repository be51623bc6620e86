// Model-specific registers: reading and writing them on this processor, on
// another one or on a set of processors.
//
// The plain accessors are for registers the processor is known to have; the
// "safe" ones are for registers that may be absent: a fault becomes -EIO
// through the exception table and never an oops.
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/types.h>

struct cpumask;

// A register value, as a whole or as the halves RDMSR and WRMSR use.
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};

// One access handed to a processor: register, value in or out, the
// per-processor values of a set access, and the access's result.
struct msr_request {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs;
	int err;
};

// The register block of rdmsr_safe_regs and wrmsr_safe_regs, in this order.
enum msr_regs_index : unsigned int {
	MSR_REG_EAX,
	MSR_REG_ECX,
	MSR_REG_EDX,
	MSR_REG_EBX,
	MSR_REG_ESP, // not used
	MSR_REG_EBP,
	MSR_REG_ESI,
	MSR_REG_EDI,
	MSR_REGS_COUNT,
};

#ifdef KAVRO_HOST_TEST
// Host layer: the register files of the host's model processors. Each
// answers 0 with the value, or -EIO for a register the model lacks.
int host_msr_read(u32 msr, u64 *val);
int host_msr_write(u32 msr, u64 val);
// The register-block forms: ECX selects the register.
int host_msr_regs(u32 *regs, bool write);
// Counts write-backs of the calling processor's caches.
void host_wbinvd();
#endif

// Internal linkage: every exception-table entry must name the one copy of
// its instruction in the object that lists it.
namespace {

#ifdef KAVRO_HOST_TEST
__always_inline u64 native_read_msr(u32 msr)
{
	u64 v = 0;
	host_msr_read(msr, &v);
	return v;
}
__always_inline u64 native_read_msr_safe(u32 msr, int *err)
{
	u64 v = 0;
	*err = host_msr_read(msr, &v);
	return *err ? 0 : v;
}
__always_inline void native_write_msr(u32 msr, u32 low, u32 high)
{
	host_msr_write(msr, (static_cast<u64>(high) << 32) | low);
}
__always_inline int native_write_msr_safe(u32 msr, u32 low, u32 high)
{
	return host_msr_write(msr, (static_cast<u64>(high) << 32) | low);
}
__always_inline void native_wbinvd() { host_wbinvd(); }
#else
// The fix-up of a safe access: resume after the instruction, with EAX and
// EDX cleared for a read (EX_TYPE_DEFAULT | EX_FLAG_CLEAR_AX | EX_FLAG_CLEAR_DX).
static_assert((EX_TYPE_DEFAULT | EX_FLAG_CLEAR_AX | EX_FLAG_CLEAR_DX) == 0x3001);
#define _ASM_EXTABLE_MSR_SAFE(from, to) _ASM_EXTABLE_TYPE(from, to, 0x3001)

__always_inline u64 native_read_msr(u32 msr)
{
	u32 low, high;
	asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
	return (static_cast<u64>(high) << 32) | low;
}
__always_inline u64 native_read_msr_safe(u32 msr, int *err)
{
	u32 low, high;
	int e = -EIO;
	asm volatile("1:\trdmsr\n\txorl %[e], %[e]\n2:\n" _ASM_EXTABLE_MSR_SAFE(1b, 2b)
		     : "=a"(low), "=d"(high), [e] "+r"(e)
		     : "c"(msr));
	*err = e;
	return (static_cast<u64>(high) << 32) | low;
}
__always_inline void native_write_msr(u32 msr, u32 low, u32 high)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(low), "d"(high) : "memory");
}
__always_inline int native_write_msr_safe(u32 msr, u32 low, u32 high)
{
	int e = -EIO;
	asm volatile("1:\twrmsr\n\txorl %[e], %[e]\n2:\n" _ASM_EXTABLE_MSR_SAFE(1b, 2b)
		     : [e] "+r"(e)
		     : "c"(msr), "a"(low), "d"(high)
		     : "memory");
	return e;
}
__always_inline void native_wbinvd() { asm volatile("wbinvd" ::: "memory"); }
#endif

__always_inline int rdmsr_safe(u32 msr, u32 *low, u32 *high)
{
	int err;
	u64 v = native_read_msr_safe(msr, &err);
	*low = static_cast<u32>(v);
	*high = static_cast<u32>(v >> 32);
	return err;
}
__always_inline int rdmsrl_safe(u32 msr, u64 *p)
{
	int err;
	*p = native_read_msr_safe(msr, &err);
	return err;
}
__always_inline int wrmsr_safe(u32 msr, u32 low, u32 high) { return native_write_msr_safe(msr, low, high); }
__always_inline int wrmsrl_safe(u32 msr, u64 val)
{
	return native_write_msr_safe(msr, static_cast<u32>(val), static_cast<u32>(val >> 32));
}
__always_inline void wrmsr(u32 msr, u32 low, u32 high) { native_write_msr(msr, low, high); }
__always_inline void wrmsrl(u32 msr, u64 val)
{
	native_write_msr(msr, static_cast<u32>(val), static_cast<u32>(val >> 32));
}

} // namespace

#define rdmsr(msr, low, high)                                   \
	do {                                                    \
		u64 __val = native_read_msr(msr);               \
		(void)((low) = static_cast<u32>(__val));        \
		(void)((high) = static_cast<u32>(__val >> 32)); \
	} while (0)
#define rdmsrl(msr, val) ((val) = native_read_msr(msr))

// Register blocks: loads EAX, ECX, EDX, EBX, EBP, ESI and EDI from regs,
// executes RDMSR or WRMSR and stores the seven back; 0, or -EIO on a fault.
extern "C" int rdmsr_safe_regs(u32 regs[8]);
extern "C" int wrmsr_safe_regs(u32 regs[8]);

// Sets or clears one bit (0-63) of a register: -EINVAL for a bad bit, the
// access error, 0 when the bit already had the value, 1 after a write.
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);

// Per-processor value arrays for the set accesses.
struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

// Accesses on one chosen processor; 0 or the cross-call error. Read results
// are written even on error (zero then).
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
// The same for registers that may be absent: a fault gives -EIO.
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
// Every processor in the mask reads into or writes from its own slot of msrs.
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);

// Writes back and invalidates the caches of one or of every online processor.
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
