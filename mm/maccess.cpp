// Kernel memory access that survives a fault.
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/maccess.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

namespace {
constexpr int NOFAULT_FIXUP = EX_TYPE_IMM_REG | (-EFAULT << EX_DATA_IMM_SHIFT);

bool store_byte(unsigned long addr, u8 v)
{
	int err = 0;
	asm volatile("1:\tmovb %b[v], (%[a])\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
		     : "+a"(err)
		     : [a] "r"(addr), [v] "q"(v), [d] "i"(NOFAULT_FIXUP)
		     : "memory");
	return !err;
}

bool load_byte(unsigned long addr, u8 *v)
{
	int err = 0;
	u32 val = 0;
	asm volatile("1:\tmovzbl (%[a]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, %c[d])
		     : "+a"(err), [v] "+d"(val)
		     : [a] "r"(addr), [d] "i"(NOFAULT_FIXUP)
		     : "memory");
	*v = static_cast<u8>(val);
	return !err;
}
} // namespace

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	return reinterpret_cast<unsigned long>(unsafe_src) > 0xBFFFFFFFUL;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	u8 *d = static_cast<u8 *>(dst);
	const unsigned long s = reinterpret_cast<unsigned long>(src);
	long ret = 0;
	pagefault_disable();
	for (size_t i = 0; i < size; i++)
		if (!load_byte(s + i, &d[i])) {
			ret = -EFAULT;
			break;
		}
	pagefault_enable();
	return ret;
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	const u8 *s = static_cast<const u8 *>(src);
	const unsigned long d = reinterpret_cast<unsigned long>(dst);
	long ret = 0;
	pagefault_disable();
	for (size_t i = 0; i < size; i++)
		if (!store_byte(d + i, s[i])) {
			ret = -EFAULT;
			break;
		}
	pagefault_enable();
	return ret;
}

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
	if (count <= 0)
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, static_cast<size_t>(count)))
		return -ERANGE;
	const unsigned long src = reinterpret_cast<unsigned long>(unsafe_addr);
	long i = 0;
	pagefault_disable();
	for (;;) {
		u8 c;
		if (!load_byte(src + i, &c)) {
			pagefault_enable();
			dst[0] = '\0';
			return -EFAULT;
		}
		dst[i++] = static_cast<char>(c);
		if (!c || i == count)
			break;
	}
	pagefault_enable();
	dst[i - 1] = '\0';
	return i;
}
