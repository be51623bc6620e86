// Thread-local-storage descriptors: set_thread_area and get_thread_area,
// and the GDT entries 6-8 that hold a task's three slots while it runs.
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>
#include <x86/desc.h>
#include <x86/ptrace.h>
#include <x86/segment.h>
#include <x86/thread.h>
#include <x86/tls.h>

namespace {
inline u16 read_gs_selector()
{
	u16 sel;
	asm volatile("movw %%gs, %0" : "=r"(sel));
	return sel;
}

u32 contents_of(const struct user_desc *info) { return (info->flags >> UDESC_CONTENTS_SHIFT) & 3; }

// Descriptors that are neither empty nor zero must describe a present
// 32-bit data segment.
bool tls_desc_okay(const struct user_desc *info)
{
	if (user_desc_empty(info) || user_desc_zero(info))
		return true;
	if (!(info->flags & UDESC_SEG_32BIT))
		return false;
	if (contents_of(info) > 1)
		return false;
	return !(info->flags & UDESC_SEG_NOT_PRESENT);
}

bool valid_tls_index(int idx) { return idx >= GDT_ENTRY_TLS_MIN && idx <= GDT_ENTRY_TLS_MAX; }

int get_free_idx(struct task_struct *p)
{
	const struct arch_thread *t = task_thread(p);
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (!t->tls_slots[i])
			return GDT_ENTRY_TLS_MIN + i;
	return -ESRCH;
}
} // namespace

bool user_desc_empty(const struct user_desc *info)
{
	return !info->base_addr && !info->limit &&
	       (info->flags & UDESC_FLAGS_MASK) == (UDESC_READ_EXEC_ONLY | UDESC_SEG_NOT_PRESENT);
}

bool user_desc_zero(const struct user_desc *info)
{
	return !info->base_addr && !info->limit && !(info->flags & UDESC_FLAGS_MASK);
}

u64 tls_desc_from_user(const struct user_desc *info)
{
	if (user_desc_empty(info) || user_desc_zero(info))
		return 0;
	const u32 base = info->base_addr, limit = info->limit, f = info->flags;
	const u32 type = 1 | (!(f & UDESC_READ_EXEC_ONLY) ? 2u : 0u) | (contents_of(info) << 2);
	const u32 lo = (limit & 0xffff) | (base << 16);
	const u32 hi = ((base >> 16) & 0xff) | (type << 8) | (1u << 12) /* code or data */ | (3u << 13) /* ring 3 */ |
		       (!(f & UDESC_SEG_NOT_PRESENT) ? 1u << 15 : 0u) | (limit & 0xf0000) |
		       ((f & UDESC_USEABLE) ? 1u << 20 : 0u) | ((f & UDESC_SEG_32BIT) ? 1u << 22 : 0u) |
		       ((f & UDESC_LIMIT_IN_PAGES) ? 1u << 23 : 0u) | (base & 0xff000000);
	return (static_cast<u64>(hi) << 32) | lo;
}

void fill_user_desc(struct user_desc *info, int idx, u64 desc)
{
	const u32 lo = static_cast<u32>(desc), hi = static_cast<u32>(desc >> 32);
	const u32 type = (hi >> 8) & 0xf;
	info->entry_number = static_cast<u32>(idx);
	info->base_addr = (lo >> 16) | ((hi & 0xff) << 16) | (hi & 0xff000000);
	info->limit = (lo & 0xffff) | (hi & 0xf0000);
	info->flags = ((hi >> 22) & 1 ? UDESC_SEG_32BIT : 0) | (((type >> 2) & 3) << UDESC_CONTENTS_SHIFT) |
		      (!(type & 2) ? UDESC_READ_EXEC_ONLY : 0) | ((hi >> 23) & 1 ? UDESC_LIMIT_IN_PAGES : 0) |
		      (!((hi >> 15) & 1) ? UDESC_SEG_NOT_PRESENT : 0) | ((hi >> 20) & 1 ? UDESC_USEABLE : 0);
}

void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	struct arch_thread *t = task_thread(p);
	const unsigned long flags = arch_local_irq_save();
	for (int i = 0; i < n; i++)
		t->tls_slots[idx - GDT_ENTRY_TLS_MIN + i] = tls_desc_from_user(&info[i]);
	if (p == get_current())
		load_tls_slots(t->tls_slots);
	arch_local_irq_restore(flags);
}

int do_set_thread_area(struct task_struct *p, int idx, unsigned long u_info, int can_allocate)
{
	auto *uptr = reinterpret_cast<struct user_desc *>(u_info);
	struct user_desc info;
	if (copy_from_user(&info, uptr, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;
	if (idx == -1)
		idx = static_cast<int>(info.entry_number);
	if (idx == -1 && can_allocate) {
		idx = get_free_idx(get_current());
		if (idx < 0)
			return idx;
		if (__put_user_4(&uptr->entry_number, static_cast<u32>(idx)))
			return -EFAULT;
	}
	if (!valid_tls_index(idx))
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	// A loaded selector keeps the old descriptor's copy until reloaded; a
	// cleared slot leaves the null selector.
	if (p == get_current()) {
		const u16 sel = static_cast<u16>(idx * 8 + 3);
		if (read_gs_selector() == sel)
			load_gs_or_null(sel);
	}
	return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, unsigned long u_info)
{
	auto *uptr = reinterpret_cast<struct user_desc *>(u_info);
	if (idx == -1) {
		u32 nr;
		if (__get_user_4(&uptr->entry_number, &nr))
			return -EFAULT;
		idx = static_cast<int>(nr);
	}
	if (!valid_tls_index(idx))
		return -EINVAL;
	struct user_desc info = {};
	fill_user_desc(&info, idx, task_thread(p)->tls_slots[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(uptr, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

long __ia32_sys_set_thread_area(const struct pt_regs *regs)
{
	return do_set_thread_area(get_current(), -1, regs->bx, 1);
}

long __ia32_sys_get_thread_area(const struct pt_regs *regs)
{
	return do_get_thread_area(get_current(), -1, regs->bx);
}
