// Host versions of the services the text services call. They are weak, so
// that a real routine linked into the host tests takes their place.
#include <stdlib.h>
#include <string.h>

#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/module.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include "textsvc_services.h"
#include "uaccess_services.h"

namespace {
struct module_record {
	struct module *mod;
	long refs;
	bool going;
};
module_record modules[8];
char module_request[64];
void (*module_request_hook)(const char *name);

host::fake_task *current_task;
host::fake_task *init_task;

host::fake_task *fake(const struct task_struct *p) { return reinterpret_cast<host::fake_task *>(const_cast<struct task_struct *>(p)); }

long folios_out;
long kmaps_out;

// A folio holds its own copy of its bytes, zero beyond the end of the file,
// so that a read beyond the folio is caught.
struct fake_folio {
	host::fake_file *file;
	unsigned long first;
	size_t pages;
	bool uptodate;
	unsigned char bytes[];
};

unsigned char random_pattern[64];
size_t random_pattern_len;
unsigned char random_counter;

module_record *find_module(struct module *mod, bool create)
{
	for (auto &m : modules)
		if (m.mod == mod)
			return &m;
	if (create)
		for (auto &m : modules)
			if (!m.mod) {
				m.mod = mod;
				return &m;
			}
	return nullptr;
}
} // namespace

namespace host {
void set_user_copy_limit(long limit) { set_uaccess_copy_limit(limit); }

void set_module_going(struct module *mod, bool going) { find_module(mod, true)->going = going; }
long module_refs(struct module *mod)
{
	module_record *m = find_module(mod, false);
	return m ? m->refs : 0;
}
const char *last_module_request() { return module_request; }
void set_module_request_hook(void (*hook)(const char *name)) { module_request_hook = hook; }
void reset_modules()
{
	for (auto &m : modules)
		m = module_record{};
	module_request[0] = 0;
	module_request_hook = nullptr;
}

void set_current_task(fake_task *t) { current_task = t; }
void set_init_task(fake_task *t) { init_task = t; }

long live_folios() { return folios_out; }
long live_kmaps() { return kmaps_out; }

void set_random_pattern(const unsigned char *pattern, size_t len)
{
	if (len > sizeof(random_pattern))
		len = sizeof(random_pattern);
	::memcpy(random_pattern, pattern, len);
	random_pattern_len = len;
	random_counter = 0;
}
} // namespace host

__weak int seq_write(struct seq_file *m, const void *data, size_t len)
{
	auto *sink = reinterpret_cast<host::seq_sink *>(m);

	if (sink->count < sink->size && len < sink->size - sink->count) {
		::memcpy(sink->buf + sink->count, data, len);
		sink->count += len;
		return 0;
	}
	sink->count = sink->size;
	return -1;
}

__weak char *d_path(const struct path *path, char *buf, int buflen)
{
	const char *name = reinterpret_cast<const char *>(path);
	size_t len = ::strlen(name);

	if (buflen < 0 || len + 1 > static_cast<size_t>(buflen))
		return ERR_PTR<char>(-ENAMETOOLONG);
	char *p = buf + buflen - len - 1;
	::memcpy(p, name, len + 1);
	return p;
}

__weak bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	module_record *m = find_module(mod, true);
	if (m->going)
		return false;
	m->refs++;
	return true;
}

__weak void module_put(struct module *mod)
{
	if (!mod)
		return;
	module_record *m = find_module(mod, true);
	m->refs--;
}

__weak int __request_module(bool wait, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(module_request, sizeof(module_request), fmt, args);
	va_end(args);
	if (!module_request_hook)
		return -ENOENT;
	module_request_hook(module_request);
	return 0;
}

__weak void get_random_bytes(void *buf, size_t len)
{
	unsigned char *p = static_cast<unsigned char *>(buf);

	for (size_t i = 0; i < len; i++)
		p[i] = random_pattern_len ? random_pattern[i % random_pattern_len] : random_counter++;
}

