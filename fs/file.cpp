// Descriptor tables: allocation of the lowest free descriptor, installation,
// growth under RCU, lookups without locks, closing, duplication, and the
// copy or sharing of a table at process creation.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fork.h>
#include <kavro/math.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

unsigned int sysctl_nr_open = NR_OPEN_MAX_DEFAULT;

struct files_struct init_files = {
	.count = {1},
	.resize_in_progress = false,
	.resize_wait = {},
	.fdt = &init_files.fdtab,
	.fdtab = {NR_OPEN_DEFAULT, &init_files.fd_array[0], &init_files.close_on_exec_init[0],
		  &init_files.open_fds_init[0], &init_files.full_fds_bits_init[0], {}},
	.file_lock = {},
	.next_fd = 0,
	.close_on_exec_init = {0},
	.open_fds_init = {0},
	.full_fds_bits_init = {0},
	.fd_array = {},
};

namespace {

struct kmem_cache *files_cachep;
bool init_files_ready;

constexpr unsigned int BPL = BITS_PER_LONG;

unsigned int words_of(unsigned int nbits) { return (nbits + BPL - 1) / BPL; }

void ensure_init_files(void)
{
	if (!__atomic_load_n(&init_files_ready, __ATOMIC_ACQUIRE)) {
		static spinlock_word once_lock;
		spin_lock(&once_lock);
		if (!init_files_ready) {
			init_waitqueue_head(&init_files.resize_wait);
			spin_lock_init(&init_files.file_lock);
			__atomic_store_n(&init_files_ready, true, __ATOMIC_RELEASE);
		}
		spin_unlock(&once_lock);
	}
}

void __free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

void free_fdtable_rcu(struct rcu_callback *rcu) { __free_fdtable(container_of(rcu, struct fdtable, rcu)); }

// A generation of at least nr slots, or an error.
struct fdtable *alloc_fdtable(unsigned int slots_wanted)
{
	unsigned long nr = roundup_pow_of_two(slots_wanted);
	if (nr < NR_OPEN_DEFAULT)
		nr = NR_OPEN_DEFAULT;
	if (nr > sysctl_nr_open) {
		nr = sysctl_nr_open & ~(BPL - 1);
		if (nr < slots_wanted)
			return ERR_PTR<struct fdtable>(-EMFILE);
	}
	if (nr > 0x1fffffff)
		return ERR_PTR<struct fdtable>(-EMFILE);
	auto *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(struct fdtable), GFP_KERNEL | __GFP_ACCOUNT));
	if (!fdt)
		return ERR_PTR<struct fdtable>(-ENOMEM);
	fdt->max_fds = static_cast<unsigned int>(nr);
	fdt->fd = static_cast<struct file **>(kvmalloc(nr * sizeof(struct file *), GFP_KERNEL | __GFP_ACCOUNT));
	const size_t map = nr / 8;
	size_t full = 4 * words_of(words_of(static_cast<unsigned int>(nr)));
	size_t total = 2 * map + full;
	if (total < 128)
		total = 128;
	auto *bits = static_cast<char *>(kvmalloc(total, GFP_KERNEL | __GFP_ACCOUNT));
	if (!fdt->fd || !bits) {
		kvfree(fdt->fd);
		kvfree(bits);
		kfree(fdt);
		return ERR_PTR<struct fdtable>(-ENOMEM);
	}
	fdt->open_fds = reinterpret_cast<unsigned long *>(bits);
	fdt->close_on_exec = reinterpret_cast<unsigned long *>(bits + map);
	fdt->full_fds_bits = reinterpret_cast<unsigned long *>(bits + 2 * map);
	return fdt;
}

// Copies count slots of ofdt into nfdt (with count a multiple of 32) and zeroes the rest.
void copy_fd_bitmaps(struct fdtable *nfdt, const struct fdtable *ofdt, unsigned int count)
{
	const unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set);
	const unsigned int words = count / BPL;
	bitmap_zero(nfdt->full_fds_bits, words_of(nfdt->max_fds));
	for (unsigned int w = 0; w < words; w++)
		if (test_bit(w, ofdt->full_fds_bits))
			__set_bit(w, nfdt->full_fds_bits);
}

