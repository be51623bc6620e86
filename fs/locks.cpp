// Advisory file locks: POSIX byte-range locks owned by a descriptor table,
// open-file-description locks and flock locks owned by an open file, the
// per-inode lock context they share with leases, blocking and wake-up,
// deadlock detection, the fcntl lock commands, flock(2) and removal on close.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/filelock.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/pid.h>
#include <kavro/pid_namespace.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/task_struct.h>
#include <kavro/timer.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

#include "locks_internal.h"
#include "pseudo/proc_internal.h"

namespace {

struct kmem_cache *flctx_cache;
struct kmem_cache *filelock_cache;

// Waiting POSIX requests by owner, and the lock guarding them and every
// blocker, waiter list and waiter link.
constexpr unsigned int BLOCKED_HASH_BITS = 7;
struct hlist_head blocked_hash[1U << BLOCKED_HASH_BITS];
DEFINE_SPINLOCK(blocked_lock_lock);

// Owners compared before deadlock detection gives up.
constexpr int MAX_DEADLK_ITERATIONS = 10;

struct file_lock *to_lock(struct file_lock_core *flc) { return container_of(flc, struct file_lock, c); }

bool is_posix(const struct file_lock_core *flc) { return flc->flc_flags & LK_POSIX; }
bool is_flock(const struct file_lock_core *flc) { return flc->flc_flags & LK_FLOCK; }
bool is_ofd(const struct file_lock_core *flc) { return flc->flc_flags & LK_OFD; }
bool is_lease(const struct file_lock_core *flc) { return flc->flc_flags & (LK_LEASE | LK_DELEG | LK_LAYOUT); }

unsigned int owner_hash(const void *owner)
{
	return static_cast<u32>(reinterpret_cast<unsigned long>(owner) * 0x61C88647U) >> (32 - BLOCKED_HASH_BITS);
}

void init_core(struct file_lock_core *flc)
{
	INIT_HLIST_NODE(&flc->flc_link);
	INIT_LIST_HEAD(&flc->flc_list);
	INIT_LIST_HEAD(&flc->flc_blocked_requests);
	INIT_LIST_HEAD(&flc->flc_blocked_member);
	init_waitqueue_head(&flc->flc_wait);
}

void unhash_waiter(struct file_lock_core *waiter)
{
	if (!hlist_unhashed(&waiter->flc_link)) {
		__hlist_del(&waiter->flc_link);
		INIT_HLIST_NODE(&waiter->flc_link);
	}
}

// Wakes every request waiting behind blocker (blocked-lock lock held).
void wake_up_blocks_locked(struct file_lock_core *blocker)
{
	while (!list_empty(&blocker->flc_blocked_requests)) {
		struct file_lock_core *waiter =
			list_first_entry(&blocker->flc_blocked_requests, struct file_lock_core, flc_blocked_member);
		unhash_waiter(waiter);
		list_del_init(&waiter->flc_blocked_member);
		struct file_lock *fl = to_lock(waiter);
		if ((waiter->flc_flags & (LK_POSIX | LK_FLOCK)) && fl->fl_lmops && fl->fl_lmops->lm_notify)
			fl->fl_lmops->lm_notify(fl);
		else
			wake_up(&waiter->flc_wait);
		// Last: a waiter that sees no blocker may free itself at once.
		smp_store_release(&waiter->flc_blocker, static_cast<struct file_lock_core *>(nullptr));
	}
}

using conflict_fn = bool (*)(struct file_lock_core *, struct file_lock_core *);

// Queues waiter behind blocker, or behind a request already waiting there
// that it conflicts with (blocked-lock lock held).
void insert_block_locked(struct file_lock_core *blocker, struct file_lock_core *waiter, conflict_fn conflict)
{
	struct file_lock_core *flc;
again:
	list_for_each_entry(flc, &blocker->flc_blocked_requests, flc_blocked_member) {
		if (conflict(flc, waiter)) {
			blocker = flc;
			goto again;
		}
	}
	waiter->flc_blocker = blocker;
	list_add_tail(&waiter->flc_blocked_member, &blocker->flc_blocked_requests);
	if ((blocker->flc_flags & (LK_POSIX | LK_OFD)) == LK_POSIX)
		hlist_add_head(&waiter->flc_link, &blocked_hash[owner_hash(waiter->flc_owner)]);
	// Those behind the new waiter may not conflict with anything any more.
	wake_up_blocks_locked(waiter);
}

void insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter, conflict_fn conflict)
{
	spin_lock(&blocked_lock_lock);
	insert_block_locked(blocker, waiter, conflict);
	spin_unlock(&blocked_lock_lock);
}

