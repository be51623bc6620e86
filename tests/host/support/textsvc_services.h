// Controllable host versions of the services that the text services call:
// user copies, seq_file output and path names.
#pragma once

#include <stddef.h>

#include <x86/ptrace.h>

struct seq_file;
struct path;
struct module;
struct task_struct;
struct file;
struct vm_area_struct;

namespace host {

// User copies copy at most this many bytes and then report a fault; a
// negative limit (the default) lets every copy through.
void set_user_copy_limit(long limit);

// A seq_file as seq_write sees it: a buffer of size bytes, count used.
struct seq_sink {
	char *buf;
	size_t size;
	size_t count;
};
inline struct seq_file *as_seq_file(seq_sink *sink) { return reinterpret_cast<struct seq_file *>(sink); }

// A path whose name d_path gives as the text.
inline const struct path *as_path(const char *name) { return reinterpret_cast<const struct path *>(name); }

// Module references: try_module_get fails for a module marked as going
// away; the count of references held is kept per module (up to 8 modules).
void set_module_going(struct module *mod, bool going);
long module_refs(struct module *mod);
// Module requests: the name of the last one (empty when none since the last
// reset) and a hook that runs in place of loading.
const char *last_module_request();
void set_module_request_hook(void (*hook)(const char *name));
void reset_modules();

// get_random_bytes hands out this pattern, repeated; an empty pattern
// (the default) gives the bytes 0, 1, 2 ... counting on across calls.
void set_random_pattern(const unsigned char *pattern, size_t len);

// Tasks as the scheduler accessors see them. Processes form a ring of
// group leaders through next_proc starting at the initial task; the threads
// of a group form a ring through next_thr.
struct fake_mm {
	int users;
};
struct fake_task {
	unsigned int state = 0, flags = 0;
	fake_mm *mm = nullptr;
	int nr_threads = 1;
	fake_task *leader = this;
	fake_task *next_proc = this;
	fake_task *next_thr = this;
	bool has_stack = true;
	struct pt_regs regs = {};
	// What wait_task_inactive reports; switch_on_wait makes the second
	// wait see a context switch, as if the task had run in between.
	unsigned long nvcsw = 5;
	bool switch_on_wait = false;
	int waits = 0;
	int stack_refs = 0;
};
inline struct task_struct *as_task(fake_task *t) { return reinterpret_cast<struct task_struct *>(t); }
void set_current_task(fake_task *t);
void set_init_task(fake_task *t);

// Files as the page cache and the kernel read path see them: the bytes of
// the file, which 4 KiB pages are cached (and which of those are stale),
// the folio size in pages, and an error for every kernel read.
struct fake_file {
	const unsigned char *data = nullptr;
	size_t size = 0;
	bool cached[64] = {};
	bool stale[64] = {};
	size_t folio_pages = 1;
	int read_error = 0;
	int reads = 0;
	void cache_all()
	{
		for (bool &c : cached)
			c = true;
	}
};
struct fake_vma {
	fake_file *file;
};
inline struct file *as_file(fake_file *f) { return reinterpret_cast<struct file *>(f); }
inline struct vm_area_struct *as_vma(fake_vma *v) { return reinterpret_cast<struct vm_area_struct *>(v); }
// Folios looked up and not yet put, and pages mapped and not yet unmapped.
long live_folios();
long live_kmaps();

} // namespace host
