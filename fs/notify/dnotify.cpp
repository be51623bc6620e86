// Directory notification: a process asks, with fcntl on an open directory,
// for a signal when the directory's contents change. Every request shares
// one system-wide notification group; a directory has one mark of it that
// carries the list of requests.
#include <kavro/dnotify.h>
#include <kavro/errno.h>
#include <kavro/fcntl.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/fsnotify_backend.h>
#include <kavro/init.h>
#include <kavro/panic.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>

namespace {

// One request: a descriptor of a file, in one descriptor table.
struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	void *dn_owner;
};

// The group's mark on a directory and its requests.
struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;
};

struct kmem_cache *dnotify_struct_cache;
struct kmem_cache *dnotify_mark_cache;
struct fsnotify_group *dnotify_group;
int dir_notify_enable = 1;

// The argument bits and the events they stand for.
struct arg_event {
	unsigned long arg;
	u32 events;
};
constexpr arg_event arg_events[] = {
	{DN_ACCESS, FSN_ACCESS},
	{DN_MODIFY, FSN_MODIFY},
	{DN_CREATE, FSN_CREATE | FSN_MOVED_TO},
	{DN_DELETE, FSN_DELETE | FSN_MOVED_FROM},
	{DN_RENAME, FSN_RENAME},
	{DN_ATTRIB, FSN_ATTRIB},
	{DN_MULTISHOT, FSN_DN_MULTISHOT},
};

u32 convert_arg(unsigned long arg)
{
	u32 mask = FSN_EVENT_ON_CHILD;
	for (const arg_event &a : arg_events)
		if (arg & a.arg)
			mask |= a.events;
	return mask;
}

struct dnotify_mark *to_dn_mark(struct fsnotify_mark *mark) { return container_of(mark, struct dnotify_mark, fsn_mark); }

// The mark wants what its requests want (mark lock held): whether that changed.
bool recalc_mark_mask(struct dnotify_mark *dn_mark)
{
	u32 mask = 0;
	for (struct dnotify_struct *dn = dn_mark->dn; dn; dn = dn->dn_next)
		mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
	if (dn_mark->fsn_mark.mask == mask)
		return false;
	dn_mark->fsn_mark.mask = mask;
	return true;
}

// The inode's interest follows its marks (mark lock not held).
void recalc_inode_mask(struct fsnotify_mark *mark)
{
	struct fsnotify_mark_connector *conn = mark->connector;
	if (!conn)
		return;
	mutex_lock(&conn->lock);
	fsnotify_recalc_mask(conn);
	mutex_unlock(&conn->lock);
}

int dnotify_handle_event(struct fsnotify_mark *mark, u32 mask, struct inode *, struct inode *dir,
			 const struct qstr *, u32)
{
	// Only changes in a directory, or of a directory, count.
	if (!dir && !(mask & FSN_ISDIR))
		return 0;
	struct dnotify_mark *dn_mark = to_dn_mark(mark);
	const u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
	bool changed = false;
	spin_lock(&mark->lock);
	struct dnotify_struct **prev = &dn_mark->dn;
	while (struct dnotify_struct *dn = *prev) {
		if (!(dn->dn_mask & test_mask)) {
			prev = &dn->dn_next;
			continue;
		}
		struct fown_struct *fown = READ_ONCE(dn->dn_filp->f_owner);
		if (fown)
			send_sigio(fown, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FSN_DN_MULTISHOT) {
			prev = &dn->dn_next;
			continue;
		}
		*prev = dn->dn_next;
		kmem_cache_free(dnotify_struct_cache, dn);
		changed |= recalc_mark_mask(dn_mark);
	}
	spin_unlock(&mark->lock);
	if (changed)
		recalc_inode_mask(mark);
	return 0;
}

void dnotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(dnotify_mark_cache, to_dn_mark(mark)); }

const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_inode_event = dnotify_handle_event,
	.free_mark = dnotify_free_mark,
};

