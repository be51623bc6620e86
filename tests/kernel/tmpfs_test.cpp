// tmpfs: holes and writes, the instance's page and inode limits,
// fallocate and its undo, truncation, seals on the data path, mount
// options, shared anonymous memory and the tmpfs rootfs.
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/pagemap.h>
#include <kavro/rcupdate.h>
#include <kavro/read_write.h>
#include <kavro/shmem_fs.h>
#include <kavro/string.h>
#include "deferred_files.h"
#include "file_bytes.h"
#include "free_pages.h"
#include "scratch_mm.h"

namespace {
using ktest_file::byte_at;
using ktest_file::fill;
using ktest_file::open_file;
using ktest_mm::fault;
using ktest_mm::fault_ok;
using ktest_mm::mapped_page;
using ktest_mm::scratch_mm;

constexpr int FALLOC_FL_KEEP_SIZE = 1, FALLOC_FL_PUNCH_HOLE = 2;

// A fresh tmpfs instance at path with the given options.
bool mount_tmpfs(const char *path, const char *options)
{
	const int err = init_mkdir(path, 0755);
	if (err && err != -EEXIST)
		return false;
	static char data[128];
	strscpy(data, options ? options : "", sizeof(data));
	return !init_mount("none", path, "tmpfs", 0, options ? data : nullptr);
}

long falloc(struct file *f, int mode, s64 offset, s64 len) { return f->f_op->fallocate(f, mode, offset, len); }

u64 free_blocks(struct file *f)
{
	struct kstatfs st = {};
	f->f_path.dentry->d_sb->s_op->statfs(f->f_path.dentry, &st);
	return st.f_bfree;
}

void drop(struct file *f, const char *path)
{
	fput(f);
	init_unlink(path);
	release_deferred_files();
}
} // namespace

KTEST(tmpfs, holes_read_as_zeros_without_pages)
{
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_holes", nullptr));
	struct file *f = open_file("/tmpfs_holes/f");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	KEXPECT_TRUE(shmem_mapping(mapping));
	// A write at 10000 makes one page, index 2, zeroed around the data.
	KEXPECT_EQ(fill(f, 10000, 'w', 10), 10);
	KEXPECT_EQ(i_size_read(file_inode(f)), 10010);
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	KEXPECT_FALSE(IS_ERR(filemap_get_folio(mapping, 2)));
	folio_put(filemap_get_folio(mapping, 2));
	KEXPECT_EQ(byte_at(f, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(byte_at(f, 9999), 0);
	KEXPECT_EQ(byte_at(f, 10000), 'w');
	KEXPECT_EQ(byte_at(f, 10009), 'w');
	KEXPECT_EQ(byte_at(f, 10010), -1);
	// Reading the hole allocated nothing.
	static unsigned char buf[2 * PAGE_SIZE];
	s64 pos = 0;
	memset(buf, 0xff, sizeof(buf));
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), static_cast<ssize_t>(sizeof(buf)));
	KEXPECT_EQ(buf[0], 0);
	KEXPECT_EQ(buf[sizeof(buf) - 1], 0);
	KEXPECT_EQ(mapping->nr_pages, 1UL);
	// Seeking finds the data page and the hole after it.
	KEXPECT_EQ(f->f_op->llseek(f, 0, 3), static_cast<s64>(2 * PAGE_SIZE));
	KEXPECT_EQ(f->f_op->llseek(f, 2 * PAGE_SIZE, 4), 10010);
	KEXPECT_EQ(f->f_op->llseek(f, 10010, 3), -ENXIO);
	// Truncating to 5000 keeps page 1's first bytes only.
	KEXPECT_EQ(fill(f, 0, 'a', 2 * PAGE_SIZE), static_cast<ssize_t>(2 * PAGE_SIZE));
	KEXPECT_EQ(do_truncate(&nop_mnt_idmap, f->f_path.dentry, 5000, 0, f), 0);
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	KEXPECT_EQ(do_truncate(&nop_mnt_idmap, f->f_path.dentry, 3 * PAGE_SIZE, 0, f), 0);
	KEXPECT_EQ(byte_at(f, 4999), 'a');
	KEXPECT_EQ(byte_at(f, 5000), 0);
	KEXPECT_EQ(byte_at(f, PAGE_SIZE - 1 + PAGE_SIZE), 0);
	KEXPECT_EQ(mapping->nr_pages, 2UL);
	drop(f, "/tmpfs_holes/f");
}

