// Sysctl values: each file under /proc/sys is a table entry whose handler
// converts between the entry's variable and text.
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>
#include <kavro/wait.h>

using loff_t = s64;

struct ctl_table;
struct ctl_table_poll;

// Entry, write flag, kernel buffer, in/out length, in/out file position:
// 0 or a negative error; the length tells how much was produced or consumed.
using proc_handler = int(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	u16 mode;
	::proc_handler *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1; // usually the lower bound
	void *extra2; // usually the upper bound
};

// Common bounds for tables.
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])
extern const long sysctl_long_vals[];
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

// Writes at a non-zero position: -1 accepted as at 0, 0 accepted with a
// warning, 1 (the default) ignored by numeric handlers and continued by
// proc_dostring.
enum { SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1 };
extern int sysctl_writes_strict;

// What a pollable entry's readers wait on: the event counter changes (and
// the waiters wake) on each proc_sys_poll_notify.
struct ctl_table_poll {
	atomic_t event;
	struct wait_queue_head wait;
};
void proc_sys_poll_notify(struct ctl_table_poll *poll);

// A registered table.
struct sysctl_header;
// Registers table_size entries under the "/"-separated path (directories
// are made as needed); null when the table is refused or a name exists.
struct sysctl_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
struct sysctl_header *__register_sysctl_table(const char *path, const struct ctl_table *table, size_t table_size);
// A permanently empty directory, for mounting on.
struct sysctl_header *register_sysctl_mount_point(const char *path);
// Removes a table, waiting for its users; null is ignored.
void unregister_sysctl_table(struct sysctl_header *header);
// Adds a table of entries to a sysctl directory during start-up.
void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
			    size_t table_size);

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_do_static_key;
proc_handler proc_dointvec_minmax_sysadmin;
// The SysRq mask: a write passes the new mask to the SysRq switch.
proc_handler sysrq_sysctl_handler;
// The taint mask: a write adds the defined flags it names (administrator
// only); flags are never cleared.
proc_handler proc_taint;
