// The page cache on ramfs files: reads and writes through the cache,
// private and shared file mappings on scratch address spaces, faults past
// the end of file, truncation of mapped files, the index rules and the
// folio lock.
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/ktest_capture.h>
#include <kavro/mm.h>
#include <kavro/mm_page.h>
#include <kavro/mmzone.h>
#include <kavro/page_alloc.h>
#include <kavro/pagemap.h>
#include <kavro/pipe_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/swap.h>
#include <kavro/sysctl.h>
#include <kavro/completion.h>
#include <kavro/timer.h>
#include <kavro/task_struct.h>
#include <x86/pgtable.h>
#include <x86/syscall.h>
#include "deferred_files.h"
#include "file_bytes.h"
#include "free_pages.h"
#include "registered_sysctl.h"
#include "scratch_mm.h"
#include "test_threads.h"

namespace {
using ktest_file::byte_at;
using ktest_file::fill;
using ktest_file::open_file;
using ktest_mm::fault;
using ktest_mm::fault_ok;
using ktest_mm::mapped_page;
using ktest_mm::scratch_mm;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2;
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2;

unsigned long map_file(struct mm_struct *mm, struct file *file, unsigned long len, unsigned long prot,
		       unsigned long flags, unsigned long pgoff = 0)
{
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long ret = mm_do_mmap(mm, file, 0, len, prot, flags, 0, pgoff, &populate);
	mmap_write_unlock(mm);
	return ret;
}

// The byte at addr as the address space sees it; -1 when nothing is mapped.
int peek(struct mm_struct *mm, unsigned long addr)
{
	struct page *page = mapped_page(mm, addr);
	if (!page)
		return -1;
	auto *p = static_cast<unsigned char *>(kmap_local_page(page));
	const int v = p[addr & ~PAGE_MASK];
	kunmap_local_page(p);
	return v;
}

void poke(struct mm_struct *mm, unsigned long addr, unsigned char value)
{
	struct page *page = mapped_page(mm, addr);
	if (!page)
		return;
	auto *p = static_cast<unsigned char *>(kmap_local_page(page));
	p[addr & ~PAGE_MASK] = value;
	kunmap_local_page(p);
}

int truncate_to(struct file *f, s64 size)
{
	return do_truncate(&nop_mnt_idmap, f->f_path.dentry, size, 0, f);
}

// The files live on a ramfs of their own, which uses the generic paths.
bool setup_dir()
{
	static bool mounted;
	if (mounted)
		return true;
	const int err = init_mkdir("/pagecache", 0755);
	if (err && err != -EEXIST)
		return false;
	mounted = !init_mount("none", "/pagecache", "ramfs", 0, nullptr);
	return mounted;
}
} // namespace

KTEST(pagecache, reads_and_writes_go_through_the_cache)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/rw");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	KEXPECT_EQ(mapping, file_inode(f)->i_mapping);
	// A write across a page boundary, leaving a hole of one page before it.
	KEXPECT_EQ(fill(f, 2 * PAGE_SIZE - 10, 0xab, 20), 20);
	KEXPECT_EQ(i_size_read(file_inode(f)), static_cast<s64>(2 * PAGE_SIZE + 10));
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE - 10), 0xab);
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE + 9), 0xab);
	// The zeroed edges of a partially written page, and the hole.
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE - 11), 0);
	KEXPECT_EQ(byte_at(f, 10), 0);
	KEXPECT_EQ(mapping->nr_pages, 3UL);
	// At and past the end: nothing.
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE + 10), -1);
	// A read that spans pages and stops at the end of file.
	static unsigned char buf[PAGE_SIZE];
	s64 pos = 2 * PAGE_SIZE - 12;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 22);
	KEXPECT_EQ(buf[0], 0);
	KEXPECT_EQ(buf[1], 0);
	KEXPECT_EQ(buf[2], 0xab);
	KEXPECT_EQ(buf[21], 0xab);
	KEXPECT_EQ(pos, static_cast<s64>(2 * PAGE_SIZE + 10));
	// Every cached folio is up to date and points back at the file.
	struct folio *folio = filemap_get_folio(mapping, 1);
	KEXPECT_FALSE(IS_ERR(folio));
	if (!IS_ERR(folio)) {
		KEXPECT_TRUE(folio_test_uptodate(folio));
		KEXPECT_EQ(folio_mapping_of(folio), mapping);
		KEXPECT_EQ(folio_index(folio), 1UL);
		KEXPECT_TRUE(folio_test_dirty(folio));
		folio_put(folio);
	}
	KEXPECT_TRUE(IS_ERR(filemap_get_folio(mapping, 3)));
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/rw"), 0);
}