KTEST(tmpfs, page_limit_and_fallocate)
{
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_small", "size=64k"));
	struct file *a = open_file("/tmpfs_small/a");
	struct file *b = open_file("/tmpfs_small/b");
	KEXPECT_TRUE(a && b);
	if (!a || !b)
		return;
	KEXPECT_EQ(free_blocks(a), 16ULL);
	// A range beyond the limit fails at once, changing nothing.
	KEXPECT_EQ(falloc(a, 0, 0, 1 << 20), -ENOSPC);
	KEXPECT_EQ(a->f_mapping->nr_pages, 0UL);
	KEXPECT_EQ(i_size_read(file_inode(a)), 0);
	// Ten pages written in a; one in b.
	KEXPECT_EQ(fill(a, 0, 'a', 2 * PAGE_SIZE), static_cast<ssize_t>(2 * PAGE_SIZE));
	for (int i = 1; i < 5; i++)
		KEXPECT_EQ(fill(a, 2 * i * PAGE_SIZE, 'a', 2 * PAGE_SIZE), static_cast<ssize_t>(2 * PAGE_SIZE));
	KEXPECT_EQ(fill(b, 0, 'b', 1), 1);
	KEXPECT_EQ(free_blocks(a), 5ULL);
	// Eight pages from b's written one: six fit, the seventh fails and
	// the six go again; the written page stays.
	KEXPECT_EQ(falloc(b, 0, 0, 8 * PAGE_SIZE), -ENOSPC);
	KEXPECT_EQ(b->f_mapping->nr_pages, 1UL);
	KEXPECT_EQ(byte_at(b, 0), 'b');
	KEXPECT_EQ(i_size_read(file_inode(b)), 1);
	KEXPECT_EQ(free_blocks(a), 5ULL);
	// Within the limit: the pages read as zeros; keep-size keeps the size.
	KEXPECT_EQ(falloc(b, FALLOC_FL_KEEP_SIZE, 0, 4 * PAGE_SIZE), 0);
	KEXPECT_EQ(b->f_mapping->nr_pages, 4UL);
	KEXPECT_EQ(i_size_read(file_inode(b)), 1);
	KEXPECT_EQ(falloc(b, 0, 0, 4 * PAGE_SIZE), 0);
	KEXPECT_EQ(i_size_read(file_inode(b)), static_cast<s64>(4 * PAGE_SIZE));
	KEXPECT_EQ(byte_at(b, 3 * PAGE_SIZE), 0);
	KEXPECT_EQ(free_blocks(a), 2ULL);
	// The limit holds for writes too: a partial write, then -ENOSPC.
	s64 pos = 20 * PAGE_SIZE;
	static unsigned char buf[3 * PAGE_SIZE];
	KEXPECT_EQ(kernel_write(a, buf, sizeof(buf), &pos), static_cast<ssize_t>(2 * PAGE_SIZE));
	KEXPECT_EQ(fill(a, 30 * PAGE_SIZE, 'x', 1), -ENOSPC);
	// Punching a hole gives pages back.
	KEXPECT_EQ(falloc(a, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4 * PAGE_SIZE), 0);
	KEXPECT_EQ(byte_at(a, 0), 0);
	KEXPECT_EQ(free_blocks(a), 4ULL);
	KEXPECT_EQ(falloc(a, 8, 0, PAGE_SIZE), -EOPNOTSUPP);
	drop(a, "/tmpfs_small/a");
	drop(b, "/tmpfs_small/b");
	// Everything came back with the files.
	struct file *c = open_file("/tmpfs_small/c");
	KEXPECT_TRUE(c);
	if (c) {
		KEXPECT_EQ(free_blocks(c), 16ULL);
		drop(c, "/tmpfs_small/c");
	}
}