void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt)
{
	memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(struct file *));
	memset(nfdt->fd + ofdt->max_fds, 0, (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *));
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Grows the table to hold nr; called and returns with the lock held, dropping it meanwhile.
int expand_fdtable(struct files_struct *files, unsigned int nr)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr + 1);
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->file_lock);
	if (IS_ERR(new_fdt))
		return PTR_ERR(new_fdt);
	struct fdtable *cur = files_fdtable(files);
	copy_fdtable(new_fdt, cur);
	rcu_assign_pointer(files->fdt, new_fdt);
	if (cur != &files->fdtab)
		call_rcu(&cur->rcu, free_fdtable_rcu);
	return 1;
}

void set_open_fd(unsigned int fd, struct fdtable *fdt, bool cloexec)
{
	__set_bit(fd, fdt->open_fds);
	if (cloexec)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	const unsigned int w = fd / BPL;
	if (fdt->open_fds[w] == ~0UL)
		__set_bit(w, fdt->full_fds_bits);
}

void clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BPL, fdt->full_fds_bits);
}

void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	clear_open_fd(fd, files_fdtable(files));
	if (fd < files->next_fd)
		files->next_fd = fd;
}

unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	const unsigned int maxfd = fdt->max_fds;
	const unsigned int maxbit = maxfd / BPL;
	const unsigned int bitbit = start / BPL;
	const unsigned int w = static_cast<unsigned int>(find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit));
	if (w >= maxbit)
		return maxfd;
	if (w * BPL > start)
		start = w * BPL;
	return static_cast<unsigned int>(find_next_zero_bit(fdt->open_fds, maxfd, start));
}

unsigned long nofile_limit(void) { return task_rlimit(current, RLIMIT_NOFILE); }

struct files_struct *new_files_struct(void)
{
	if (!files_cachep)
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
						 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	auto *f = static_cast<struct files_struct *>(kmem_cache_zalloc(files_cachep, GFP_KERNEL));
	if (!f)
		return nullptr;
	atomic_set(&f->count, 1);
	init_waitqueue_head(&f->resize_wait);
	spin_lock_init(&f->file_lock);
	f->fdtab.max_fds = NR_OPEN_DEFAULT;
	f->fdtab.fd = f->fd_array;
	f->fdtab.close_on_exec = f->close_on_exec_init;
	f->fdtab.open_fds = f->open_fds_init;
	f->fdtab.full_fds_bits = f->full_fds_bits_init;
	f->fdt = &f->fdtab;
	return f;
}

// Slots worth copying: up to the last open descriptor (below the range's first when it is given).
unsigned int sane_fdtable_size(struct fdtable *fdt, const unsigned int *range)
{
	unsigned int last = fdt->max_fds;
	int highest = -1;
	for (unsigned int i = last; i-- > 0;)
		if (test_bit(i, fdt->open_fds)) {
			highest = static_cast<int>(i);
			break;
		}
	if (highest < 0)
		return NR_OPEN_DEFAULT;
	if (range && range[0] <= static_cast<unsigned int>(highest) && static_cast<unsigned int>(highest) <= range[1]) {
		highest = -1;
		for (unsigned int i = range[0]; i-- > 0;)
			if (test_bit(i, fdt->open_fds)) {
				highest = static_cast<int>(i);
				break;
			}
		if (highest < 0)
			return NR_OPEN_DEFAULT;
	}
	return (static_cast<unsigned int>(highest) + BPL) & ~(BPL - 1);
}

struct file *lookup_counted(struct files_struct *files, unsigned int fd, unsigned int refuse_mode)
{
	rcu_read_lock();
	for (;;) {
		struct fdtable *fdt = rcu_dereference(files->fdt);
		if (fd >= READ_ONCE(fdt->max_fds))
			break;
		struct file *file = rcu_dereference(fdt->fd[fd]);
		if (!file)
			break;
		if (!atomic_long_inc_not_zero(&file->f_count))
			continue;
		if (file != rcu_dereference(fdt->fd[fd]) || fdt != rcu_dereference(files->fdt)) {
			fput(file);
			continue;
		}
		rcu_read_unlock();
		if (file->f_mode & refuse_mode) {
			fput(file);
			return nullptr;
		}
		return file;
	}
	rcu_read_unlock();
	return nullptr;
}