void wake_up_blocks(struct file_lock_core *blocker)
{
	// Unlocked test: nobody can be added once the lock left the list.
	if (list_empty(&blocker->flc_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	wake_up_blocks_locked(blocker);
	spin_unlock(&blocked_lock_lock);
}

// Moves the waiters of fl to new_fl, which takes its place.
void move_blocks(struct file_lock_core *new_fl, struct file_lock_core *fl)
{
	if (list_empty(&fl->flc_blocked_requests))
		return;
	spin_lock(&blocked_lock_lock);
	while (!list_empty(&fl->flc_blocked_requests)) {
		struct file_lock_core *waiter =
			list_first_entry(&fl->flc_blocked_requests, struct file_lock_core, flc_blocked_member);
		list_move_tail(&waiter->flc_blocked_member, &new_fl->flc_blocked_requests);
		waiter->flc_blocker = new_fl;
	}
	spin_unlock(&blocked_lock_lock);
}

// The context of an inode, made on first need; none for an unlock.
struct file_lock_context *get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (ctx || type == F_UNLCK)
		return ctx;
	auto *made = static_cast<struct file_lock_context *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
	if (!made)
		return nullptr;
	spin_lock_init(&made->flc_lock);
	INIT_LIST_HEAD(&made->flc_flock);
	INIT_LIST_HEAD(&made->flc_posix);
	INIT_LIST_HEAD(&made->flc_lease);
	ctx = cmpxchg(&inode->i_flctx, static_cast<struct file_lock_context *>(nullptr), made);
	if (ctx) {
		kmem_cache_free(flctx_cache, made);
		return ctx;
	}
	return made;
}

// What an unlock or lock without a context answers.
int no_context_result(const struct file_lock_core *request)
{
	if (request->flc_type != F_UNLCK)
		return -ENOMEM;
	return (request->flc_flags & LK_EXISTS) ? -ENOENT : 0;
}

void unlink_lock(struct file_lock_core *fl)
{
	list_del_init(&fl->flc_list);
	wake_up_blocks(fl);
}

void delete_lock(struct file_lock_core *fl, struct list_head *dispose)
{
	unlink_lock(fl);
	list_add(&fl->flc_list, dispose);
}

void dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock_core *flc = list_first_entry(dispose, struct file_lock_core, flc_list);
		list_del_init(&flc->flc_list);
		if (is_lease(flc))
			locks_free_lease(flc);
		else
			locks_free_lock(to_lock(flc));
	}
}

bool same_owner(const struct file_lock_core *a, const struct file_lock_core *b) { return a->flc_owner == b->flc_owner; }

bool overlap(const struct file_lock *a, const struct file_lock *b)
{
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool types_conflict(const struct file_lock_core *a, const struct file_lock_core *b)
{
	return a->flc_type == F_WRLCK || b->flc_type == F_WRLCK;
}

bool posix_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (!is_posix(sys) || same_owner(caller, sys))
		return false;
	return overlap(to_lock(caller), to_lock(sys)) && types_conflict(caller, sys);
}

// A test with type unlock reports the caller's own overlapping lock.
bool posix_test_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (caller->flc_type == F_UNLCK)
		return same_owner(caller, sys) && overlap(to_lock(caller), to_lock(sys));
	return posix_conflict(caller, sys);
}

bool flock_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (!is_flock(sys) || caller->flc_file == sys->flc_file)
		return false;
	return types_conflict(caller, sys);
}