KTEST(pagecache, truncation_zeroes_the_tail_and_drops_pages)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/trunc");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	KEXPECT_EQ(fill(f, 0, 0x5a, 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	KEXPECT_EQ(mapping->nr_pages, 3UL);
	KEXPECT_EQ(truncate_to(f, PAGE_SIZE + 100), 0);
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	// Growing again: the cut-off bytes read as zeros, not as old data.
	KEXPECT_EQ(truncate_to(f, 3 * PAGE_SIZE), 0);
	KEXPECT_EQ(byte_at(f, PAGE_SIZE + 99), 0x5a);
	KEXPECT_EQ(byte_at(f, PAGE_SIZE + 100), 0);
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE + 5), 0);
	// Ranges inside one page zero without removing anything.
	truncate_inode_pages_range(mapping, 100, 200);
	KEXPECT_EQ(byte_at(f, 99), 0x5a);
	KEXPECT_EQ(byte_at(f, 100), 0);
	KEXPECT_EQ(byte_at(f, 200), 0);
	KEXPECT_EQ(byte_at(f, 201), 0x5a);
	KEXPECT_EQ(mapping->nr_pages, 3UL);
	// A range ending one byte short of a page keeps that byte and the page.
	KEXPECT_EQ(fill(f, 0, 0x5a, 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	truncate_inode_pages_range(mapping, 0, 2 * PAGE_SIZE - 2);
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE - 2), 0);
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE - 1), 0x5a);
	// Whole pages go wholly, with nothing zeroed around them; value
	// entries in the range go too.
	KEXPECT_EQ(fill(f, 0, 0x5a, 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	xa_store(&mapping->pages, 3, xa_mk_value(3), GFP_KERNEL);
	truncate_inode_pages_range(mapping, 3 * PAGE_SIZE, 4 * PAGE_SIZE - 1);
	KEXPECT_EQ(xa_load(&mapping->pages, 3), nullptr);
	truncate_inode_pages_range(mapping, 0, 2 * PAGE_SIZE - 1);
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	KEXPECT_TRUE(IS_ERR(filemap_get_folio(mapping, 0)));
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE), 0x5a);
	// A size one byte into a page keeps that byte.
	KEXPECT_EQ(fill(f, 0, 0x5a, 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	KEXPECT_EQ(truncate_to(f, PAGE_SIZE + 1), 0);
	KEXPECT_EQ(byte_at(f, PAGE_SIZE), 0x5a);
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/trunc"), 0);
}

KTEST(pagecache, pages_go_back_when_the_file_goes)
{
	KEXPECT_TRUE(setup_dir());
	// Warm the caches the run allocates from.
	for (int round = 0; round < 2; round++) {
		// Earlier tests' files and freed objects go first.
		release_deferred_files();
		rcu_barrier();
		const unsigned long before = exact_free_pages();
		struct file *f = open_file("/pagecache/gone");
		KEXPECT_TRUE(f);
		if (!f)
			return;
		KEXPECT_EQ(fill(f, 0, 1, 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
		KEXPECT_EQ(fill(f, 40 * PAGE_SIZE, 1, 1), 1);
		KEXPECT_EQ(f->f_mapping->nr_pages, 4UL);
		fput(f);
		KEXPECT_EQ(init_unlink("/pagecache/gone"), 0);
		release_deferred_files();
		rcu_barrier();
		if (round)
			KEXPECT_EQ(exact_free_pages(), before);
	}
}

KTEST(pagecache, private_mappings_see_the_file_until_they_write)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/priv");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 'a', 2 * PAGE_SIZE), static_cast<ssize_t>(2 * PAGE_SIZE));
	const unsigned long addr = map_file(mm, f, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KEXPECT_LT(addr, TASK_SIZE);
	KEXPECT_TRUE(fault_ok(fault(mm, addr, 0)));
	KEXPECT_EQ(peek(mm, addr), 'a');
	// Read-only until written, and the very page of the cache.
	KEXPECT_FALSE(read_user_pte(mm, addr) & _PAGE_RW);
	struct folio *cached = filemap_get_folio(f->f_mapping, 0);
	KEXPECT_EQ(mapped_page(mm, addr), &cached->page);
	KEXPECT_EQ(static_cast<int>(cached->page.page_type), 0);
	folio_put(cached);
	// A write through the file is seen by a page not yet copied.
	KEXPECT_EQ(fill(f, 0, 'b', 1), 1);
	KEXPECT_EQ(peek(mm, addr), 'b');
	// A write fault copies the page: the file keeps its bytes.
	KEXPECT_TRUE(fault_ok(fault(mm, addr + PAGE_SIZE, FAULT_FLAG_WRITE)));
	KEXPECT_TRUE(read_user_pte(mm, addr + PAGE_SIZE) & _PAGE_RW);
	poke(mm, addr + PAGE_SIZE, 'z');
	KEXPECT_EQ(byte_at(f, PAGE_SIZE), 'a');
	KEXPECT_EQ(peek(mm, addr + PAGE_SIZE), 'z');
	KEXPECT_TRUE(fault_ok(fault(mm, addr, FAULT_FLAG_WRITE)));
	KEXPECT_NE(mapped_page(mm, addr), &filemap_get_folio(f->f_mapping, 0)->page);
	folio_put(filemap_get_folio(f->f_mapping, 0));
	mmput(mm);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/priv"), 0);
}

KTEST(pagecache, shared_mappings_write_the_file)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/shared");
	struct mm_struct *mm = scratch_mm();
	struct mm_struct *mm2 = scratch_mm();
	KEXPECT_TRUE(f && mm && mm2);
	if (!f || !mm || !mm2)
		return;
	KEXPECT_EQ(fill(f, 0, 'x', PAGE_SIZE + 1), static_cast<ssize_t>(PAGE_SIZE + 1));
	const unsigned long a = map_file(mm, f, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
	const unsigned long b = map_file(mm2, f, PAGE_SIZE, PROT_READ, MAP_SHARED, 1);
	KEXPECT_LT(a, TASK_SIZE);
	KEXPECT_LT(b, TASK_SIZE);
	// Both may be written (shared, and the file is open for writing).
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 2);
	KEXPECT_TRUE(fault_ok(fault(mm, a + PAGE_SIZE, FAULT_FLAG_WRITE)));
	KEXPECT_TRUE(read_user_pte(mm, a + PAGE_SIZE) & _PAGE_RW);
	poke(mm, a + PAGE_SIZE, 'y');
	KEXPECT_EQ(byte_at(f, PAGE_SIZE), 'y');
	// The second address space maps the same page, offset by its pgoff.
	KEXPECT_TRUE(fault_ok(fault(mm2, b, 0)));
	KEXPECT_EQ(peek(mm2, b), 'y');
	KEXPECT_EQ(mapped_page(mm2, b), mapped_page(mm, a + PAGE_SIZE));
	// A read fault first, then a write to the same entry.
	KEXPECT_TRUE(fault_ok(fault(mm, a, 0)));
	KEXPECT_FALSE(read_user_pte(mm, a) & _PAGE_RW);
	KEXPECT_TRUE(fault_ok(fault(mm, a, FAULT_FLAG_WRITE)));
	KEXPECT_TRUE(read_user_pte(mm, a) & _PAGE_RW);
	KEXPECT_EQ(mapped_page(mm, a), &filemap_get_folio(f->f_mapping, 0)->page);
	folio_put(filemap_get_folio(f->f_mapping, 0));
	mmput(mm);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 1);
	mmput(mm2);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 0);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/shared"), 0);
}

