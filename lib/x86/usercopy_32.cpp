// User memory access on 32-bit x86: the single-value loads and stores, the
// block copy engine and user zeroing. Every access that can fault has an
// exception-table entry; a fault ends the operation with a failure result.
#include <kavro/uaccess.h>

#include "uaccess_32.h"

constinit u32 user_copy_alignment_mask = 0;

namespace {

// Highest address + 1 at which a value of n bytes may start.
constexpr unsigned long limit_for(unsigned n) { return TASK_SIZE_MAX - n + 1; }

template <unsigned N>
int get_user_checked(const void __user *addr, u32 *val)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a >= limit_for(N)) {
		*val = 0;
		return -EFAULT;
	}
	a &= ua_range_mask(a, limit_for(N));
	__uaccess_begin();
	bool ok = ua_load<N>(a, val);
	__uaccess_end();
	return ok ? 0 : -EFAULT;
}

template <unsigned N>
int get_user_unchecked(const void __user *addr, u32 *val)
{
	__uaccess_begin();
	barrier_nospec();
	bool ok = ua_load<N>(reinterpret_cast<unsigned long>(addr), val);
	__uaccess_end();
	return ok ? 0 : -EFAULT;
}

int get_user_pair(unsigned long a, u64 *val)
{
	u32 lo, hi;
	__uaccess_begin();
	bool ok = ua_load<4>(a, &lo) && ua_load<4>(a + 4, &hi);
	__uaccess_end();
	*val = ok ? (static_cast<u64>(hi) << 32 | lo) : 0;
	return ok ? 0 : -EFAULT;
}

template <unsigned N>
int put_user_unchecked(void __user *addr, u32 val)
{
	__uaccess_begin();
	bool ok = ua_store<N>(reinterpret_cast<unsigned long>(addr), val);
	__uaccess_end();
	return ok ? 0 : -EFAULT;
}

template <unsigned N>
int put_user_checked(void __user *addr, u32 val)
{
	if (reinterpret_cast<unsigned long>(addr) >= limit_for(N))
		return -EFAULT;
	return put_user_unchecked<N>(addr, val);
}

int put_user_pair(unsigned long a, u64 val)
{
	__uaccess_begin();
	bool ok = ua_store<4>(a, static_cast<u32>(val)) && ua_store<4>(a + 4, static_cast<u32>(val >> 32));
	__uaccess_end();
	return ok ? 0 : -EFAULT;
}

// String moves: n units of 4 bytes or of 1 byte from s to d; both cursors
// advance past what was moved; returns the units not moved.
#ifdef KAVRO_HOST_TEST
template <unsigned N>
unsigned long movs(unsigned long &d, unsigned long &s, unsigned long n)
{
	for (; n; n--, d += N, s += N) {
		u32 v;
		if (!ua_load<N>(s, &v) || !ua_store<N>(d, v))
			break;
	}
	return n;
}
#else
template <unsigned N>
unsigned long movs(unsigned long &d, unsigned long &s, unsigned long n)
{
	if constexpr (N == 4)
		asm volatile("1:\trep movsl\n2:\n" _ASM_EXTABLE_UA(1b, 2b)
			     : "+c"(n), "+D"(d), "+S"(s)
			     :
			     : "memory");
	else
		asm volatile("1:\trep movsb\n2:\n" _ASM_EXTABLE_UA(1b, 2b)
			     : "+c"(n), "+D"(d), "+S"(s)
			     :
			     : "memory");
	return n;
}
#endif

// Bytes until the destination is 8-byte aligned, then words, then the tail.
unsigned long copy_plain(unsigned long d, unsigned long s, unsigned long n)
{
	if (n > 7) {
		unsigned long head = (0 - d) & 7;
		unsigned long left = movs<1>(d, s, head);
		if (left)
			return left + n - head;
		n -= head;
	}
	unsigned long tail = n & 3;
	unsigned long left = movs<4>(d, s, n >> 2);
	if (left)
		return left * 4 + tail;
	return movs<1>(d, s, tail);
}

// 64-byte passes of sixteen word loads and stores, paired; nt selects
// stores that bypass the cache. Returns the bytes left for the caller's
// tail copy, or sets *fault with the bytes not copied.
unsigned long copy_passes(unsigned long &d, unsigned long &s, unsigned long n, bool nt, bool *fault)
{
	*fault = false;
	while (n > 63) {
		u32 touch;
		// Warm the cache ahead of the loads.
		if (!ua_load<4>(s + 32, &touch) || (n > 67 && !ua_load<4>(s + 64, &touch))) {
			*fault = true;
			return n;
		}
		for (unsigned long off = 0; off < 64; off += 8) {
			u32 a, b;
			if (!ua_load<4>(s + off, &a) || !ua_load<4>(s + off + 4, &b)) {
				*fault = true;
				return n - off;
			}
			bool ok = nt ? ua_store_nt(d + off, a) : ua_store<4>(d + off, a);
			if (!ok) {
				*fault = true;
				return n - off;
			}
			ok = nt ? ua_store_nt(d + off + 4, b) : ua_store<4>(d + off + 4, b);
			if (!ok) {
				*fault = true;
				return n - off - 4;
			}
		}
		d += 64, s += 64, n -= 64;
	}
	return n;
}