// The lock at the root of what the owner of block_fl waits for, if it waits.
struct file_lock_core *owner_waits_for(struct file_lock_core *block_fl)
{
	struct hlist_node *n = blocked_hash[owner_hash(block_fl->flc_owner)].first;
	for (; n; n = n->next) {
		struct file_lock_core *flc = hlist_entry(n, struct file_lock_core, flc_link);
		if (same_owner(flc, block_fl)) {
			while (flc->flc_blocker)
				flc = flc->flc_blocker;
			return flc;
		}
	}
	return nullptr;
}

// Whether queueing caller behind block_fl closes a cycle of waiting owners
// (blocked-lock lock held).
bool posix_deadlock(struct file_lock_core *caller, struct file_lock_core *block_fl)
{
	if (is_ofd(caller))
		return false;
	int i = 0;
	while ((block_fl = owner_waits_for(block_fl))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (same_owner(caller, block_fl))
			return true;
	}
	return false;
}

// Runs an expirable conflicting lock's expiry with the context unlocked.
void expire_lock(struct file_lock_context *ctx, struct file_lock *fl)
{
	struct module *owner = static_cast<struct module *>(fl->fl_lmops->lm_mod_owner);
	void (*func)(void) = fl->fl_lmops->lm_expire_lock;
	__module_get(owner);
	spin_unlock(&ctx->flc_lock);
	func();
	module_put(owner);
}

bool expirable(struct file_lock *fl)
{
	return fl->fl_lmops && fl->fl_lmops->lm_lock_expirable && fl->fl_lmops->lm_lock_expirable(fl);
}

int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock_context *ctx = get_lock_context(inode, request->c.flc_type);
	if (!ctx)
		return no_context_result(&request->c);
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	if (!(request->c.flc_flags & LK_ACCESS) &&
	    (request->c.flc_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}
	LIST_HEAD(dispose);
	struct file_lock *fl;
	int error;
retry:
	spin_lock(&ctx->flc_lock);
	if (request->c.flc_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, c.flc_list) {
			if (!posix_conflict(&request->c, &fl->c))
				continue;
			if (expirable(fl)) {
				expire_lock(ctx, fl);
				goto retry;
			}
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->c.flc_flags & LK_SLEEP))
				goto out;
			error = -EDEADLK;
			spin_lock(&blocked_lock_lock);
			wake_up_blocks_locked(&request->c);
			if (!posix_deadlock(&request->c, &fl->c)) {
				error = LOCK_DEFERRED;
				insert_block_locked(&fl->c, &request->c, posix_conflict);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}
	error = 0;
	if (request->c.flc_flags & LK_ACCESS)
		goto out;
	{
		// The owner's locks stand together, in ascending order of start.
		struct list_head *pos = ctx->flc_posix.next;
		while (pos != &ctx->flc_posix && !same_owner(&request->c, &container_of(pos, struct file_lock, c.flc_list)->c))
			pos = pos->next;
		bool added = false;
		struct file_lock *left = nullptr, *right = nullptr;
		for (struct list_head *next; pos != &ctx->flc_posix; pos = next) {
			next = pos->next;
			fl = container_of(pos, struct file_lock, c.flc_list);
			if (!same_owner(&request->c, &fl->c))
				break;
			if (request->c.flc_type == fl->c.flc_type) {
				// Adjacent or overlapping locks of one type merge.
				if (fl->fl_end < request->fl_start - 1)
					continue;
				if (fl->fl_start - 1 > request->fl_end)
					break;
				if (fl->fl_start > request->fl_start)
					fl->fl_start = request->fl_start;
				else
					request->fl_start = fl->fl_start;
				if (fl->fl_end < request->fl_end)
					fl->fl_end = request->fl_end;
				else
					request->fl_end = fl->fl_end;
				if (added) {
					delete_lock(&fl->c, &dispose);
					continue;
				}
				request = fl;
				added = true;
			} else {
				if (fl->fl_end < request->fl_start)
					continue;
				if (fl->fl_start > request->fl_end)
					break;
				if (request->c.flc_type == F_UNLCK)
					added = true;
				if (fl->fl_start < request->fl_start)
					left = fl;
				if (fl->fl_end > request->fl_end) {
					right = fl;
					break;
				}
				if (fl->fl_start >= request->fl_start) {
					// Lies inside the request: replaced by it.
					if (added) {
						delete_lock(&fl->c, &dispose);
						continue;
					}
					error = -ENOLCK;
					if (!new_fl)
						goto out;
					locks_copy_lock(new_fl, request);
					move_blocks(&new_fl->c, &request->c);
					request = new_fl;
					new_fl = nullptr;
					list_add_tail(&request->c.flc_list, &fl->c.flc_list);
					delete_lock(&fl->c, &dispose);
					added = true;
				}
			}
		}
		// Splitting one lock in two needs the second spare.
		error = -ENOLCK;
		if (right && left == right && !new_fl2)
			goto out;
		error = 0;
		if (!added) {
			if (request->c.flc_type == F_UNLCK) {
				if (request->c.flc_flags & LK_EXISTS)
					error = -ENOENT;
				goto out;
			}
			error = -ENOLCK;
			if (!new_fl)
				goto out;
			error = 0;
			locks_copy_lock(new_fl, request);
			move_blocks(&new_fl->c, &request->c);
			list_add_tail(&new_fl->c.flc_list, pos);
			pos = &new_fl->c.flc_list;
			new_fl = nullptr;
		}
		if (right) {
			if (left == right) {
				left = new_fl2;
				new_fl2 = nullptr;
				locks_copy_lock(left, right);
				list_add_tail(&left->c.flc_list, pos);
			}
			right->fl_start = request->fl_end + 1;
			wake_up_blocks(&right->c);
		}
		if (left) {
			left->fl_end = request->fl_start - 1;
			wake_up_blocks(&left->c);
		}
	}
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	dispose_list(&dispose);
	return error;
}