struct fd __fget_light(unsigned int fd, unsigned int refuse_mode)
{
	struct task_struct *task = current;
	struct files_struct *files = task->files;
	if (files && atomic_read(&files->count) == 1) {
		struct fdtable *fdt = files_fdtable(files);
		if (fd >= fdt->max_fds)
			return {0};
		struct file *file = READ_ONCE(fdt->fd[fd]);
		if (!file || (file->f_mode & refuse_mode))
			return {0};
		return {reinterpret_cast<unsigned long>(file)};
	}
	struct file *file = lookup_counted(current_files(), fd, refuse_mode);
	return {file ? reinterpret_cast<unsigned long>(file) | FDPUT_FPUT : 0};
}

// Puts file into slot fd with the lock held (dup3 and replace_fd), closing what was there.
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];
	if (!tofree && test_bit(fd, fdt->open_fds)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	set_open_fd(fd, fdt, flags & O_CLOEXEC);
	spin_unlock(&files->file_lock);
	if (tofree)
		filp_close(tofree, files);
	return static_cast<int>(fd);
}

void close_files(struct files_struct *files)
{
	struct fdtable *fdt = rcu_dereference(files->fdt);
	for (unsigned int w = 0; w < fdt->max_fds / BPL; w++) {
		unsigned long set = fdt->open_fds[w];
		for (unsigned int b = 0; set; b++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = xchg(&fdt->fd[w * BPL + b], static_cast<struct file *>(nullptr));
			if (file) {
				filp_close(file, files);
				cond_resched();
			}
		}
	}
}

} // namespace

struct files_struct *current_files(void)
{
	struct files_struct *files = current->files;
	if (files)
		return files;
	ensure_init_files();
	return &init_files;
}

int expand_files(struct files_struct *files, unsigned int nr)
{
	int expanded = 0;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		if (nr < fdt->max_fds)
			return expanded;
		if (nr >= sysctl_nr_open)
			return -EMFILE;
		if (files->resize_in_progress) {
			spin_unlock(&files->file_lock);
			wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
			spin_lock(&files->file_lock);
			expanded = 1;
			continue;
		}
		files->resize_in_progress = true;
		int r = expand_fdtable(files, nr);
		files->resize_in_progress = false;
		wake_up_all(&files->resize_wait);
		return r;
	}
}

int alloc_fd(unsigned int start, unsigned int end, unsigned int flags)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	int error;
	unsigned int fd;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		fd = start > files->next_fd ? start : files->next_fd;
		if (fd < fdt->max_fds)
			fd = find_next_fd(fdt, fd);
		error = -EMFILE;
		if (fd >= end)
			goto out;
		error = expand_files(files, fd);
		if (error < 0)
			goto out;
		if (error == 0)
			break;
	}
	{
		struct fdtable *fdt = files_fdtable(files);
		if (start <= files->next_fd)
			files->next_fd = fd + 1;
		set_open_fd(fd, fdt, flags & O_CLOEXEC);
		if (fdt->fd[fd]) {
			pr_warn("alloc_fd: slot %d not NULL!\n", fd);
			rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
		}
		error = static_cast<int>(fd);
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

int __get_unused_fd_flags(unsigned int flags, unsigned long nofile)
{
	return alloc_fd(0, nofile > 0xffffffffUL ? 0xffffffffU : static_cast<unsigned int>(nofile), flags);
}

int get_unused_fd_flags(unsigned int flags) { return __get_unused_fd_flags(flags, nofile_limit()); }

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file)
{
	if (WARN_ONCE(file->f_mode & FM_BACKING, "backing file installed in a descriptor table\n"))
		return;
	struct files_struct *files = current_files();
	rcu_read_lock_sched();
	if (unlikely(READ_ONCE(files->resize_in_progress))) {
		rcu_read_unlock_sched();
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		spin_unlock(&files->file_lock);
		return;
	}
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	struct fdtable *fdt = rcu_dereference(files->fdt);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock_sched();
}

struct file *file_close_fd_locked(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	if (fd >= fdt->max_fds)
		return nullptr;
	struct file *file = fdt->fd[fd];
	if (file) {
		rcu_assign_pointer(fdt->fd[fd], static_cast<struct file *>(nullptr));
		__put_unused_fd(files, fd);
	}
	return file;
}

