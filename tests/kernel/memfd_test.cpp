// memfd_create and file seals: flag and name checks, the no-exec seal,
// adding and reading seals through fcntl, write seals against shared
// writable mappings and pinned pages.
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/memfd.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/read_write.h>
#include <kavro/shmem_fs.h>
#include <kavro/string.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "scratch_mm.h"
#include "user_pages.h"

namespace {
using ktest_mm::scratch_mm;

constexpr unsigned long UNAME = ktest_user::USER_BASE + 0x300000;
constexpr unsigned long UNMAPPED = UNAME + 0x10000;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2;

long call(long (*fn)(const struct pt_regs *), unsigned long bx, unsigned long cx = 0, unsigned long dx = 0)
{
	struct pt_regs regs = {};
	regs.bx = bx;
	regs.cx = cx;
	regs.dx = dx;
	return fn(&regs);
}

char *name_page()
{
	static char *page;
	if (!page)
		page = static_cast<char *>(ktest_user::map_user_page(UNAME));
	return page;
}

// memfd_create with a name of len 'm' characters.
long create(unsigned int flags, size_t len = 4)
{
	char *p = name_page();
	if (!p)
		return -ENOMEM;
	memset(p, 'm', len);
	p[len] = '\0';
	return call(__ia32_sys_memfd_create, UNAME, flags);
}

long seals_of(long fd) { return call(__ia32_sys_fcntl64, static_cast<unsigned long>(fd), F_GET_SEALS); }
long add_seals(long fd, unsigned int seals)
{
	return call(__ia32_sys_fcntl64, static_cast<unsigned long>(fd), F_ADD_SEALS, seals);
}
void close_fd(long fd) { call(__ia32_sys_close, static_cast<unsigned long>(fd)); }

unsigned long map(struct mm_struct *mm, struct file *file, unsigned long prot, unsigned long flags)
{
	unsigned long populate;
	mmap_write_lock(mm);
	const unsigned long ret = mm_do_mmap(mm, file, 0, PAGE_SIZE, prot, flags, 0, 0, &populate);
	mmap_write_unlock(mm);
	return ret;
}
} // namespace

KTEST(memfd, flags_and_names)
{
	const struct {
		int line;
		unsigned int flags;
		size_t len;
		long expect; // 1: a descriptor
	} cases[] = {
		{__LINE__, 0x18, 4, -EINVAL},   // exec with no-exec seal
		{__LINE__, 0x20, 4, -EINVAL},   // no such flag
		{__LINE__, 0x04, 4, -ENOSYS},   // huge pages are not offered
		{__LINE__, 0x04 | (21u << 26), 4, -ENOSYS},
		{__LINE__, 0x04 | 0x100, 4, -EINVAL},
		{__LINE__, 0, 249, 1},          // "memfd:" + 249 = 255
		{__LINE__, 0, 250, -EINVAL},
		{__LINE__, 0x01, 0, 1},         // an empty name is a name
	};
	for (const auto &c : cases) {
		const long fd = create(c.flags, c.len);
		if (c.expect == 1) {
			KEXPECT_GE(fd, 0L);
			if (fd >= 0)
				close_fd(fd);
		} else {
			KEXPECT_EQ(fd, c.expect);
			if (fd != c.expect)
				printk("memfd: case at line %d\n", c.line);
		}
	}
	KEXPECT_EQ(call(__ia32_sys_memfd_create, UNMAPPED, 0), -EFAULT);
	// Close-on-exec as asked; the file is a tmpfs file, empty, read-write.
	const long fd = create(0x01);
	KEXPECT_GE(fd, 0L);
	if (fd < 0)
		return;
	KEXPECT_TRUE(get_close_on_exec(static_cast<unsigned int>(fd)));
	struct file *f = fget(static_cast<unsigned int>(fd));
	KEXPECT_TRUE(f && shmem_file(f));
	if (f) {
		KEXPECT_EQ(i_size_read(file_inode(f)), 0);
		KEXPECT_TRUE((f->f_mode & (FM_READ | FM_WRITE | FM_PREAD | FM_PWRITE)) ==
			     (FM_READ | FM_WRITE | FM_PREAD | FM_PWRITE));
		KEXPECT_EQ(inode_nlink(file_inode(f)), 0u);
		fput(f);
	}
	close_fd(fd);
}