// The unrolled copy for mutually misaligned buffers.
unsigned long copy_unrolled(unsigned long d, unsigned long s, unsigned long n, bool nt)
{
	bool fault;
	n = copy_passes(d, s, n, nt, &fault);
	if (nt)
		ua_store_fence();
	if (fault)
		return n;
	unsigned long tail = n & 3;
	unsigned long left = movs<4>(d, s, n >> 2);
	if (left)
		return left * 4 + tail;
	return movs<1>(d, s, tail);
}

unsigned long copy_user_engine(void *to, const void *from, unsigned long n)
{
	const unsigned long d = reinterpret_cast<unsigned long>(to);
	const unsigned long s = reinterpret_cast<unsigned long>(from);

	if (n >= 64 && ((s ^ d) & user_copy_alignment_mask))
		return copy_unrolled(d, s, n, false);
	return copy_plain(d, s, n);
}

bool cpu_has_sse2()
{
#ifdef KAVRO_HOST_TEST
	return true;
#else
	u32 eax = 1, ebx, ecx = 0, edx;
	u32 flags_before, flags_after;
	// Without CPUID (flag bit 21 not writable) there is no SSE2 either.
	asm volatile("pushfl; popl %0; movl %0, %1; xorl $0x200000, %1; pushl %1; popfl;"
		     "pushfl; popl %1; pushl %0; popfl"
		     : "=&r"(flags_before), "=&r"(flags_after));
	if (!((flags_before ^ flags_after) & 0x200000))
		return false;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	return edx & (1U << 26);
#endif
}

} // namespace

int __get_user_1(const void __user *addr, u8 *val)
{
	u32 v;
	int err = get_user_checked<1>(addr, &v);
	*val = static_cast<u8>(v);
	return err;
}

int __get_user_2(const void __user *addr, u16 *val)
{
	u32 v;
	int err = get_user_checked<2>(addr, &v);
	*val = static_cast<u16>(v);
	return err;
}

int __get_user_4(const void __user *addr, u32 *val) { return get_user_checked<4>(addr, val); }

int __get_user_8(const void __user *addr, u64 *val)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a >= limit_for(8)) {
		*val = 0;
		return -EFAULT;
	}
	return get_user_pair(a & ua_range_mask(a, limit_for(8)), val);
}

int __get_user_nocheck_1(const void __user *addr, u8 *val)
{
	u32 v;
	int err = get_user_unchecked<1>(addr, &v);
	*val = static_cast<u8>(v);
	return err;
}

int __get_user_nocheck_2(const void __user *addr, u16 *val)
{
	u32 v;
	int err = get_user_unchecked<2>(addr, &v);
	*val = static_cast<u16>(v);
	return err;
}

int __get_user_nocheck_4(const void __user *addr, u32 *val) { return get_user_unchecked<4>(addr, val); }

int __get_user_nocheck_8(const void __user *addr, u64 *val)
{
	barrier_nospec();
	return get_user_pair(reinterpret_cast<unsigned long>(addr), val);
}

int __put_user_1(void __user *addr, u8 val) { return put_user_checked<1>(addr, val); }
int __put_user_2(void __user *addr, u16 val) { return put_user_checked<2>(addr, val); }
int __put_user_4(void __user *addr, u32 val) { return put_user_checked<4>(addr, val); }

int __put_user_8(void __user *addr, u64 val)
{
	if (reinterpret_cast<unsigned long>(addr) >= limit_for(8))
		return -EFAULT;
	return put_user_pair(reinterpret_cast<unsigned long>(addr), val);
}

int __put_user_nocheck_1(void __user *addr, u8 val) { return put_user_unchecked<1>(addr, val); }
int __put_user_nocheck_2(void __user *addr, u16 val) { return put_user_unchecked<2>(addr, val); }
int __put_user_nocheck_4(void __user *addr, u32 val) { return put_user_unchecked<4>(addr, val); }
int __put_user_nocheck_8(void __user *addr, u64 val) { return put_user_pair(reinterpret_cast<unsigned long>(addr), val); }

unsigned long __copy_user_ll(void *to, const void *from, unsigned long n)
{
	__uaccess_begin();
	barrier_nospec();
#ifdef KAVRO_HOST_TEST
	// The host layer may end a copy early, as a fault in a byte phase would.
	const unsigned long allowed = host_uaccess_copy_limit(n);
	n = copy_user_engine(to, from, allowed) + (n - allowed);
#else
	n = copy_user_engine(to, from, n);
#endif
	__uaccess_end();
	return n;
}

unsigned long copy_from_user_inatomic_nontemporal(void *to, const void __user *from, unsigned long n)
{
	if (!access_ok(from, n))
		return n;
	__uaccess_begin();
	barrier_nospec();
	const unsigned long d = reinterpret_cast<unsigned long>(to);
	const unsigned long s = reinterpret_cast<unsigned long>(from);
	if (n > 64 && cpu_has_sse2())
		n = copy_unrolled(d, s, n, true);
	else
		n = copy_plain(d, s, n);
	__uaccess_end();
	return n;
}

unsigned long __clear_user(void __user *to, unsigned long n)
{
	unsigned long d = reinterpret_cast<unsigned long>(to);
	unsigned long words = n >> 2, tail = n & 3;

	__uaccess_begin();
	for (; words; words--, d += 4)
		if (!ua_store<4>(d, 0))
			goto out;
	for (; tail; tail--, d++)
		if (!ua_store<1>(d, 0))
			goto out;
out:
	__uaccess_end();
	return words * 4 + tail;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}