KTEST(tmpfs, inode_limit)
{
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_ino", "nr_inodes=3"));
	// The root takes one.
	struct file *a = open_file("/tmpfs_ino/a");
	struct file *b = open_file("/tmpfs_ino/b");
	KEXPECT_TRUE(a && b);
	KEXPECT_EQ(PTR_ERR(filp_open("/tmpfs_ino/c", O_RDWR | O_CREAT, 0644)), -ENOSPC);
	KEXPECT_EQ(init_link("/tmpfs_ino/a", "/tmpfs_ino/a2"), -ENOSPC);
	KEXPECT_EQ(init_mkdir("/tmpfs_ino/d", 0755), -ENOSPC);
	if (a)
		drop(a, "/tmpfs_ino/a");
	// The space came back.
	KEXPECT_EQ(init_mkdir("/tmpfs_ino/d", 0755), 0);
	if (b)
		drop(b, "/tmpfs_ino/b");
}

KTEST(tmpfs, mount_options)
{
	const struct {
		int line;
		const char *options;
		bool ok;
	} cases[] = {
		{__LINE__, "huge=never", true},   {__LINE__, "huge=always", false},
		{__LINE__, "mpol=default", false}, {__LINE__, "nr_inodes=4194303", true},
		{__LINE__, "nr_inodes=4M", false}, {__LINE__, "size=10%", true},
		{__LINE__, "size=12q", false},     {__LINE__, "inode64", false},
		{__LINE__, "inode32", true},       {__LINE__, "mode=0700,uid=5,gid=6", true},
		{__LINE__, "nr_blocks=2147483648", false},
	};
	for (const auto &c : cases) {
		const bool ok = mount_tmpfs("/tmpfs_opts", c.options);
		KEXPECT_EQ(ok, c.ok);
		if (ok != c.ok)
			printk("tmpfs: option case at line %d\n", c.line);
	}
	// The last good mount shows on top: its root has the mode and owner.
	struct file *root = filp_open("/tmpfs_opts", O_RDONLY | O_DIRECTORY, 0);
	KEXPECT_FALSE(IS_ERR(root));
	if (!IS_ERR(root)) {
		struct inode *inode = file_inode(root);
		KEXPECT_EQ(inode->i_mode & 07777, 0700);
		KEXPECT_EQ(inode->i_uid.val, 5u);
		KEXPECT_EQ(inode->i_gid.val, 6u);
		KEXPECT_EQ(inode->i_size, 40);
		const unsigned long total = totalram_pages();
		struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
		KEXPECT_EQ(sbinfo->max_blocks, total / 2);
		fput(root);
	}
	// Size in percent of memory.
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_pct", "size=50%"));
	struct file *pct = filp_open("/tmpfs_pct", O_RDONLY | O_DIRECTORY, 0);
	if (!IS_ERR(pct)) {
		// Half the memory's bytes, rounded up to whole pages.
		const unsigned long long bytes = static_cast<unsigned long long>(totalram_pages()) * PAGE_SIZE * 50 / 100;
		KEXPECT_EQ(SHMEM_SB(file_inode(pct)->i_sb)->max_blocks, static_cast<unsigned long>((bytes + PAGE_SIZE - 1) / PAGE_SIZE));
		fput(pct);
	}
}

KTEST(tmpfs, seals_guard_the_data_path)
{
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_seal", nullptr));
	struct file *f = open_file("/tmpfs_seal/f");
	KEXPECT_TRUE(f);
	if (!f)
		return;
	KEXPECT_EQ(fill(f, 0, 's', 100), 100);
	struct shmem_inode_info *info = SHMEM_I(file_inode(f));
	// A plain tmpfs file starts sealed against sealing.
	KEXPECT_EQ(info->seals, static_cast<u32>(F_SEAL_SEAL));
	info->seals |= F_SEAL_GROW | F_SEAL_SHRINK;
	KEXPECT_EQ(fill(f, 50, 't', 50), 50);
	KEXPECT_EQ(fill(f, 90, 't', 20), -EPERM);
	KEXPECT_EQ(do_truncate(&nop_mnt_idmap, f->f_path.dentry, 10, 0, f), -EPERM);
	KEXPECT_EQ(do_truncate(&nop_mnt_idmap, f->f_path.dentry, 200, 0, f), -EPERM);
	KEXPECT_EQ(falloc(f, 0, 0, PAGE_SIZE), -EPERM);
	info->seals |= F_SEAL_WRITE;
	KEXPECT_EQ(fill(f, 0, 'u', 1), -EPERM);
	KEXPECT_EQ(falloc(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10), -EPERM);
	KEXPECT_EQ(byte_at(f, 0), 's');
	KEXPECT_EQ(byte_at(f, 50), 't');
	info->seals = F_SEAL_SEAL;
	drop(f, "/tmpfs_seal/f");
}