KTEST(pagecache, mapping_checks)
{
	KEXPECT_TRUE(setup_dir());
	struct file *rw = open_file("/pagecache/modes");
	struct file *ro = filp_open("/pagecache/modes", O_RDONLY, 0);
	struct file *wo = filp_open("/pagecache/modes", O_WRONLY, 0);
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(rw && !IS_ERR(ro) && !IS_ERR(wo) && mm);
	if (!rw || IS_ERR(ro) || IS_ERR(wo) || !mm)
		return;
	const struct {
		int line;
		struct file *file;
		unsigned long prot, flags;
		long expect; // 0: a mapping
	} cases[] = {
		{__LINE__, ro, PROT_READ | PROT_WRITE, MAP_SHARED, -EACCES},
		{__LINE__, ro, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0},
		{__LINE__, ro, PROT_READ, MAP_SHARED, 0},
		{__LINE__, wo, PROT_WRITE, MAP_SHARED, -EACCES},
		{__LINE__, rw, PROT_READ, 0x3 | 0x200, -EOPNOTSUPP},
		{__LINE__, rw, PROT_READ, 0x1 | 0x200, 0},
		{__LINE__, rw, PROT_READ, 0xf, -EINVAL},
	};
	for (const auto &c : cases) {
		const unsigned long ret = map_file(mm, c.file, PAGE_SIZE, c.prot, c.flags);
		if (c.expect)
			KEXPECT_EQ(static_cast<long>(ret), c.expect);
		else
			KEXPECT_LT(ret, TASK_SIZE);
		if (c.expect && static_cast<long>(ret) != c.expect)
			printk("pagecache: mapping case at line %d\n", c.line);
	}
	// A read-only shared mapping can never become writable.
	const unsigned long addr = map_file(mm, ro, PAGE_SIZE, PROT_READ, MAP_SHARED);
	KEXPECT_EQ(mm_mprotect(mm, addr, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
	// A mapping whose last page number would wrap.
	KEXPECT_EQ(static_cast<long>(map_file(mm, rw, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0xFFFFFFFFUL)),
		   static_cast<long>(-EOVERFLOW));
	mmput(mm);
	fput(ro);
	fput(wo);
	fput(rw);
	KEXPECT_EQ(init_unlink("/pagecache/modes"), 0);
}

KTEST(pagecache, faults_past_the_end_are_bus_errors)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/eof");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 'e', PAGE_SIZE + 1), static_cast<ssize_t>(PAGE_SIZE + 1));
	const unsigned long a = map_file(mm, f, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
	const unsigned long p = map_file(mm, f, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	// The page holding the last byte maps, with zeros after it.
	KEXPECT_TRUE(fault_ok(fault(mm, a + PAGE_SIZE, 0)));
	KEXPECT_EQ(peek(mm, a + PAGE_SIZE), 'e');
	KEXPECT_EQ(peek(mm, a + PAGE_SIZE + 1), 0);
	// The next one does not, for reads, writes and private copies alike.
	KEXPECT_EQ(fault(mm, a + 2 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(fault(mm, a + 2 * PAGE_SIZE, FAULT_FLAG_WRITE), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(fault(mm, p + 3 * PAGE_SIZE, FAULT_FLAG_WRITE), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(f->f_mapping->nr_pages, 2UL);
	mmput(mm);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/eof"), 0);
}

KTEST(pagecache, truncation_unmaps_mapped_pages)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/tmap");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 't', 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	const unsigned long s = map_file(mm, f, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
	const unsigned long p = map_file(mm, f, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	for (unsigned long i = 0; i < 3; i++) {
		KEXPECT_TRUE(fault_ok(fault(mm, s + i * PAGE_SIZE, FAULT_FLAG_WRITE)));
		KEXPECT_TRUE(fault_ok(fault(mm, p + i * PAGE_SIZE, i == 2 ? static_cast<unsigned int>(FAULT_FLAG_WRITE) : 0u)));
	}
	poke(mm, p + 2 * PAGE_SIZE, 'c');
	KEXPECT_EQ(truncate_to(f, PAGE_SIZE / 2), 0);
	// Shared and private entries past the end are gone, private copies
	// included; the page holding the new end stays, zeroed past it.
	KEXPECT_EQ(read_user_pte(mm, s + PAGE_SIZE), 0ULL);
	KEXPECT_EQ(read_user_pte(mm, p + PAGE_SIZE), 0ULL);
	KEXPECT_EQ(read_user_pte(mm, p + 2 * PAGE_SIZE), 0ULL);
	KEXPECT_EQ(peek(mm, s), 't');
	KEXPECT_EQ(peek(mm, s + PAGE_SIZE / 2), 0);
	KEXPECT_EQ(f->f_mapping->nr_pages, 1UL);
	KEXPECT_EQ(fault(mm, s + PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(fault(mm, p + 2 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	// Growing the file again brings fresh zero pages (a major fault: the
	// page was not cached).
	KEXPECT_EQ(truncate_to(f, 3 * PAGE_SIZE), 0);
	KEXPECT_EQ(fault(mm, p + 2 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_MAJOR));
	KEXPECT_EQ(peek(mm, p + 2 * PAGE_SIZE), 0);
	mmput(mm);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/tmap"), 0);
}

KTEST(pagecache, index_rules)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/index");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	struct page *p1 = alloc_page(GFP_KERNEL);
	struct page *p2 = alloc_page(GFP_KERNEL);
	struct folio *a = page_folio(p1), *b = page_folio(p2);
	KEXPECT_EQ(filemap_add_folio(mapping, a, 5, GFP_KERNEL), 0);
	KEXPECT_TRUE(folio_test_locked(a));
	// This processor's LRU batch holds it until drained.
	lru_add_drain();
	KEXPECT_EQ(folio_ref_count(a), 2);
	// A second folio at the same place is refused untouched.
	KEXPECT_EQ(filemap_add_folio(mapping, b, 5, GFP_KERNEL), -EEXIST);
	KEXPECT_FALSE(folio_test_locked(b));
	KEXPECT_EQ(folio_mapping_of(b), nullptr);
	KEXPECT_EQ(folio_ref_count(b), 1);
	// A value entry is replaced and reported.
	xa_store(&mapping->pages, 9, xa_mk_value(77), GFP_KERNEL);
	void *shadow = nullptr;
	__set_bit(PG_locked, &b->page.flags);
	KEXPECT_EQ(__filemap_add_folio(mapping, b, 9, GFP_KERNEL, &shadow), 0);
	KEXPECT_EQ(shadow, xa_mk_value(77));
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	// Misses and batches.
	KEXPECT_EQ(page_cache_next_miss(mapping, 5, 10), 6UL);
	KEXPECT_EQ(page_cache_prev_miss(mapping, 5, 10), 4UL);
	struct folio_batch fb;
	folio_batch_init(&fb);
	unsigned long start = 0;
	KEXPECT_EQ(filemap_get_folios(mapping, &start, ULONG_MAX, &fb), 2u);
	KEXPECT_EQ(start, ULONG_MAX);
	folio_batch_release(&fb);
	start = 6;
	KEXPECT_EQ(filemap_get_folios(mapping, &start, 8, &fb), 0u);
	KEXPECT_EQ(start, 9UL);
	KEXPECT_TRUE(filemap_range_has_page(mapping, 5 * PAGE_SIZE, 5 * PAGE_SIZE));
	KEXPECT_FALSE(filemap_range_has_page(mapping, 6 * PAGE_SIZE, 9 * PAGE_SIZE - 1));
	KEXPECT_FALSE(filemap_range_has_page(mapping, 9 * PAGE_SIZE, 5 * PAGE_SIZE));
	folio_unlock(a);
	folio_unlock(b);
	folio_put(a);
	folio_put(b);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/index"), 0);
}

KTEST(pagecache, writeback_errors_are_reported_once)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f1 = open_file("/pagecache/err");
	struct file *f2 = filp_open("/pagecache/err", O_RDONLY, 0);
	KEXPECT_TRUE(f1 && !IS_ERR(f2));
	if (!f1 || IS_ERR(f2))
		return;
	struct address_space *mapping = f1->f_mapping;
	set_bit(AS_EIO, &mapping->flags);
	set_bit(AS_ENOSPC, &mapping->flags);
	KEXPECT_EQ(filemap_check_errors(mapping), -EIO);
	KEXPECT_EQ(filemap_check_errors(mapping), 0);
	mapping_set_error(mapping, -EIO);
	KEXPECT_EQ(file_check_and_advance_wb_err(f1), -EIO);
	KEXPECT_EQ(file_check_and_advance_wb_err(f1), 0);
	KEXPECT_EQ(file_check_and_advance_wb_err(f2), -EIO);
	// A file opened after the error was seen does not see it.
	struct file *f3 = filp_open("/pagecache/err", O_RDONLY, 0);
	KEXPECT_EQ(file_check_and_advance_wb_err(f3), 0);
	KEXPECT_EQ(filemap_check_errors(mapping), 0);
	fput(f3);
	fput(f2);
	fput(f1);
	KEXPECT_EQ(init_unlink("/pagecache/err"), 0);
}

namespace {
struct lock_race {
	struct folio *folio;
	int killable;
	int result;
	bool got_it;
	struct completion started, done;
};

int lock_waiter(void *arg)
{
	auto *r = static_cast<struct lock_race *>(arg);
	complete(&r->started);
	if (r->killable) {
		r->result = folio_lock_killable(r->folio);
	} else {
		folio_lock(r->folio);
		r->result = 0;
	}
	r->got_it = folio_test_locked(r->folio) && !r->result;
	if (!r->result)
		folio_unlock(r->folio);
	complete(&r->done);
	return 0;
}
} // namespace

KTEST(pagecache, folio_lock_waits_and_hands_over)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct folio *folio = page_folio(page);
	struct lock_race r = {};
	r.folio = folio;
	init_completion(&r.started);
	init_completion(&r.done);
	KEXPECT_TRUE(folio_trylock(folio));
	KEXPECT_FALSE(folio_trylock(folio));
	struct task_struct *t = start_test_thread(lock_waiter, &r, "folio_waiter");
	KEXPECT_FALSE(IS_ERR(t));
	wait_for_completion(&r.started);
	// The waiter sleeps with the waiters bit set until the unlock.
	for (int i = 0; i < 100 && !folio_test_waiters(folio); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(folio_test_waiters(folio));
	KEXPECT_FALSE(completion_done(&r.done));
	folio_unlock(folio);
	wait_for_completion(&r.done);
	KEXPECT_TRUE(r.got_it);
	KEXPECT_FALSE(folio_test_locked(folio));
	KEXPECT_FALSE(folio_test_waiters(folio));

	// A killable waiter hit by SIGKILL gives up without the lock.
	struct lock_race k = {};
	k.folio = folio;
	k.killable = 1;
	init_completion(&k.started);
	init_completion(&k.done);
	folio_lock(folio);
	t = start_test_thread(lock_waiter, &k, "folio_killable");
	wait_for_completion(&k.started);
	for (int i = 0; i < 100 && !folio_test_waiters(folio); i++)
		schedule_timeout_uninterruptible(1);
	t->private_pending.signal.sig |= 1ull << (SIGKILL - 1);
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	wake_up_state(t, TASK_WAKEKILL);
	wait_for_completion(&k.done);
	KEXPECT_EQ(k.result, -EINTR);
	KEXPECT_FALSE(k.got_it);
	KEXPECT_TRUE(folio_test_locked(folio));
	folio_unlock(folio);
	__free_pages(page, 0);
}

namespace {
int write_drop_caches(const char *text)
{
	const struct ctl_table *t = ktest_registered_sysctl("vm", "drop_caches");
	if (!t)
		return -ENOENT;
	char buf[8];
	strscpy(buf, text);
	size_t len = strlen(text);
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf, &len, &pos);
}
} // namespace

KTEST(pagecache, advice_and_drop_caches)
{
	constexpr int NORMAL = 0, RANDOM = 1, SEQUENTIAL = 2, WILLNEED = 3, DONTNEED = 4;
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/advice");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	KEXPECT_EQ(fill(f, 10 * PAGE_SIZE - 1, 'z', 1), 1);
	// On a file system without a device advice is accepted and does nothing.
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, WILLNEED), 0);
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, 6), -EINVAL);
	KEXPECT_EQ(vfs_fadvise(f, 0, -1, NORMAL), -EINVAL);
	struct file *pipe[2];
	KEXPECT_EQ(create_pipe_files(pipe, 0), 0);
	KEXPECT_EQ(vfs_fadvise(pipe[0], 0, 0, NORMAL), -ESPIPE);
	fput(pipe[0]);
	fput(pipe[1]);
	// The same file system as if it stood on a device.
	struct file_system_type *type = file_inode(f)->i_sb->s_type;
	type->fs_flags |= FSTF_REQUIRES_DEV;
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, SEQUENTIAL), 0);
	KEXPECT_EQ(file_ra(f)->ra_pages, 64u);
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, RANDOM), 0);
	KEXPECT_TRUE(f->f_mode & FM_RANDOM);
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, NORMAL), 0);
	KEXPECT_EQ(file_ra(f)->ra_pages, 32u);
	KEXPECT_FALSE(f->f_mode & FM_RANDOM);
	// Will-need reads the holes in (clean pages of zeros).
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, WILLNEED), 0);
	KEXPECT_EQ(mapping->nr_pages, 10UL);
	// Don't-need drops whole clean pages only.
	KEXPECT_EQ(vfs_fadvise(f, 100, 4000, DONTNEED), 0);
	KEXPECT_EQ(mapping->nr_pages, 10UL);
	KEXPECT_EQ(vfs_fadvise(f, 0, PAGE_SIZE, DONTNEED), 0);
	KEXPECT_EQ(mapping->nr_pages, 9UL);
	KEXPECT_TRUE(IS_ERR(filemap_get_folio(mapping, 0)));
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, DONTNEED), 0);
	// The written (dirty) page stays.
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	KEXPECT_EQ(byte_at(f, 10 * PAGE_SIZE - 1), 'z');
	// drop_caches drops the clean pages of every file, and only those.
	KEXPECT_EQ(vfs_fadvise(f, 0, 0, WILLNEED), 0);
	KEXPECT_EQ(mapping->nr_pages, 10UL);
	type->fs_flags &= ~FSTF_REQUIRES_DEV;
	KEXPECT_EQ(write_drop_caches("5"), -EINVAL);
	KEXPECT_EQ(write_drop_caches("0"), -EINVAL);
	KEXPECT_EQ(mapping->nr_pages, 10UL);
	KEXPECT_EQ(write_drop_caches("1"), 0);
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	KEXPECT_EQ(byte_at(f, 10 * PAGE_SIZE - 2), 0);
	// The readahead and fadvise calls on descriptors.
	int fds[2];
	KEXPECT_EQ(do_pipe_flags(fds, 0), 0);
	KEXPECT_EQ(ksys_readahead(fds[0], 0, 10), -EINVAL);
	KEXPECT_EQ(ksys_readahead(fds[1], 0, 10), -EBADF);
	KEXPECT_EQ(ksys_fadvise64_64(fds[0], 0, 0, NORMAL), -ESPIPE);
	close_fd(static_cast<unsigned int>(fds[0]));
	close_fd(static_cast<unsigned int>(fds[1]));
	KEXPECT_EQ(ksys_fadvise64_64(fds[0], 0, 0, NORMAL), -EBADF);
	const int fd = get_unused_fd_flags(0);
	KEXPECT_GE(fd, 0);
	if (fd >= 0) {
		fd_install(static_cast<unsigned int>(fd), get_file(f));
		KEXPECT_EQ(ksys_readahead(fd, 0, PAGE_SIZE), 0);
		close_fd(static_cast<unsigned int>(fd));
	}
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/advice"), 0);
}