struct file *file_close_fd(unsigned int fd)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	struct file *file = file_close_fd_locked(files, fd);
	spin_unlock(&files->file_lock);
	return file;
}

int close_fd(unsigned int fd)
{
	struct file *file = file_close_fd(fd);
	if (!file)
		return -EBADF;
	return filp_close(file, current_files());
}

struct files_struct *dup_fd(struct files_struct *oldf, const unsigned int *max_fds_range)
{
	struct files_struct *newf = new_files_struct();
	if (!newf)
		return ERR_PTR<struct files_struct>(-ENOMEM);
	struct fdtable *new_fdt = &newf->fdtab;
	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = sane_fdtable_size(old_fdt, max_fds_range);
	while (open_files > new_fdt->max_fds) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files);
		if (IS_ERR(new_fdt)) {
			long err = PTR_ERR(new_fdt);
			kmem_cache_free(files_cachep, newf);
			return ERR_PTR<struct files_struct>(err);
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = sane_fdtable_size(old_fdt, max_fds_range);
	}
	copy_fd_bitmaps(new_fdt, old_fdt, open_files);
	for (unsigned int i = 0; i < open_files; i++) {
		struct file *f = old_fdt->fd[i];
		if (f) {
			get_file(f);
		} else {
			// A descriptor reserved by an open in progress is free in the copy.
			__clear_bit(i, new_fdt->open_fds);
			__clear_bit(i / BPL, new_fdt->full_fds_bits);
		}
		new_fdt->fd[i] = f;
	}
	spin_unlock(&oldf->file_lock);
	memset(new_fdt->fd + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	close_files(files);
	struct fdtable *fdt = files_fdtable(files);
	if (fdt != &files->fdtab)
		__free_fdtable(fdt);
	if (files != &init_files)
		kmem_cache_free(files_cachep, files);
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	if (clone_flags & CLONE_FILES) {
		// A task without a table of its own shares the first task's.
		if (oldf)
			atomic_inc(&oldf->count);
		return 0;
	}
	// A copy of the table in use, the first task's included: a process
	// made by one that has none must not share that table.
	if (!oldf)
		oldf = current_files();
	struct files_struct *newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return static_cast<int>(PTR_ERR(newf));
	tsk->files = newf;
	return 0;
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		// Others look at the table under the task's attach lock.
		const unsigned long flags = _raw_spin_lock_irqsave(&tsk->attach_lock);
		WRITE_ONCE(tsk->files, static_cast<struct files_struct *>(nullptr));
		_raw_spin_unlock_irqrestore(&tsk->attach_lock, flags);
		put_files_struct(files);
	}
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		const unsigned int fd = i * BPL;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (unsigned int b = 0; set; b++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd + b];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd + b], static_cast<struct file *>(nullptr));
			__put_unused_fd(files, fd + b);
			spin_unlock(&files->file_lock);
			filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
			fdt = files_fdtable(files);
		}
	}
	spin_unlock(&files->file_lock);
}

