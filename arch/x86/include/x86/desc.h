// Per-processor descriptor tables: the global descriptor table of each
// processor, its task-state segment with the I/O permission bitmap, and the
// entry stack the processor switches to when it enters the kernel.
#pragma once

#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/percpu.h>
#include <kavro/types.h>
#include <x86/segment.h>
#include <x86/tlbflush.h>

// Each processor's global descriptor table: 32 descriptors in a page.
struct gdt_page {
	u64 gdt[GDT_ENTRIES];
} __aligned(4096);
extern "C" struct gdt_page gdt_page[NR_CPUS];

inline u64 *get_cpu_gdt_rw(unsigned int cpu) { return gdt_page[cpu].gdt; }
// The table as the processor loads it: the entry area's view of the same
// page once it is mapped.
u64 *get_cpu_gdt_ro(unsigned int cpu);

// The hardware task-state segment (104 bytes).
struct __packed x86_hw_tss {
	u16 back_link, __blh;
	u32 sp0;
	u16 ss0, __ss0h;
	u32 sp1;
	u16 ss1, __ss1h; // the SYSENTER entry reads its stack from sp1
	u32 sp2;
	u16 ss2, __ss2h;
	u32 __cr3;
	u32 ip;
	u32 flags;
	u32 ax, cx, dx, bx;
	u32 sp, bp, si, di;
	u16 es, __esh;
	u16 cs, __csh;
	u16 ss, __ssh;
	u16 ds, __dsh;
	u16 fs, __fsh;
	u16 gs, __gsh;
	u16 ldt, __ldth;
	u16 trace;
	u16 io_bitmap_base;
};
static_assert(sizeof(x86_hw_tss) == 104);

constexpr unsigned int IO_BITMAP_BITS = 65536;
constexpr unsigned int IO_BITMAP_BYTES = IO_BITMAP_BITS / 8;
constexpr unsigned int IO_BITMAP_LONGS = IO_BITMAP_BYTES / sizeof(long);

// The processor's copy of the running task's I/O permissions. The
// processor reads one byte beyond the last port, hence the extra word of
// all ones after each map.
struct x86_io_bitmap {
	u64 tss_bitmap_seq;     // sequence number of the permissions copied
	u32 tss_bitmap_used;    // bytes of bitmap in use
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	unsigned long mapall[IO_BITMAP_LONGS + 1]; // every port allowed
};

struct tss_struct {
	struct x86_hw_tss x86_tss;
	struct x86_io_bitmap io_bitmap;
} __aligned(4096);

constexpr unsigned int IO_BITMAP_OFFSET_VALID_MAP = 0x74;
constexpr unsigned int IO_BITMAP_OFFSET_VALID_ALL = 0x2078;
// The segment ends with the all-allowed map; a base beyond it denies every port.
constexpr unsigned int __KERNEL_TSS_LIMIT = 0x407b;
constexpr unsigned int IO_BITMAP_OFFSET_INVALID = __KERNEL_TSS_LIMIT + 1;

// Each processor's task-state segment, in its per-CPU unit; the entry code
// reaches its own through FS. The processor itself uses it through the
// entry area's view.
DECLARE_PER_CPU_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);

// The stack a processor is on right after entering the kernel.
struct entry_stack_page {
	unsigned long words[4096 / sizeof(unsigned long)];
} __aligned(4096);
extern struct entry_stack_page entry_stack_storage[NR_CPUS];
// The top of the processor's entry stack, at its entry-area address once
// the areas are mapped.
unsigned long cpu_entry_stack_top(unsigned int cpu);
// The processor's task-state segment seen through its entry area, or null
// before the areas are mapped.
const struct tss_struct *cpu_entry_area_tss(unsigned int cpu);

// The double-fault stack page of each processor, with the double-fault
// task-state segment in its last 104 bytes; the entry area maps it at
// CEA_DOUBLEFAULT_STACK and the segment's stack grows down from it.
constexpr unsigned long CEA_DOUBLEFAULT_STACK = 0x4000;
constexpr unsigned int GDT_ENTRY_DOUBLEFAULT_TSS = 31;
constexpr unsigned int __DOUBLEFAULT_TSS = GDT_ENTRY_DOUBLEFAULT_TSS * 8; // 0xf8
struct doublefault_stack {
	unsigned long stack[(4096 - sizeof(struct x86_hw_tss)) / sizeof(unsigned long)];
	struct x86_hw_tss tss;
} __aligned(4096);
extern struct doublefault_stack doublefault_stack_storage[NR_CPUS];
// Writes GDT entry 31 of the processor as an available segment.
void set_df_gdt_entry(unsigned int cpu);

// GDT register loads: limit 255 (32 descriptors) and the processor's table.
void load_direct_gdt(unsigned int cpu);
void load_fixmap_gdt(unsigned int cpu);
// Also loads FS with the per-processor selector.
void switch_gdt_and_percpu_base(unsigned int cpu);

// Per-processor start-up.
void enable_sep_cpu();
void cpu_init_exception_handling();
void cpu_init();
void check_null_seg_clears_base();
// The exception set-up of start-up, which runs the two above on the boot processor.
void trap_init();

// Services of the entry code that the set-up points the processor at.
extern "C" void entry_SYSENTER_32();
void load_current_idt();
void doublefault_init_cpu_tss();
// The second hardware-capability word given to programs.
extern u32 elf_hwcap2;
