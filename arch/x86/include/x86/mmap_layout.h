// The layout of a user address space: where mmap searches start, and the
// architecture's answers about user mappings of physical memory.
#pragma once

#include <kavro/types.h>

struct mmap_layout {
	unsigned long mmap_base;        // top-down start
	unsigned long mmap_legacy_base; // bottom-up start
	bool topdown;
};

extern int mmap_rnd_bits;
extern int sysctl_legacy_va_layout;
extern unsigned long stack_guard_gap;

unsigned long task_size_32bit();
unsigned long arch_mmap_rnd(bool randomize);
unsigned long mmap_base(unsigned long stack_limit, unsigned long rnd, bool randomize);
void arch_pick_mmap_layout(struct mmap_layout *mm, unsigned long stack_limit, bool randomize, bool legacy_personality);
unsigned long get_mmap_base(const struct mmap_layout *mm, bool bottomup);
bool mmap_address_hint_valid(unsigned long addr, unsigned long len);
bool valid_phys_addr_range(phys_addr_t addr, size_t count);
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t count, unsigned int phys_bits);
bool pfn_modify_allowed_for(unsigned long pfn, u64 prot, bool l1tf, bool pfn_is_page, unsigned int cache_bits,
			    bool cap_sys_admin);
int devmem_is_allowed_for(unsigned long pagenr, bool is_ram, bool exclusive);
u64 vm_get_page_prot(unsigned long vm_flags);