// Adds the request to the mark, or merges it into the owner's request for
// the same file (mark lock held): true when dn was used.
bool attach_dn(struct dnotify_struct *dn, struct dnotify_mark *dn_mark, void *owner, int fd, struct file *filp,
	       u32 mask)
{
	for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == owner && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return false;
		}
	}
	dn->dn_mask = mask;
	dn->dn_fd = fd;
	dn->dn_filp = filp;
	dn->dn_owner = owner;
	dn->dn_next = dn_mark->dn;
	dn_mark->dn = dn;
	return true;
}

const struct ctl_table dnotify_sysctls[] = {
	{"dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0, SLAB_PANIC, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, SLAB_PANIC, nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, 0);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	__register_sysctl_init("fs", dnotify_sysctls, "dnotify_sysctls", ARRAY_SIZE(dnotify_sysctls));
	return 0;
}
fs_initcall(dnotify_init);

} // namespace

void dnotify_flush(struct file *filp, void *owner)
{
	struct inode *inode = file_inode(filp);
	if (!inode || !S_ISDIR(inode->i_mode))
		return;
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(inode, dnotify_group);
	if (!mark)
		return;
	struct dnotify_mark *dn_mark = to_dn_mark(mark);
	bool changed = false;
	mutex_lock(&dnotify_group->mark_mutex);
	spin_lock(&mark->lock);
	for (struct dnotify_struct **prev = &dn_mark->dn; *prev; prev = &(*prev)->dn_next) {
		struct dnotify_struct *dn = *prev;
		if (dn->dn_owner == owner && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			changed = recalc_mark_mask(dn_mark);
			break;
		}
	}
	const bool last = !dn_mark->dn;
	spin_unlock(&mark->lock);
	if (last)
		fsnotify_detach_mark(mark);
	else if (changed)
		recalc_inode_mask(mark);
	mutex_unlock(&dnotify_group->mark_mutex);
	if (last)
		fsnotify_free_mark(mark);
	fsnotify_put_mark(mark);
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	if (!READ_ONCE(dir_notify_enable))
		return -EINVAL;
	void *owner = current_files();
	if (!(arg & ~DN_MULTISHOT)) {
		dnotify_flush(filp, owner);
		return 0;
	}
	struct inode *inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	const u32 mask = convert_arg(arg);
	auto *dn = static_cast<struct dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
	if (!dn)
		return -ENOMEM;
	int error = file_f_owner_allocate(filp);
	if (error) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return error;
	}
	auto *new_mark = static_cast<struct dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
	if (!new_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	fsnotify_init_mark(&new_mark->fsn_mark, dnotify_group);
	new_mark->fsn_mark.mask = mask & ~FSN_DN_MULTISHOT;
	new_mark->dn = nullptr;

	mutex_lock(&dnotify_group->mark_mutex);
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(inode, dnotify_group);
	bool is_new = false;
	if (!mark) {
		error = fsnotify_add_inode_mark_locked(&new_mark->fsn_mark, inode);
		if (error) {
			mutex_unlock(&dnotify_group->mark_mutex);
			fsnotify_put_mark(&new_mark->fsn_mark);
			kmem_cache_free(dnotify_struct_cache, dn);
			return error;
		}
		mark = &new_mark->fsn_mark;
		is_new = true;
	} else {
		// Not needed: the directory has its mark already.
		fsnotify_put_mark(&new_mark->fsn_mark);
	}
	struct dnotify_mark *dn_mark = to_dn_mark(mark);
	// A close may have raced: the descriptor must still name this file.
	struct file *now = fget_raw(static_cast<unsigned int>(fd));
	const bool same = now == filp;
	if (now)
		fput(now);
	bool destroy = false, changed = false;
	spin_lock(&mark->lock);
	if (!same) {
		destroy = is_new;
	} else {
		__f_setown(filp, task_pid_type(current, PID_TGROUP), PID_TGROUP, false);
		if (attach_dn(dn, dn_mark, owner, fd, filp, mask))
			dn = nullptr;
		changed = recalc_mark_mask(dn_mark);
	}
	spin_unlock(&mark->lock);
	if (destroy)
		fsnotify_detach_mark(mark);
	else if (changed || is_new)
		recalc_inode_mask(mark);
	mutex_unlock(&dnotify_group->mark_mutex);
	if (destroy)
		fsnotify_free_mark(mark);
	fsnotify_put_mark(mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return 0;
}
