// The VM counters: per-zone and per-node page counts and the per-CPU event
// counts, in the order /proc/vmstat prints them.
#pragma once

#include <kavro/types.h>

// Zone counters (vm_stat); NR_FREE_PAGES first.
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};

// Node counters. The two slab counters are changed in bytes and kept in
// pages.
enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_ANON,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_ANON,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_ANON,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	NR_VM_NODE_STAT_ITEMS
};

// Event counters, one set per CPU.
enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA,
	PGALLOC_NORMAL,
	PGALLOC_HIGH,
	PGALLOC_MOVABLE,
	ALLOCSTALL_DMA,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_HIGH,
	ALLOCSTALL_MOVABLE,
	PGSKIP_DMA,
	PGSKIP_NORMAL,
	PGSKIP_HIGH,
	PGSKIP_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	DIRECT_MAP_LEVEL2_SPLIT,
	DIRECT_MAP_LEVEL3_SPLIT,
	NR_VM_EVENT_ITEMS
};

// The values /proc/vmstat computes when it is read, between the node
// counters and the events.
constexpr unsigned int NR_VM_COMPUTED_ITEMS = 4;
// Where each set starts among the names /proc/vmstat prints: zone
// counters, node counters, the dirty thresholds and memory-map sizes,
// events.
constexpr unsigned int VMSTAT_NODE_BASE = NR_VM_ZONE_STAT_ITEMS;
constexpr unsigned int VMSTAT_COMPUTED_BASE = VMSTAT_NODE_BASE + static_cast<unsigned int>(NR_VM_NODE_STAT_ITEMS);
constexpr unsigned int VMSTAT_EVENT_BASE = VMSTAT_COMPUTED_BASE + NR_VM_COMPUTED_ITEMS;
constexpr unsigned int NR_VMSTAT_ITEMS = VMSTAT_EVENT_BASE + static_cast<unsigned int>(NR_VM_EVENT_ITEMS);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
inline const char *zone_stat_name(enum zone_stat_item item) { return vmstat_text[item]; }
inline const char *node_stat_name(enum node_stat_item item) { return vmstat_text[VMSTAT_NODE_BASE + item]; }
inline const char *vm_event_name(enum vm_event_item item) { return vmstat_text[VMSTAT_EVENT_BASE + item]; }

// One CPU's event counts. Only that CPU changes them; others read them,
// and fold them once the CPU is dead.
struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

// Counting on this CPU; safe in any context.
void count_vm_events(enum vm_event_item item, long delta);
inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
// For callers that already keep interrupts away.
inline void __count_vm_events(enum vm_event_item item, long delta) { count_vm_events(item, delta); }
inline void __count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
// The events summed over the online CPUs, into an array of
// NR_VM_EVENT_ITEMS; all_vm_events holds CPU hot-plug off meanwhile.
void sum_vm_events(unsigned long *ret);
void all_vm_events(unsigned long *ret);
// One event summed over the online CPUs.
unsigned long vm_event_count(enum vm_event_item item);
// Moves a dead CPU's event counts to this CPU.
void vm_events_fold_cpu(unsigned int cpu);

// Pages taken by the page descriptors, at run time and at start-up.
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);
unsigned long memmap_pages();
unsigned long memmap_boot_pages();

// The text of /proc/vmstat and of the "unusable_index" and
// "extfrag_index" files of the debugfs directory "extfrag", as sequence
// files.
struct seq_file_operations;
extern const struct seq_file_operations vmstat_op;
extern const struct seq_file_operations unusable_sops;
extern const struct seq_file_operations extfrag_sops;

// The dirty-page limits in pages, from the writeback code.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);

// The vm.stat_refresh sysctl: folds every processor's deltas at once.
struct ctl_table;
int vmstat_refresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, s64 *ppos);

// The per-CPU work queue of memory management (counter folding, LRU
// drains); null until it is made at start-up.
struct workqueue_struct;
extern struct workqueue_struct *mm_percpu_wq;