// Mappings cut by mprotect and moved by mremap stay on the file's list
// with their new ranges: truncation finds every piece.
KTEST(pagecache, split_and_moved_mappings_are_truncated)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/split");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 'p', 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	KEXPECT_EQ(fill(f, 3 * PAGE_SIZE, 'p', PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
	const unsigned long a = map_file(mm, f, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
	KEXPECT_EQ(mm_mprotect(mm, a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	const unsigned long moved = mm_mremap(mm, a + 2 * PAGE_SIZE, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 3, a + 64 * PAGE_SIZE);
	KEXPECT_EQ(moved, a + 64 * PAGE_SIZE);
	unsigned long pieces[] = {a, a + PAGE_SIZE, moved, moved + PAGE_SIZE};
	for (unsigned long addr : pieces)
		KEXPECT_TRUE(fault_ok(fault(mm, addr, 0)));
	KEXPECT_EQ(peek(mm, moved + PAGE_SIZE), 'p');
	int links = 0;
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &f->f_mapping->i_mmap, 0, ULONG_MAX)
		links++;
	KEXPECT_EQ(links, 3);
	KEXPECT_EQ(truncate_to(f, PAGE_SIZE), 0);
	KEXPECT_NE(read_user_pte(mm, a), 0ULL);
	for (unsigned int i = 1; i < 4; i++)
		KEXPECT_EQ(read_user_pte(mm, pieces[i]), 0ULL);
	KEXPECT_EQ(fault(mm, moved, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	mmput(mm);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/split"), 0);
}

// The page dump names the mapping's inode and file name.
KTEST(pagecache, dump_mapping_names_the_file)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/named");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	const struct {
		const struct address_space *mapping;
		const char *expect;
	} cases[] = {
		{f->f_mapping, "dentry name(?):\"named\""},
		{reinterpret_cast<const struct address_space *>(0xfffff000UL), "invalid mapping:"},
	};
	for (const auto &c : cases) {
		ktest_log::capture_start();
		dump_mapping(c.mapping);
		ktest_log::capture_stop();
		const size_t n = ktest_log::captured_len < sizeof(ktest_log::captured) ? ktest_log::captured_len
										       : sizeof(ktest_log::captured) - 1;
		ktest_log::captured[n] = '\0';
		KEXPECT_TRUE(strstr(ktest_log::captured, c.expect) != nullptr);
	}
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/named"), 0);
}

// A read fault maps the cached neighbours of its page too, within its
// mapping and the file, and never the page past the end; write faults and
// pages not cached are left to their own faults.
KTEST(pagecache, fault_around_maps_cached_neighbours)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/around");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	// Pages 0-5 cached, page 6 not (a hole past the written part), size
	// 7 pages plus one byte; the mapping covers 10 pages.
	KEXPECT_EQ(fill(f, 0, 'n', 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	KEXPECT_EQ(fill(f, 3 * PAGE_SIZE, 'n', 3 * PAGE_SIZE), static_cast<ssize_t>(3 * PAGE_SIZE));
	KEXPECT_EQ(truncate_to(f, 7 * PAGE_SIZE + 1), 0);
	KEXPECT_EQ(f->f_mapping->nr_pages, 6UL);
	const unsigned long a = map_file(mm, f, 10 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	KEXPECT_EQ(fault(mm, a + 2 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_NOPAGE));
	for (unsigned long i = 0; i < 6; i++)
		KEXPECT_EQ(peek(mm, a + i * PAGE_SIZE), 'n');
	KEXPECT_EQ(read_user_pte(mm, a + 6 * PAGE_SIZE), 0ULL);
	KEXPECT_EQ(percpu_counter_sum(&mm->rss_stat[MM_FILEPAGES]), 6);
	// The uncached page comes from its own (major) fault.
	KEXPECT_EQ(fault(mm, a + 6 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_MAJOR));
	KEXPECT_EQ(fault(mm, a + 8 * PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	// With fault-around off only the faulting page is mapped.
	struct mm_struct *mm2 = scratch_mm();
	const unsigned long saved = fault_around_pages;
	fault_around_pages = 1;
	const unsigned long b = map_file(mm2, f, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED);
	KEXPECT_EQ(fault(mm2, b + PAGE_SIZE, 0), 0u);
	KEXPECT_EQ(read_user_pte(mm2, b), 0ULL);
	fault_around_pages = saved;
	// The knob: byte counts, rounded down to a power of two of pages.
	const struct {
		u64 bytes;
		int ret;
		unsigned long pages;
	} knob[] = {
		{4096, 0, 1}, {100000, 0, 16}, {0, 0, 1}, {2101247, 0, 512}, {2101248, -EINVAL, 512}, {65536, 0, 16},
	};
	for (const auto &k : knob) {
		KEXPECT_EQ(fault_around_bytes_set(k.bytes), k.ret);
		KEXPECT_EQ(fault_around_pages, k.pages);
	}
	fault_around_pages = saved;
	mmput(mm2);
	mmput(mm);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/around"), 0);
}

// A fork's copy shares the file's pages: shared mappings stay shared,
// private ones copy on write, and both copies join the file's mappings.
KTEST(pagecache, duplicated_file_mappings)
{
	KEXPECT_TRUE(setup_dir());
	struct file *f = open_file("/pagecache/fork");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 'o', PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
	const unsigned long s = map_file(mm, f, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED);
	const unsigned long p = map_file(mm, f, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KEXPECT_TRUE(fault_ok(fault(mm, s, FAULT_FLAG_WRITE)));
	KEXPECT_TRUE(fault_ok(fault(mm, p, 0)));
	struct mm_struct *child = dup_mm(nullptr, mm);
	KEXPECT_TRUE(child);
	if (!child)
		return;
	int links = 0;
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &f->f_mapping->i_mmap, 0, ULONG_MAX)
		links++;
	KEXPECT_EQ(links, 4);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 2);
	// The shared page is one page for both; the child's write is seen.
	KEXPECT_TRUE(fault_ok(fault(child, s, FAULT_FLAG_WRITE)));
	poke(child, s, 'c');
	KEXPECT_EQ(peek(mm, s), 'c');
	KEXPECT_EQ(byte_at(f, 0), 'c');
	// A private write in the child copies; the parent sees the file.
	KEXPECT_TRUE(fault_ok(fault(child, p, FAULT_FLAG_WRITE)));
	poke(child, p, 'x');
	KEXPECT_EQ(peek(mm, p), 'c');
	KEXPECT_EQ(byte_at(f, 0), 'c');
	mmput(child);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 1);
	mmput(mm);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 0);
	fput(f);
	KEXPECT_EQ(init_unlink("/pagecache/fork"), 0);
}