int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock_context *ctx = get_lock_context(inode, request->c.flc_type);
	if (!ctx)
		return no_context_result(&request->c);
	struct file_lock *new_fl = nullptr;
	if (!(request->c.flc_flags & LK_ACCESS) && request->c.flc_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}
	LIST_HEAD(dispose);
	struct file_lock *fl;
	int error = 0;
	bool found = false;
	spin_lock(&ctx->flc_lock);
	if (!(request->c.flc_flags & LK_ACCESS)) {
		list_for_each_entry(fl, &ctx->flc_flock, c.flc_list) {
			if (request->c.flc_file != fl->c.flc_file)
				continue;
			if (request->c.flc_type == fl->c.flc_type)
				goto out;
			// A conversion gives up the old lock before it may wait.
			found = true;
			delete_lock(&fl->c, &dispose);
			break;
		}
		if (request->c.flc_type == F_UNLCK) {
			if ((request->c.flc_flags & LK_EXISTS) && !found)
				error = -ENOENT;
			goto out;
		}
	}
	list_for_each_entry(fl, &ctx->flc_flock, c.flc_list) {
		if (!flock_conflict(&request->c, &fl->c))
			continue;
		error = -EAGAIN;
		if (!(request->c.flc_flags & LK_SLEEP))
			goto out;
		error = LOCK_DEFERRED;
		insert_block(&fl->c, &request->c, flock_conflict);
		goto out;
	}
	if (request->c.flc_flags & LK_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	move_blocks(&new_fl->c, &request->c);
	list_add_tail(&new_fl->c.flc_list, &ctx->flc_flock);
	new_fl = nullptr;
out:
	spin_unlock(&ctx->flc_lock);
	if (new_fl)
		locks_free_lock(new_fl);
	dispose_list(&dispose);
	return error;
}

// Applies a lock request through engine, waiting while it is queued.
template <typename Engine> int lock_wait(struct file_lock *fl, Engine engine)
{
	int error;
	for (;;) {
		error = engine();
		if (error != LOCK_DEFERRED)
			break;
		error = locks_wait_unblocked(&fl->c);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

int assign_type(struct file_lock_core *flc, int type)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return -EINVAL;
	flc->flc_type = static_cast<unsigned char>(type);
	return 0;
}

// A user description as a POSIX lock record of the caller.
int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
	s64 start;
	switch (l->l_whence) {
	case 0:
		start = 0;
		break;
	case 1:
		start = filp->f_pos;
		break;
	case 2:
		start = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	if (l->l_start > OFFSET_MAX - start)
		return -EOVERFLOW;
	fl->fl_start = start + l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		fl->fl_end = fl->fl_start + (l->l_len - 1);
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = OFFSET_MAX;
	}
	fl->c.flc_owner = current_files();
	fl->c.flc_pid = current->tgid;
	fl->c.flc_file = filp;
	fl->c.flc_flags = LK_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	return assign_type(&fl->c, l->l_type);
}

