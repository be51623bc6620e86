// memfd: anonymous tmpfs files behind a descriptor, and the seals that
// freeze their size, their contents or their execute bits for good.
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/memfd.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/swap.h>
#include <kavro/pid_namespace.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>

namespace {
constexpr unsigned int MFD_CLOEXEC = 0x01, MFD_ALLOW_SEALING = 0x02, MFD_HUGETLB = 0x04, MFD_NOEXEC_SEAL = 0x08,
		       MFD_EXEC = 0x10;
constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC;
constexpr unsigned int MFD_HUGE_SHIFT = 26;
constexpr unsigned int MFD_HUGE_MASK = 0x3f;
constexpr long MFD_NAME_PREFIX_LEN = 6; // "memfd:"
constexpr long MFD_NAME_MAX_LEN = 255 - MFD_NAME_PREFIX_LEN;
constexpr xa_mark_t MEMFD_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
constexpr unsigned int LAST_SCAN = 4;

u32 *memfd_file_seals_ptr(struct file *file)
{
	return shmem_file(file) ? &SHMEM_I(file_inode(file))->seals : nullptr;
}

// Someone other than the page cache and the page tables holds the folio.
bool folio_has_extra_refs(struct folio *folio)
{
	const int mapcount = static_cast<int>(folio->page.page_type) + 1;
	return folio_ref_count(folio) - mapcount != static_cast<int>(folio_nr_pages(folio));
}

void memfd_tag_pins(struct address_space *mapping)
{
	XA_STATE(xas, &mapping->pages, 0);
	unsigned int tagged = 0;
	// A folio waiting in this processor's LRU batch is not pinned.
	lru_add_drain();
	xa_lock_irq(&mapping->pages);
	for (void *entry = xas_find(&xas, ULONG_MAX); entry; entry = xas_find(&xas, ULONG_MAX)) {
		if (!xa_is_value(entry) && folio_has_extra_refs(static_cast<struct folio *>(entry)))
			xas_set_mark(&xas, MEMFD_TAG_PINNED);
		if (++tagged % 4096)
			continue;
		xas_pause(&xas);
		xa_unlock_irq(&mapping->pages);
		cond_resched();
		xa_lock_irq(&mapping->pages);
	}
	xa_unlock_irq(&mapping->pages);
}

// Waits for pinned folios (I/O in flight, long-term pins) to be let go:
// 0, or -EBUSY when one is still held after the last scan.
int memfd_wait_for_pins(struct address_space *mapping)
{
	int error = 0;
	memfd_tag_pins(mapping);
	for (unsigned int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!xa_marked(&mapping->pages, MEMFD_TAG_PINNED))
			break;
		if (!scan)
			lru_add_drain_all();
		// Scan 0 looks again at once; later ones give the holders time.
		if (scan && schedule_timeout_killable((100 << scan) / 200))
			scan = LAST_SCAN;
		XA_STATE(xas, &mapping->pages, 0);
		xa_lock_irq(&mapping->pages);
		for (void *entry = xas_find_marked(&xas, ULONG_MAX, MEMFD_TAG_PINNED); entry;
		     entry = xas_find_marked(&xas, ULONG_MAX, MEMFD_TAG_PINNED)) {
			const bool pinned = !xa_is_value(entry) && folio_has_extra_refs(static_cast<struct folio *>(entry));
			if (pinned && scan == LAST_SCAN)
				error = -EBUSY;
			if (!pinned || scan == LAST_SCAN)
				xas_clear_mark(&xas, MEMFD_TAG_PINNED);
		}
		xa_unlock_irq(&mapping->pages);
	}
	return error;
}

int memfd_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~static_cast<unsigned int>(F_ALL_SEALS))
		return -EINVAL;
	inode_lock(inode);
	int error = 0;
	u32 *file_seals = memfd_file_seals_ptr(file);
	if (!file_seals) {
		error = -EINVAL;
		goto unlock;
	}
	if (*file_seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	// A file that stays executable must be frozen.
	if ((seals & F_SEAL_EXEC) && (inode->i_mode & S_IXUGO))
		seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
	if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
		if (!mapping_deny_writable(file->f_mapping)) {
			error = -EBUSY;
			goto unlock;
		}
		error = memfd_wait_for_pins(file->f_mapping);
		if (error) {
			mapping_allow_writable(file->f_mapping);
			goto unlock;
		}
	}
	*file_seals |= seals;
