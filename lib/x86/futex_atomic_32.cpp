// The atomic operations on user words that futexes need: a compare-and-
// exchange and the read-modify-write operations of wake-op, each a locked
// instruction with an exception-table entry, so that a fault gives -EFAULT.
// Callers run them with page faults disabled. (Kernel only: the host tests
// have no user words to change atomically.)
#ifndef KAVRO_HOST_TEST
#include <kavro/errno.h>
#include <kavro/futex.h>

#include "uaccess_32.h"

namespace {

// On a fault, ecx (register 1) := -EFAULT and execution goes on at the
// fix-up label.
constexpr int FUTEX_FIXUP = EX_TYPE_IMM_REG | (1 << EX_DATA_REG_SHIFT) | (-EFAULT << EX_DATA_IMM_SHIFT);
constexpr unsigned long FUTEX_USER_LIMIT = 0xbffffffcUL; // the last address a word may start at

bool word_ok(const u32 __user *uaddr) { return reinterpret_cast<unsigned long>(uaddr) <= FUTEX_USER_LIMIT; }

} // namespace

int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	if (!word_ok(uaddr))
		return -EFAULT;
	int err = 0;
	u32 prev = oldval;
	__uaccess_begin();
	asm volatile("1:\tlock cmpxchgl %[nv], (%[addr])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[fix])
		     : "+a"(prev), "+c"(err)
		     : [nv] "r"(newval), [addr] "r"(uaddr), [fix] "i"(FUTEX_FIXUP)
		     : "memory");
	__uaccess_end();
	if (!err)
		*uval = prev;
	return err;
}

int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
	if (!word_ok(uaddr))
		return -EFAULT;
	int err = 0;
	u32 old = 0;
	__uaccess_begin();
	switch (op) {
	case 0: // set
		old = oparg;
		asm volatile("1:\txchgl %[v], (%[addr])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[fix])
			     : [v] "+r"(old), "+c"(err)
			     : [addr] "r"(uaddr), [fix] "i"(FUTEX_FIXUP)
			     : "memory");
		break;
	case 1: // add
		old = oparg;
		asm volatile("1:\tlock xaddl %[v], (%[addr])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[fix])
			     : [v] "+r"(old), "+c"(err)
			     : [addr] "r"(uaddr), [fix] "i"(FUTEX_FIXUP)
			     : "memory");
		break;
	case 2: case 3: case 4: {
		// or, and-not, xor: a compare-and-exchange loop.
		u32 cur;
		asm volatile("1:\tmovl (%[addr]), %[cur]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[fix])
			     : [cur] "=&r"(cur), "+c"(err)
			     : [addr] "r"(uaddr), [fix] "i"(FUTEX_FIXUP)
			     : "memory");
		while (!err) {
			const u32 next = op == 2 ? (cur | oparg) : op == 3 ? (cur & ~oparg) : (cur ^ oparg);
			u32 prev = cur;
			asm volatile("1:\tlock cmpxchgl %[nv], (%[addr])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[fix])
				     : "+a"(prev), "+c"(err)
				     : [nv] "r"(next), [addr] "r"(uaddr), [fix] "i"(FUTEX_FIXUP)
				     : "memory");
			if (err || prev == cur)
				break;
			cur = prev;
		}
		old = cur;
		break;
	}
	default:
		__uaccess_end();
		return -ENOSYS;
	}
	__uaccess_end();
	if (!err)
		*oval = static_cast<int>(old);
	return err;
}
#endif