int posix_lock_to_flock64(struct flock64 *l, struct file_lock *fl, bool narrow)
{
	l->l_pid = locks_translate_pid(&fl->c, task_active_pid_ns(current));
	if (narrow && (fl->fl_start > 0x7fffffff || (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff)))
		return -EOVERFLOW;
	l->l_start = fl->fl_start;
	l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	l->l_whence = 0;
	l->l_type = fl->c.flc_type;
	return 0;
}

int getlk(struct file *filp, unsigned int cmd, struct flock64 *flock, bool narrow)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOMEM;
	int error = -EINVAL;
	if (cmd != F_OFD_GETLK && flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->c.flc_flags |= LK_OFD;
		fl->c.flc_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	flock->l_type = fl->c.flc_type;
	if (fl->c.flc_type != F_UNLCK)
		error = posix_lock_to_flock64(flock, fl, narrow);
out:
	locks_free_lock(fl);
	return error;
}

int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	return lock_wait(fl, [&] { return vfs_lock_file(filp, cmd, fl, nullptr); });
}

// The file the descriptor names in the caller's table now.
struct file *file_of_fd_now(struct files_struct *files, unsigned int fd)
{
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	struct file *f = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	spin_unlock(&files->file_lock);
	return f;
}

int setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOLCK;
	int error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	error = -EBADF;
	if ((fl->c.flc_type == F_RDLCK && !(filp->f_mode & FM_READ)) ||
	    (fl->c.flc_type == F_WRLCK && !(filp->f_mode & FM_WRITE)))
		goto out;
	if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->c.flc_flags |= LK_OFD;
		fl->c.flc_owner = filp;
		cmd = cmd == F_OFD_SETLK ? F_SETLK : F_SETLKW;
	}
	if (cmd == F_SETLKW)
		fl->c.flc_flags |= LK_SLEEP;
	error = do_lock_file_wait(filp, cmd, fl);
	// A close that raced with the lock leaves no lock behind.
	if (!error && fl->c.flc_type != F_UNLCK && !(fl->c.flc_flags & LK_OFD)) {
		struct files_struct *files = current_files();
		if (file_of_fd_now(files, fd) != filp) {
			locks_remove_posix(filp, files);
			error = -EBADF;
		}
	}
out:
	locks_free_lock(fl);
	return error;
}

void widen(struct flock64 *wide, const struct flock *narrow)
{
	wide->l_type = narrow->l_type;
	wide->l_whence = narrow->l_whence;
	wide->l_start = narrow->l_start;
	wide->l_len = narrow->l_len;
	wide->l_pid = narrow->l_pid;
}

// Drops the file's flock locks at its release.
void remove_flock(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty(&ctx->flc_flock))
		return;
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.c.flc_owner = filp;
	fl.c.flc_pid = current->tgid;
	fl.c.flc_file = filp;
	fl.c.flc_flags = LK_FLOCK | LK_CLOSE;
	fl.c.flc_type = F_UNLCK;
	fl.fl_end = OFFSET_MAX;
	if (filp->f_op && filp->f_op->flock)
		filp->f_op->flock(filp, F_SETLKW, &fl);
	else
		flock_lock_inode(file_inode(filp), &fl);
	if (fl.fl_ops && fl.fl_ops->fl_release_private)
		fl.fl_ops->fl_release_private(&fl);
}

const char *list_kind(const struct list_head *list, const struct file_lock_context *ctx)
{
	return list == &ctx->flc_posix ? "POSIX" : list == &ctx->flc_flock ? "FLOCK" : "LEASE";
}