int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (fd > max_fd)
		return -EINVAL;
	struct task_struct *me = current;
	struct files_struct *cur_fds = current_files(), *fds = nullptr;
	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&cur_fds->count) > 1) {
		const unsigned int range[2] = {fd, max_fd};
		fds = dup_fd(cur_fds, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : range);
		if (IS_ERR(fds))
			return static_cast<int>(PTR_ERR(fds));
	}
	struct files_struct *files = fds ? fds : cur_fds;
	spin_lock(&files->file_lock);
	if (flags & CLOSE_RANGE_CLOEXEC) {
		struct fdtable *fdt = files_fdtable(files);
		const unsigned int last = max_fd < fdt->max_fds - 1 ? max_fd : fdt->max_fds - 1;
		for (unsigned int i = fd; i <= last && fd < fdt->max_fds; i++)
			__set_bit(i, fdt->close_on_exec);
	} else {
		for (unsigned int i = fd;; i++) {
			struct fdtable *fdt = files_fdtable(files);
			const unsigned int last = max_fd < fdt->max_fds - 1 ? max_fd : fdt->max_fds - 1;
			if (i > last || i >= fdt->max_fds)
				break;
			struct file *file = file_close_fd_locked(files, i);
			if (file) {
				spin_unlock(&files->file_lock);
				filp_close(file, files);
				cond_resched();
				spin_lock(&files->file_lock);
			} else if (need_resched()) {
				spin_unlock(&files->file_lock);
				cond_resched();
				spin_lock(&files->file_lock);
			}
			if (i == 0xffffffffU)
				break;
		}
	}
	spin_unlock(&files->file_lock);
	if (fds) {
		WRITE_ONCE(me->files, fds);
		put_files_struct(cur_fds);
	}
	return 0;
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	if (flags & ~static_cast<int>(O_CLOEXEC))
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	if (newfd >= nofile_limit())
		return -EBADF;
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	int err = expand_files(files, newfd);
	struct fdtable *fdt = files_fdtable(files);
	struct file *file = oldfd < fdt->max_fds ? fdt->fd[oldfd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, static_cast<unsigned int>(flags));
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	const unsigned long nofile = nofile_limit();
	if (from >= nofile)
		return -EINVAL;
	int fd = alloc_fd(from, nofile > 0xffffffffUL ? 0xffffffffU : static_cast<unsigned int>(nofile), flags);
	if (fd >= 0) {
		get_file(file);
		fd_install(static_cast<unsigned int>(fd), file);
	}
	return fd;
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	if (!file)
		return close_fd(fd);
	if (fd >= nofile_limit())
		return -EBADF;
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	int err = expand_files(files, fd);
	if (err < 0) {
		spin_unlock(&files->file_lock);
		return err;
	}
	err = do_dup2(files, file, fd, flags);
	return err < 0 ? err : 0;
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current_files();
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (fd < fdt->max_fds) {
		if (flag)
			__set_bit(fd, fdt->close_on_exec);
		else
			__clear_bit(fd, fdt->close_on_exec);
	}
	spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(current_files());
	const bool r = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock();
	return r;
}

struct file *fget(unsigned int fd) { return lookup_counted(current_files(), fd, FM_PATH); }
struct file *fget_raw(unsigned int fd) { return lookup_counted(current_files(), fd, 0); }
struct file *lookup_fdget_rcu(unsigned int fd) { return lookup_counted(current_files(), fd, 0); }

struct file *fget_task(struct task_struct *task, unsigned int fd)
{
	// The attach lock keeps the table from going while it is searched.
	const unsigned long flags = _raw_spin_lock_irqsave(&task->attach_lock);
	struct files_struct *files = task->files;
	struct file *file = files ? lookup_counted(files, fd, 0) : nullptr;
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
	return file;
}

struct fd fdget(unsigned int fd) { return __fget_light(fd, FM_PATH); }
struct fd fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

struct fd fdget_pos(unsigned int fd)
{
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	if (file && (file->f_mode & FM_POS_LOCKED)) {
		if (atomic_long_read(&file->f_count) > 1 || (file->f_op && file->f_op->iterate_shared)) {
			f.word |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return f;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p)
{
	int res = 0;
	if (!files)
		return 0;
	spin_lock(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->file_lock);
	return res;
}

long __ia32_sys_dup3(const struct pt_regs *regs)
{
	return ksys_dup3(static_cast<unsigned int>(regs->bx), static_cast<unsigned int>(regs->cx),
			 static_cast<int>(regs->dx));
}

long __ia32_sys_dup2(const struct pt_regs *regs)
{
	const unsigned int oldfd = static_cast<unsigned int>(regs->bx), newfd = static_cast<unsigned int>(regs->cx);
	if (oldfd == newfd) {
		struct file *f = fget_raw(oldfd);
		if (!f)
			return -EBADF;
		fput(f);
		return oldfd;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

long __ia32_sys_dup(const struct pt_regs *regs)
{
	struct file *file = fget_raw(static_cast<unsigned int>(regs->bx));
	if (!file)
		return -EBADF;
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), file);
	else
		fput(file);
	return fd;
}

long __ia32_sys_close_range(const struct pt_regs *regs)
{
	return __close_range(static_cast<unsigned int>(regs->bx), static_cast<unsigned int>(regs->cx),
			     static_cast<unsigned int>(regs->dx));
}
