// Core dumps of processes killed by a core-dump-class signal.
#pragma once

struct siginfo;

// Writes the current process's core as the core_pattern setting says,
// marking the group's exit status with 0x80 when a core was written.
void do_coredump(const struct siginfo *info);

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/types.h>

struct file;
struct pid;
struct task_struct;

// A thread stopped for a core dump: linked from its own stack, released
// when task is cleared.
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

// The meeting point of a dump: the dumping thread heads the list, the
// others link themselves in as they arrive; the last one completes startup.
struct dump_rendezvous {
	atomic_t nr_threads;
	struct core_thread dumper;
	struct completion startup;
};

// Called by every exiting thread before it gives up its address space: it
// waits there while a core dump of its process runs.
void coredump_task_exit(struct task_struct *tsk);

// One mapping as the dump saw it, in address order.
struct dump_region {
	unsigned long region_start, region_end;
	unsigned long region_flags; // the mapping's vm_flags
	unsigned long dump_len;     // bytes written from region_start
	unsigned long file_page;
	struct file *region_file;   // counted, or null
};

// One dump in progress, on the dumping task's stack.
struct dump_request {
	const struct siginfo *sig_info;
	struct file *dest_file;
	u64 size_limit;
	unsigned long flags_snapshot; // the address space's mm_flags
	int dump_cpu;
	u64 bytes_written;
	u64 logical_pos;  // file position, holes included
	u64 pending_fill; // zero fill (a hole) before the next write
	int region_count;
	unsigned long region_bytes;
	struct dump_region *regions;
	struct pid *pidfd_target; // %F: the thread-group leader's pid, or null
};

// The dump writers: 1 on success, 0 when writing must stop (limit, write
// error, fatal signal).
int dump_emit(struct dump_request *req, const void *addr, size_t len);
void dump_skip(struct dump_request *req, size_t n);
void dump_skip_to(struct dump_request *req, u64 pos);
int dump_align(struct dump_request *req, unsigned int align);
// Writes the dumping process's memory from start, a page at a time; pages
// that cannot be read become holes.
int dump_user_range(struct dump_request *req, unsigned long start, unsigned long len);

// The ELF format's core writer: 1 once the notes were collected, 0 if
// collecting failed (nothing written).
int elf_core_dump(void *request);

// Settings (sysctls kernel.core_pattern, kernel.core_uses_pid).
extern char core_pattern[128];
extern int core_uses_pid;
extern int core_pipe_limit;
// Size limit of the mapped-files note; whether mappings are written in
// ascending order of their dump length instead of address order.
extern unsigned int core_file_note_size_limit;
extern unsigned int core_sort_vma;

// Warns when fs.suid_dumpable=2 meets a core pattern that is neither a pipe
// nor an absolute path; the sysctl handlers of both settings run it after
// a successful write.
struct ctl_table;
void validate_coredump_safety(void);
int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp, s64 *ppos);
int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp, s64 *ppos);