void check_leaked(struct file *filp, struct file_lock_context *ctx, struct list_head *list)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_core *flc;
	list_for_each_entry(flc, list, flc_list) {
		if (flc->flc_file != filp)
			continue;
		printk(KERN_WARNING "Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x "
				    "fl_pid=%u\n",
		       list_kind(list, ctx), MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino,
		       flc->flc_owner, flc->flc_flags, flc->flc_type, flc->flc_pid);
	}
}

void show_one(struct seq_file *f, struct file_lock_core *flc, s64 id, struct pid_namespace *ns)
{
	seq_printf(f, "lock:\t%lld: ", id);
	struct file_lock *fl = to_lock(flc);
	struct file_lease *lease = is_lease(flc) ? container_of(flc, struct file_lease, c) : nullptr;
	if (is_posix(flc)) {
		if (flc->flc_flags & LK_ACCESS)
			seq_puts(f, "ACCESS");
		else if (is_ofd(flc))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", flc->flc_file ? "ADVISORY " : "*NOINODE*");
	} else if (is_flock(flc)) {
		seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (lease) {
		seq_puts(f, (flc->flc_flags & LK_DELEG) ? "DELEG  " : "LEASE  ");
		if (flc->flc_flags & (LK_DOWNGRADE_PENDING | LK_UNLOCK_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (flc->flc_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	int type = flc->flc_type;
	if (lease)
		type = lease_target_type(lease);
	seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
	if (flc->flc_file) {
		struct inode *inode = file_inode(flc->flc_file);
		seq_printf(f, "%d %02x:%02x:%lu ", locks_translate_pid(flc, ns), MAJOR(inode->i_sb->s_dev),
			   MINOR(inode->i_sb->s_dev), inode->i_ino);
	} else {
		seq_printf(f, "%d <none>:0 ", locks_translate_pid(flc, ns));
	}
	if (is_posix(flc)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", fl->fl_start, fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

void print_leaked_list(struct list_head *list, const char *kind)
{
	struct file_lock_core *flc;
	list_for_each_entry(flc, list, flc_list)
		printk(KERN_WARNING "%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", kind, flc->flc_owner,
		       flc->flc_flags, flc->flc_type, flc->flc_pid);
}

} // namespace

int __init filelock_init(void)
{
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0, SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
	filelease_init();
	for (auto &head : blocked_hash)
		INIT_HLIST_HEAD(&head);
	return 0;
}

core_initcall(filelock_init);

long locks_wait_unblocked_timeout(struct file_lock_core *flc, long timeout)
{
	struct wait_entry we;
	init_wait_entry(&we, 0);
	long ret;
	for (;;) {
		prepare_to_wait_event(&flc->flc_wait, &we, TASK_INTERRUPTIBLE);
		// The waker unlinks the request before it wakes it.
		if (list_empty(&flc->flc_blocked_member)) {
			ret = timeout ? timeout : 1;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!timeout) {
			ret = 0;
			break;
		}
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&flc->flc_wait, &we);
	return ret;
}

int locks_wait_unblocked(struct file_lock_core *flc)
{
	return locks_wait_unblocked_timeout(flc, MAX_SCHEDULE_TIMEOUT) < 0 ? -ERESTARTSYS : 0;
}

void locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter,
			bool (*conflict)(struct file_lock_core *, struct file_lock_core *))
{
	insert_block(blocker, waiter, conflict);
}

void locks_wake_up_blocks(struct file_lock_core *blocker) { wake_up_blocks(blocker); }

void locks_delete_lock(struct file_lock_core *fl, struct list_head *dispose) { delete_lock(fl, dispose); }

void locks_dispose_list(struct list_head *dispose) { dispose_list(dispose); }

struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	return get_lock_context(inode, type);
}

void locks_init_core(struct file_lock_core *flc) { init_core(flc); }

struct file_lock *locks_alloc_lock(void)
{
	auto *fl = static_cast<struct file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
	if (fl)
		init_core(&fl->c);
	return fl;
}

void locks_init_lock(struct file_lock *fl)
{
	*fl = {};
	init_core(&fl->c);
}

void locks_release_private(struct file_lock *fl)
{
	struct file_lock_core *flc = &fl->c;
	BUG_ON(waitqueue_active(&flc->flc_wait));
	BUG_ON(!list_empty(&flc->flc_list));
	BUG_ON(!list_empty(&flc->flc_blocked_requests));
	BUG_ON(!list_empty(&flc->flc_blocked_member));
	BUG_ON(!hlist_unhashed(&flc->flc_link));
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(flc->flc_owner);
			flc->flc_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl)
{
	new_fl->c.flc_owner = fl->c.flc_owner;
	new_fl->c.flc_pid = fl->c.flc_pid;
	new_fl->c.flc_file = nullptr;
	new_fl->c.flc_flags = fl->c.flc_flags;
	new_fl->c.flc_type = fl->c.flc_type;
	new_fl->fl_start = fl->fl_start;
	new_fl->fl_end = fl->fl_end;
	new_fl->fl_lmops = fl->fl_lmops;
	new_fl->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->c.flc_owner);
}

void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
	// Those that may hold private data go through their own copy.
	WARN_ON_ONCE(new_fl->fl_ops);
	locks_copy_conflock(new_fl, fl);
	new_fl->c.flc_file = fl->c.flc_file;
	new_fl->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_fl, fl);
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx || list_empty(&ctx->flc_posix)) {
		fl->c.flc_type = F_UNLCK;
		return;
	}
	struct file_lock *cfl;
retry:
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, c.flc_list) {
		if (!posix_test_conflict(&fl->c, &cfl->c))
			continue;
		if (expirable(cfl)) {
			expire_lock(ctx, cfl);
			goto retry;
		}
		locks_copy_conflock(fl, cfl);
		spin_unlock(&ctx->flc_lock);
		return;
	}
	fl->c.flc_type = F_UNLCK;
	spin_unlock(&ctx->flc_lock);
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	switch (fl->c.flc_flags & (LK_POSIX | LK_FLOCK)) {
	case LK_POSIX:
		return lock_wait(fl, [&] { return posix_lock_inode(inode, fl, nullptr); });
	case LK_FLOCK:
		return lock_wait(fl, [&] { return flock_lock_inode(inode, fl); });
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
}