unlock:
	inode_unlock(inode);
	return error;
}

// The effective no-exec policy: the strictest along the pid name spaces.
int current_memfd_noexec()
{
	int v = 0;
	for (struct pid_namespace *ns = task_active_pid_ns(get_current()); ns; ns = ns->parent) {
		const int scope = pidns_memfd_noexec_scope(ns);
		if (scope > v)
			v = scope;
	}
	return v;
}
} // namespace

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		return memfd_add_seals(file, arg);
	case F_GET_SEALS: {
		u32 *seals = memfd_file_seals_ptr(file);
		return seals ? static_cast<long>(*seals) : -EINVAL;
	}
	default:
		return -EINVAL;
	}
}

int memfd_check_seals_mmap(struct file *file, unsigned long *vm_flags)
{
	u32 *seals = memfd_file_seals_ptr(file);
	if (!seals || !(*seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
		return 0;
	if ((*vm_flags & VM_SHARED) && (*vm_flags & VM_WRITE))
		return -EPERM;
	// A read-only shared mapping must stay so: mprotect may not add write.
	if (*vm_flags & VM_SHARED)
		*vm_flags &= ~VM_MAYWRITE;
	return 0;
}

struct folio *memfd_alloc_folio(struct file *memfd, unsigned long index)
{
	return shmem_read_folio_gfp(memfd->f_mapping, index, mapping_gfp_mask(memfd->f_mapping));
}

bool memfd_folio_has_extra_refs(struct folio *folio) { return folio_has_extra_refs(folio); }

long __ia32_sys_memfd_create(const struct pt_regs *regs)
{
	static DEFINE_RATELIMIT_STATE(noexec_rs, 5 * HZ, 10);
	const char __user *uname = reinterpret_cast<const char __user *>(regs->bx);
	unsigned int flags = static_cast<unsigned int>(regs->cx);
	if (flags & MFD_HUGETLB) {
		if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT)))
			return -EINVAL;
	} else if (flags & ~MFD_ALL_FLAGS) {
		return -EINVAL;
	}
	if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
		return -EINVAL;
	const int policy = current_memfd_noexec();
	if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
		flags |= policy >= 1 ? MFD_NOEXEC_SEAL : MFD_EXEC;
	if (!(flags & MFD_NOEXEC_SEAL) && policy >= 2) {
		if (__ratelimit(&noexec_rs))
			pr_err("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
			       get_current()->comm, get_current()->pid, policy);
		return -EACCES;
	}
	// The name: at most 249 characters after the prefix (250 bytes with
	// its terminator).
	const long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;
	char *name = static_cast<char *>(kmalloc(static_cast<size_t>(len + MFD_NAME_PREFIX_LEN), GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	memcpy(name, "memfd:", MFD_NAME_PREFIX_LEN);
	long error = 0;
	int fd = -1;
	struct file *file = nullptr;
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, static_cast<size_t>(len)) ||
	    name[len + MFD_NAME_PREFIX_LEN - 1]) {
		// Unreadable, or changed under us.
		error = -EFAULT;
		goto out_name;
	}
	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto out_name;
	}
	if (flags & MFD_HUGETLB) {
		error = -ENOSYS;
		goto out_fd;
	}
	file = shmem_file_setup(name, 0, VM_NORESERVE);
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		goto out_fd;
	}
	file->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	file->f_flags |= O_BIGOFFSET;
	{
		struct inode *inode = file_inode(file);
		u32 *seals = &SHMEM_I(inode)->seals;
		if (flags & MFD_NOEXEC_SEAL) {
			inode->i_mode &= ~static_cast<umode_t>(S_IXUGO);
			*seals &= ~static_cast<u32>(F_SEAL_SEAL);
			*seals |= F_SEAL_EXEC;
		} else if (flags & MFD_ALLOW_SEALING) {
			*seals &= ~static_cast<u32>(F_SEAL_SEAL);
		}
	}
	fd_install(static_cast<unsigned int>(fd), file);
	kfree(name);
	return fd;
out_fd:
	put_unused_fd(static_cast<unsigned int>(fd));
out_name:
	kfree(name);
	return error;
}
