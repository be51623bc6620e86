// The layout of user address spaces and which physical memory user space
// may map.
#include <kavro/random.h>
#include <kavro/types.h>
#include <x86/mmap_layout.h>
#include <x86/pgtable.h>

u64 __supported_pte_mask = ~_PAGE_NX;
u64 __default_kernel_pte_mask = ~0ULL;
// The end of the direct mapping, and whether the vmalloc window above it
// is final.
void *high_memory;
bool vmalloc_start_known;
int mmap_rnd_bits = 8;
int sysctl_legacy_va_layout;
unsigned long stack_guard_gap = 0x100000;

namespace {
constexpr unsigned long TASK_SIZE = 0xC0000000;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x40000000;
constexpr unsigned long SIZE_128M = 0x8000000;
constexpr unsigned long STACK_RND = 0x7FF000;

// Entry bits per combination of read 1, write 2, execute 4, shared 8.
constexpr u64 NX = 1ULL << 63;
constexpr u64 protection_map[16] = {
	0x120, 0x25 | NX, 0x25 | NX, 0x25 | NX, 0x25, 0x25, 0x25, 0x25,
	0x120, 0x25 | NX, 0x27 | NX, 0x27 | NX, 0x25, 0x25, 0x27, 0x27,
};

unsigned long mmap_rnd_value(bool randomize)
{
	if (!randomize)
		return 0;
	return (get_random_u32() & ((1U << mmap_rnd_bits) - 1)) << PAGE_SHIFT;
}
} // namespace

unsigned long task_size_32bit() { return TASK_SIZE; }
unsigned long task_size_64bit(int full) { return TASK_SIZE; }

unsigned long arch_mmap_rnd(bool randomize) { return mmap_rnd_value(randomize); }

unsigned long mmap_base(unsigned long stack_limit, unsigned long rnd, bool randomize)
{
	unsigned long gap = stack_limit + stack_guard_gap + (randomize ? STACK_RND : 0);
	if (gap < stack_limit)
		gap = stack_limit;
	if (gap > TASK_SIZE / 6 * 5)
		gap = TASK_SIZE / 6 * 5;
	if (gap < SIZE_128M)
		gap = SIZE_128M;
	return (TASK_SIZE - gap - rnd + PAGE_SIZE - 1) & PAGE_MASK;
}

void arch_pick_mmap_layout(struct mmap_layout *mm, unsigned long stack_limit, bool randomize, bool legacy_personality)
{
	const bool legacy = legacy_personality || sysctl_legacy_va_layout;
	mm->topdown = !legacy;
	const unsigned long rnd = mmap_rnd_value(randomize);
	mm->mmap_legacy_base = TASK_UNMAPPED_BASE + rnd;
	mm->mmap_base = legacy ? mm->mmap_legacy_base : mmap_base(stack_limit, rnd, randomize);
}

unsigned long get_mmap_base(const struct mmap_layout *mm, bool bottomup)
{
	return bottomup ? mm->mmap_legacy_base : mm->mmap_base;
}

bool mmap_address_hint_valid(unsigned long addr, unsigned long len)
{
	if (TASK_SIZE - len < addr)
		return false;
	return (addr > TASK_SIZE) == (addr + len > TASK_SIZE);
}

bool valid_phys_addr_range(phys_addr_t addr, size_t count)
{
	const phys_addr_t end = static_cast<phys_addr_t>(reinterpret_cast<unsigned long>(high_memory) - PAGE_OFFSET);
	return addr + count - 1 <= end - 1;
}

bool valid_mmap_phys_addr_range(unsigned long pfn, size_t count, unsigned int phys_bits)
{
	const u64 end = (static_cast<u64>(pfn) << PAGE_SHIFT) + count - 1;
	return phys_bits >= 64 || !(end >> phys_bits);
}

bool pfn_modify_allowed_for(unsigned long pfn, u64 prot, bool l1tf, bool pfn_is_page, unsigned int cache_bits,
			    bool cap_sys_admin)
{
	if (!l1tf || !prot || (prot & _PAGE_PRESENT) || pfn_is_page)
		return true;
	const u64 limit = 1ULL << (cache_bits - 13);
	if (static_cast<u64>(pfn) < limit)
		return true;
	return cap_sys_admin;
}

int devmem_is_allowed_for(unsigned long pagenr, bool is_ram, bool exclusive)
{
	if (is_ram)
		return pagenr < 256 ? 2 : 0;
	if (exclusive && pagenr >= 256)
		return 0;
	return 1;
}

bool copy_from_kernel_nofault_allowed_addr(unsigned long addr) { return addr > 0xBFFFFFFFUL; }

u64 vm_get_page_prot(unsigned long vm_flags)
{
	const u64 v = protection_map[vm_flags & 0xf];
	return (v & _PAGE_PRESENT) ? (v & __supported_pte_mask) : (v & 0xffffffffULL);
}

const char *arch_vma_name(const void *vma) { return nullptr; }
void add_encrypt_protection_map() {}