__weak struct task_struct *get_current() { return host::as_task(current_task); }
__weak unsigned int task_state(const struct task_struct *p) { return fake(p)->state; }
__weak unsigned int task_flags(const struct task_struct *p) { return fake(p)->flags; }
__weak struct mm_struct *task_mm(const struct task_struct *p) { return reinterpret_cast<struct mm_struct *>(fake(p)->mm); }
__weak int get_nr_threads(const struct task_struct *p) { return fake(p)->nr_threads; }
__weak struct task_struct *task_group_leader(const struct task_struct *p) { return host::as_task(fake(p)->leader); }
__weak struct task_struct *init_task_ptr() { return host::as_task(init_task); }
__weak struct task_struct *next_task(const struct task_struct *p) { return host::as_task(fake(p)->next_proc); }
__weak struct task_struct *next_thread(const struct task_struct *p) { return host::as_task(fake(p)->next_thr); }
__weak int mm_users(const struct mm_struct *mm) { return reinterpret_cast<const host::fake_mm *>(mm)->users; }

__weak unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	host::fake_task *t = fake(p);

	if (t->state != match_state)
		return 0;
	t->waits++;
	return t->switch_on_wait && t->waits > 1 ? t->nvcsw + 1 : t->nvcsw;
}

__weak bool try_get_task_stack(struct task_struct *p)
{
	if (!fake(p)->has_stack)
		return false;
	fake(p)->stack_refs++;
	return true;
}

__weak void put_task_stack(struct task_struct *p) { fake(p)->stack_refs--; }
__weak struct pt_regs *task_pt_regs(struct task_struct *p) { return &fake(p)->regs; }

// Tests set the tick counter directly.
__weak volatile unsigned long jiffies;

extern "C" __weak int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

__weak struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
					 unsigned int fgf_flags, gfp_t gfp)
{
	auto *f = reinterpret_cast<host::fake_file *>(mapping);
	unsigned long first = index - index % f->folio_pages;

	if (static_cast<unsigned long long>(index) * 4096 >= f->size || first >= 64 || !f->cached[first])
		return ERR_PTR<struct folio>(-ENOENT);
	size_t bytes = f->folio_pages * 4096;
	auto *folio = static_cast<fake_folio *>(::calloc(1, sizeof(fake_folio) + bytes));
	folio->file = f;
	folio->first = first;
	folio->pages = f->folio_pages;
	folio->uptodate = !f->stale[first];
	size_t start = first * 4096;
	size_t n = f->size - start < bytes ? f->size - start : bytes;
	::memcpy(folio->bytes, f->data + start, n);
	folios_out++;
	return reinterpret_cast<struct folio *>(folio);
}

__weak void folio_put(struct folio *folio)
{
	folios_out--;
	::free(folio);
}

__weak bool folio_test_uptodate(const struct folio *folio) { return reinterpret_cast<const fake_folio *>(folio)->uptodate; }
__weak loff_t folio_pos(const struct folio *folio) { return reinterpret_cast<const fake_folio *>(folio)->first * 4096LL; }
__weak size_t folio_size(const struct folio *folio) { return reinterpret_cast<const fake_folio *>(folio)->pages * 4096; }

__weak void *kmap_local_folio(struct folio *folio, size_t offset)
{
	kmaps_out++;
	return reinterpret_cast<fake_folio *>(folio)->bytes + offset;
}

__weak void kunmap_local(const void *addr) { kmaps_out--; }

__weak struct address_space *file_mapping(const struct file *file)
{
	return reinterpret_cast<struct address_space *>(const_cast<struct file *>(file));
}

__weak struct file *vma_file(const struct vm_area_struct *vma)
{
	return host::as_file(reinterpret_cast<const host::fake_vma *>(vma)->file);
}

__weak ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	auto *f = reinterpret_cast<host::fake_file *>(file);

	f->reads++;
	if (f->read_error)
		return f->read_error;
	if (*pos < 0)
		return -EINVAL;
	if (static_cast<unsigned long long>(*pos) >= f->size)
		return 0;
	size_t n = f->size - *pos < count ? f->size - *pos : count;
	::memcpy(buf, f->data + *pos, n);
	*pos += n;
	return n;
}

__weak char *file_path(struct file *file, char *buf, int buflen) { return d_path(&file->f_path, buf, buflen); }