int locks_delete_block(struct file_lock *waiter)
{
	return locks_delete_block_core(&waiter->c);
}

int locks_delete_block_core(struct file_lock_core *waiter)
{
	if (!smp_load_acquire(&waiter->flc_blocker) && list_empty(&waiter->flc_blocked_requests))
		return -ENOENT;
	spin_lock(&blocked_lock_lock);
	const int status = waiter->flc_blocker ? 0 : -ENOENT;
	wake_up_blocks_locked(waiter);
	unhash_waiter(waiter);
	list_del_init(&waiter->flc_blocked_member);
	smp_store_release(&waiter->flc_blocker, static_cast<struct file_lock_core *>(nullptr));
	spin_unlock(&blocked_lock_lock);
	return status;
}

bool vfs_inode_has_locks(struct inode *inode)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx)
		return false;
	spin_lock(&ctx->flc_lock);
	const bool ret = !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
	spin_unlock(&ctx->flc_lock);
	return ret;
}

bool locks_owner_has_blockers(struct file_lock_context *flctx, void *owner)
{
	bool ret = false;
	struct file_lock_core *flc;
	spin_lock(&flctx->flc_lock);
	list_for_each_entry(flc, &flctx->flc_posix, flc_list) {
		if (flc->flc_owner == owner && !list_empty(&flc->flc_blocked_requests)) {
			ret = true;
			break;
		}
	}
	spin_unlock(&flctx->flc_lock);
	return ret;
}

int locks_translate_pid(struct file_lock_core *fl, struct pid_namespace *ns)
{
	if (is_ofd(fl))
		return -1;
	if (fl->flc_pid <= 0 || ns == &init_pid_ns)
		return fl->flc_pid;
	rcu_read_lock();
	const int vnr = pid_nr_ns(find_pid_ns(fl->flc_pid, &init_pid_ns), ns);
	rcu_read_unlock();
	return vnr;
}