KTEST(memfd, sealing_is_asked_for)
{
	// Without allow-sealing: sealed against sealing.
	long fd = create(0);
	KEXPECT_GE(fd, 0L);
	KEXPECT_EQ(seals_of(fd), static_cast<long>(F_SEAL_SEAL));
	KEXPECT_EQ(add_seals(fd, F_SEAL_GROW), -EPERM);
	close_fd(fd);
	// No-exec seal: execute bits gone, the exec seal set, sealable.
	fd = create(0x08);
	struct file *f = fget(static_cast<unsigned int>(fd));
	KEXPECT_TRUE(f);
	if (f) {
		KEXPECT_EQ(file_inode(f)->i_mode & S_IXUGO, 0);
		fput(f);
	}
	KEXPECT_EQ(seals_of(fd), static_cast<long>(F_SEAL_EXEC));
	KEXPECT_EQ(add_seals(fd, F_SEAL_SHRINK), 0);
	KEXPECT_EQ(seals_of(fd), static_cast<long>(F_SEAL_EXEC | F_SEAL_SHRINK));
	close_fd(fd);
	// An executable memory file sealed against exec is frozen whole.
	fd = create(0x02);
	KEXPECT_EQ(seals_of(fd), 0L);
	KEXPECT_EQ(add_seals(fd, 0x40), -EINVAL);
	KEXPECT_EQ(add_seals(fd, F_SEAL_EXEC), 0);
	KEXPECT_EQ(seals_of(fd), static_cast<long>(F_SEAL_EXEC | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE |
						   F_SEAL_FUTURE_WRITE));
	KEXPECT_EQ(add_seals(fd, F_SEAL_SEAL), 0);
	KEXPECT_EQ(add_seals(fd, 0), -EPERM);
	KEXPECT_EQ(seals_of(fd), static_cast<long>(F_ALL_SEALS));
	close_fd(fd);
	// Only a file open for writing takes seals; only tmpfs files have them.
	fd = create(0x02);
	f = fget(static_cast<unsigned int>(fd));
	if (f) {
		struct file *ro = alloc_file_clone(f, O_RDONLY, f->f_op);
		KEXPECT_FALSE(IS_ERR(ro));
		if (!IS_ERR(ro)) {
			KEXPECT_EQ(memfd_fcntl(ro, F_ADD_SEALS, F_SEAL_GROW), -EPERM);
			KEXPECT_EQ(memfd_fcntl(ro, F_GET_SEALS, 0), 0L);
			fput(ro);
		}
		fput(f);
	}
	close_fd(fd);
	struct file *plain = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KEXPECT_EQ(memfd_fcntl(plain, F_GET_SEALS, 0), -EINVAL);
	fput(plain);
}

KTEST(memfd, write_seals_and_mappings)
{
	const long fd = create(0x02);
	struct file *f = fget(static_cast<unsigned int>(fd));
	struct mm_struct *mm = scratch_mm();
	KEXPECT_TRUE(f && mm);
	if (!f || !mm)
		return;
	s64 pos = 0;
	KEXPECT_EQ(kernel_write(f, "sealed", 6, &pos), 6);
	// A shared writable mapping holds the write seal off.
	unsigned long addr = map(mm, f, PROT_READ | PROT_WRITE, MAP_SHARED);
	KEXPECT_LT(addr, TASK_SIZE);
	KEXPECT_EQ(add_seals(fd, F_SEAL_WRITE), -EBUSY);
	mmap_write_lock(mm);
	KEXPECT_EQ(do_munmap(mm, addr, PAGE_SIZE, nullptr), 0);
	mmap_write_unlock(mm);
	KEXPECT_EQ(add_seals(fd, F_SEAL_WRITE), 0);
	// Now: no shared writable mapping, no write; reads and private
	// mappings go on.
	KEXPECT_EQ(static_cast<long>(map(mm, f, PROT_READ | PROT_WRITE, MAP_SHARED)), static_cast<long>(-EPERM));
	addr = map(mm, f, PROT_READ, MAP_SHARED);
	KEXPECT_LT(addr, TASK_SIZE);
	KEXPECT_EQ(mm_mprotect(mm, addr, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
	KEXPECT_LT(map(mm, f, PROT_READ | PROT_WRITE, MAP_PRIVATE), TASK_SIZE);
	pos = 0;
	KEXPECT_EQ(kernel_write(f, "x", 1, &pos), -EPERM);
	char c = 0;
	pos = 0;
	KEXPECT_EQ(kernel_read(f, &c, 1, &pos), 1);
	KEXPECT_EQ(c, 's');
	mmput(mm);
	fput(f);
	close_fd(fd);
}

KTEST(memfd, pinned_pages_hold_the_write_seal_off)
{
	const long fd = create(0x02);
	struct file *f = fget(static_cast<unsigned int>(fd));
	KEXPECT_TRUE(f);
	if (!f)
		return;
	s64 pos = 0;
	KEXPECT_EQ(kernel_write(f, "pin", 3, &pos), 3);
	struct folio *folio = memfd_alloc_folio(f, 0);
	KEXPECT_FALSE(IS_ERR(folio));
	if (IS_ERR(folio))
		return;
	// Our reference is an extra one: the seal waits, then gives up.
	KEXPECT_TRUE(memfd_folio_has_extra_refs(folio));
	KEXPECT_EQ(add_seals(fd, F_SEAL_WRITE), -EBUSY);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), 0);
	KEXPECT_EQ(seals_of(fd), 0L);
	folio_put(folio);
	KEXPECT_EQ(add_seals(fd, F_SEAL_WRITE), 0);
	KEXPECT_EQ(atomic_read(&f->f_mapping->writable_map_count), -1);
	// Beyond the size there is no page to give.
	KEXPECT_EQ(PTR_ERR(memfd_alloc_folio(f, 1)), -EINVAL);
	fput(f);
	close_fd(fd);
}
