// Thread-local-storage descriptors: the three GDT entries (6-8) a task may
// fill with set_thread_area, copied into the processor's table at every
// switch to the task.
#pragma once

#include <kavro/types.h>

struct task_struct;

constexpr int GDT_ENTRY_TLS_MIN = 6;
constexpr int GDT_ENTRY_TLS_MAX = 8;
constexpr int GDT_ENTRY_TLS_ENTRIES = 3;

// A descriptor as user space exchanges it (16 bytes).
struct user_desc {
	u32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags;
};
static_assert(sizeof(struct user_desc) == 16);

// Bits of user_desc.flags.
constexpr u32 UDESC_SEG_32BIT = 0x01;
constexpr u32 UDESC_CONTENTS_SHIFT = 1; // two bits
constexpr u32 UDESC_READ_EXEC_ONLY = 0x08;
constexpr u32 UDESC_LIMIT_IN_PAGES = 0x10;
constexpr u32 UDESC_SEG_NOT_PRESENT = 0x20;
constexpr u32 UDESC_USEABLE = 0x40;
constexpr u32 UDESC_FLAGS_MASK = 0x7f;

// "Empty": base and limit 0, flags read/execute-only and not present.
bool user_desc_empty(const struct user_desc *info);
// "Zero": base, limit and flags all 0.
bool user_desc_zero(const struct user_desc *info);
// The GDT descriptor for info (empty and zero descriptors give 0).
u64 tls_desc_from_user(const struct user_desc *info);
// The user form of the descriptor desc in GDT entry idx.
void fill_user_desc(struct user_desc *info, int idx, u64 desc);
// Stores n descriptors from GDT entry idx on in the task's slots; for the
// current task the processor's table follows at once.
void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n);
// do_set_thread_area is declared with the thread services (x86/thread.h).
int do_get_thread_area(struct task_struct *p, int idx, unsigned long u_info);