void locks_remove_posix(struct file *filp, void *owner)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	struct file_lock lock;
	locks_init_lock(&lock);
	lock.c.flc_type = F_UNLCK;
	lock.c.flc_flags = LK_POSIX | LK_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.c.flc_owner = owner;
	lock.c.flc_pid = current->tgid;
	lock.c.flc_file = filp;
	vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx)
		return;
	locks_remove_posix(filp, filp);
	remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);
	spin_lock(&ctx->flc_lock);
	check_leaked(filp, ctx, &ctx->flc_posix);
	check_leaked(filp, ctx, &ctx->flc_flock);
	check_leaked(filp, ctx, &ctx->flc_lease);
	spin_unlock(&ctx->flc_lock);
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = inode->i_flctx;
	if (!ctx)
		return;
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
		printk(KERN_WARNING "Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
		       MINOR(inode->i_sb->s_dev), inode->i_ino);
		print_leaked_list(&ctx->flc_flock, "FLOCK");
		print_leaked_list(&ctx->flc_posix, "POSIX");
		print_leaked_list(&ctx->flc_lease, "LEASE");
	}
	inode->i_flctx = nullptr;
	kmem_cache_free(flctx_cache, ctx);
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	if (!ctx)
		return;
	struct pid_namespace *ns = proc_sb_info(file_inode(f->file)->i_sb)->pid_ns;
	s64 id = 0;
	spin_lock(&ctx->flc_lock);
	struct list_head *lists[] = {&ctx->flc_flock, &ctx->flc_posix, &ctx->flc_lease};
	struct file_lock_core *flc;
	for (struct list_head *list : lists) {
		list_for_each_entry(flc, list, flc_list) {
			if (flc->flc_file != filp)
				continue;
			if (flc->flc_owner != files && flc->flc_owner != filp)
				continue;
			show_one(f, flc, ++id, ns);
		}
	}
	spin_unlock(&ctx->flc_lock);
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct flock64 wide;
	widen(&wide, flock);
	const int error = getlk(filp, cmd, &wide, true);
	if (error)
		return error;
	flock->l_type = wide.l_type;
	if (wide.l_type != F_UNLCK) {
		flock->l_whence = wide.l_whence;
		flock->l_start = static_cast<int>(wide.l_start);
		flock->l_len = static_cast<int>(wide.l_len);
		flock->l_pid = wide.l_pid;
	}
	return 0;
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	return getlk(filp, cmd, flock, false);
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct flock64 wide;
	widen(&wide, flock);
	return setlk(fd, filp, cmd, &wide);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	return setlk(fd, filp, cmd, flock);
}

long __ia32_sys_flock(const struct pt_regs *regs)
{
	constexpr unsigned int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8, LOCK_MAND = 0x20;
	const unsigned int fd = static_cast<unsigned int>(regs->bx);
	const unsigned int cmd = static_cast<unsigned int>(regs->cx);
	if (cmd & LOCK_MAND) {
		printk_once(KERN_WARNING "%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been "
					 "removed and the request ignored.\n",
			    current->comm, task_pid_vnr(current));
		return 0;
	}
	int type;
	switch (cmd & ~LOCK_NB) {
	case LOCK_SH:
		type = F_RDLCK;
		break;
	case LOCK_EX:
		type = F_WRLCK;
		break;
	case LOCK_UN:
		type = F_UNLCK;
		break;
	default:
		return -EINVAL;
	}
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *filp = fd_file(f);
	long error = -EBADF;
	if (type == F_UNLCK || (filp->f_mode & (FM_READ | FM_WRITE))) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.c.flc_file = filp;
		fl.c.flc_owner = filp;
		fl.c.flc_pid = current->tgid;
		fl.c.flc_flags = LK_FLOCK;
		fl.c.flc_type = static_cast<unsigned char>(type);
		fl.fl_end = OFFSET_MAX;
		const bool can_sleep = !(cmd & LOCK_NB);
		if (can_sleep)
			fl.c.flc_flags |= LK_SLEEP;
		if (filp->f_op && filp->f_op->flock)
			error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, &fl);
		else
			error = locks_lock_inode_wait(file_inode(filp), &fl);
		locks_release_private(&fl);
	}
	fdput(f);
	return error;
}