KTEST(tmpfs, shared_anonymous_memory_is_a_tmpfs_file)
{
	constexpr unsigned long MAP_SHARED_ANON = 0x21;
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(mm);
	if (!mm)
		return;
	for (int round = 0; round < 2; round++) {
		release_deferred_files();
		rcu_barrier();
		const unsigned long before = exact_free_pages();
		unsigned long populate;
		mmap_write_lock(mm);
		const unsigned long addr = mm_do_mmap(mm, nullptr, 0, 2 * PAGE_SIZE, 3, MAP_SHARED_ANON, 0, 0, &populate);
		struct vm_area_struct *vma = addr < TASK_SIZE ? vma_lookup(mm, addr) : nullptr;
		mmap_write_unlock(mm);
		KEXPECT_TRUE(vma && vma->file && shmem_file(vma->file));
		if (!vma || !vma->file)
			return;
		struct address_space *mapping = vma->file->f_mapping;
		KEXPECT_EQ(i_size_read(mapping->host), static_cast<s64>(2 * PAGE_SIZE));
		// A read fault maps a zeroed page of the file, writable at once
		// (no write notification is needed).
		KEXPECT_TRUE(fault_ok(fault(mm, addr + PAGE_SIZE, 0)));
		struct folio *folio = filemap_get_folio(mapping, 1);
		KEXPECT_FALSE(IS_ERR(folio));
		if (!IS_ERR(folio)) {
			KEXPECT_EQ(mapped_page(mm, addr + PAGE_SIZE), &folio->page);
			KEXPECT_TRUE(folio_test_swapbacked(folio));
			folio_put(folio);
		}
		KEXPECT_TRUE(fault_ok(fault(mm, addr, FAULT_FLAG_WRITE)));
		KEXPECT_EQ(mapping->nr_pages, 2UL);
		// Past the mapping's file: nothing else to fault.
		mmap_write_lock(mm);
		KEXPECT_EQ(do_munmap(mm, addr, 2 * PAGE_SIZE, nullptr), 0);
		mmap_write_unlock(mm);
		release_deferred_files();
		rcu_barrier();
		if (round)
			KEXPECT_EQ(exact_free_pages(), before);
	}
	mmput(mm);
}

KTEST(tmpfs, rootfs_is_a_tmpfs)
{
	struct file *root = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KEXPECT_FALSE(IS_ERR(root));
	if (IS_ERR(root))
		return;
	KEXPECT_EQ(file_inode(root)->i_sb->s_magic, TMPFS_MAGIC);
	KEXPECT_EQ(file_inode(root)->i_mode & 07777, 01777);
	fput(root);
}

KTEST(tmpfs, faults_past_the_end_are_bus_errors)
{
	KEXPECT_TRUE(mount_tmpfs("/tmpfs_eof", nullptr));
	struct file *f = open_file("/tmpfs_eof/f");
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	KEXPECT_EQ(fill(f, 0, 'e', PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long a = mm_do_mmap(mm, f, 0, 3 * PAGE_SIZE, 3, 0x1, 0, 0, &populate);
	mmap_write_unlock(mm);
	KEXPECT_LT(a, TASK_SIZE);
	KEXPECT_TRUE(fault_ok(fault(mm, a, FAULT_FLAG_WRITE)));
	// The size is exactly one page: the second page is past the end.
	KEXPECT_EQ(fault(mm, a + PAGE_SIZE, 0), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(fault(mm, a + 2 * PAGE_SIZE, FAULT_FLAG_WRITE), static_cast<vm_fault_t>(VM_FAULT_SIGBUS));
	KEXPECT_EQ(f->f_mapping->nr_pages, 1UL);
	mmput(mm);
	drop(f, "/tmpfs_eof/f");
}
