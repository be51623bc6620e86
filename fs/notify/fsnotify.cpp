// The file-notification engine: marks on inodes, groups with bounded event
// queues, and the dispatch of events reported by file operations.
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fsnotify.h>
#include <kavro/fsnotify_backend.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>

namespace {

atomic_t cookie_counter;

// The reference a dispatch holds on each mark it reports to.
constexpr unsigned int FAST_MARKS = 8;

struct mark_batch {
	struct fsnotify_mark *fast[FAST_MARKS];
	struct fsnotify_mark **marks;
	unsigned int n;
};

// Takes a reference on every attached mark of an inode.
void collect_marks(struct inode *inode, struct mark_batch *b)
{
	b->marks = b->fast;
	b->n = 0;
	struct fsnotify_mark_connector *conn = READ_ONCE(inode->i_fsnotify_marks);
	if (!conn)
		return;
	mutex_lock(&conn->lock);
	unsigned int count = 0;
	struct fsnotify_mark *mark;
	list_for_each_entry(mark, &conn->list, obj_list)
		count++;
	if (count > FAST_MARKS) {
		b->marks = static_cast<struct fsnotify_mark **>(kmalloc(count * sizeof(*b->marks), GFP_KERNEL));
		if (!b->marks) {
			// The events are lost for these listeners: no memory to report them.
			b->marks = b->fast;
			count = FAST_MARKS;
		}
	}
	list_for_each_entry(mark, &conn->list, obj_list) {
		if (b->n == count)
			break;
		if (!(mark->flags & MARK_ATTACHED))
			continue;
		fsnotify_get_mark(mark);
		b->marks[b->n++] = mark;
	}
	mutex_unlock(&conn->lock);
}

void release_marks(struct mark_batch *b)
{
	for (unsigned int i = 0; i < b->n; i++)
		fsnotify_put_mark(b->marks[i]);
	if (b->marks != b->fast)
		kfree(b->marks);
}

void deliver(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir, const struct qstr *name,
	     u32 cookie)
{
	if (!(mask & mark->mask & FSN_ALL_EVENTS))
		return;
	if (!(READ_ONCE(mark->flags) & MARK_ALIVE))
		return;
	mark->group->ops->handle_inode_event(mark, mask, inode, dir, name, cookie);
}

// Reports an event on an object of a dentry, to its directory as well when
// that watches its children.
void notify_dentry(u32 mask, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return;
	if (S_ISDIR(inode->i_mode))
		mask |= FSN_ISDIR;
	struct dentry *parent = dget_parent(dentry);
	struct inode *dir = parent != dentry ? d_inode(parent) : nullptr;
	if (dir && (READ_ONCE(dir->i_fsnotify_mask) & FSN_EVENT_ON_CHILD) &&
	    (READ_ONCE(dir->i_fsnotify_mask) & mask & FSN_CHILD_EVENTS)) {
		struct name_snapshot name;
		take_dentry_name_snapshot(&name, dentry);
		fsnotify(mask | FSN_EVENT_ON_CHILD, dentry, FSNOTIFY_EVENT_DENTRY, dir, &name.name, inode, 0);
		release_dentry_name_snapshot(&name);
	} else {
		fsnotify(mask, dentry, FSNOTIFY_EVENT_DENTRY, nullptr, nullptr, inode, 0);
	}
	dput(parent);
}

void notify_file(struct file *file, u32 mask)
{
	if (file->f_mode & FM_NO_NOTIFY)
		return;
	notify_dentry(mask, file->f_path.dentry);
}

// The inode lost its last name: it says so and its marks go.
void notify_gone(struct inode *inode, bool isdir)
{
	if (!isdir)
		fsnotify(FSN_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
	if (isdir || !inode_nlink(inode)) {
		fsnotify(FSN_DELETE_SELF | (isdir ? FSN_ISDIR : 0), inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr,
			 inode, 0);
		fsnotify_destroy_marks(inode);
	}
}

} // namespace

int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
	     struct inode *inode, u32 cookie)
{
	// A name-space event's object is the directory.
	struct inode *object = inode ? inode : dir;
	struct inode *parent = (mask & FSN_EVENT_ON_CHILD) ? dir : nullptr;
	if (!object || (!READ_ONCE(object->i_fsnotify_marks) && !(parent && READ_ONCE(parent->i_fsnotify_marks))))
		return 0;
	u32 interest = READ_ONCE(object->i_fsnotify_mask);
	if (parent)
		interest |= READ_ONCE(parent->i_fsnotify_mask);
	if (!(mask & FSN_ALL_EVENTS & interest))
		return 0;
	struct mark_batch b;
	if (parent) {
		// The directory's marks that watch children get the child's name.
		collect_marks(parent, &b);
		for (unsigned int i = 0; i < b.n; i++)
			if (b.marks[i]->mask & FSN_EVENT_ON_CHILD)
				deliver(b.marks[i], mask, inode, dir, name, cookie);
		release_marks(&b);
	}
	collect_marks(object, &b);
	const bool names = mask & FSN_NAMESPACE_EVENTS;
	for (unsigned int i = 0; i < b.n; i++)
		deliver(b.marks[i], mask & ~FSN_EVENT_ON_CHILD, object, names ? dir : nullptr, names ? name : nullptr,
			cookie);
	release_marks(&b);
	return 0;
}

u32 fsnotify_get_cookie(void) { return static_cast<u32>(atomic_add_return(1, &cookie_counter)); }

void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify(FSN_CREATE, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, nullptr, 0);
}

void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	fsnotify(FSN_CREATE | FSN_ISDIR, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, nullptr, 0);
}

void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify(FSN_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
	fsnotify(FSN_CREATE, new_dentry, FSNOTIFY_EVENT_DENTRY, dir, &new_dentry->d_name, nullptr, 0);
}

void fsnotify_delete(struct inode *dir, struct inode *inode, struct dentry *dentry)
{
	const bool isdir = S_ISDIR(inode->i_mode);
	fsnotify(FSN_DELETE | (isdir ? FSN_ISDIR : 0), dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, nullptr, 0);
	notify_gone(inode, isdir);
}

void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, bool isdir,
		   struct inode *target, struct dentry *moved)
{
	const u32 cookie = fsnotify_get_cookie();
	const u32 dir_bit = isdir ? FSN_ISDIR : 0;
	fsnotify(FSN_MOVED_FROM | dir_bit, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, nullptr, cookie);
	fsnotify(FSN_MOVED_TO | dir_bit, moved, FSNOTIFY_EVENT_DENTRY, new_dir, &moved->d_name, nullptr, cookie);
	if (target)
		notify_gone(target, S_ISDIR(target->i_mode));
	struct inode *source = d_inode(moved);
	if (source)
		fsnotify(FSN_MOVE_SELF | dir_bit, source, FSNOTIFY_EVENT_INODE, nullptr, nullptr, source, 0);
}

void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	if (ia_valid & (AC_UID | AC_GID | AC_MODE))
		mask |= FSN_ATTRIB;
	if (ia_valid & AC_SIZE)
		mask |= FSN_MODIFY;
	if ((ia_valid & (AC_ATIME | AC_MTIME)) == (AC_ATIME | AC_MTIME))
		mask |= FSN_ATTRIB;
	else if (ia_valid & AC_ATIME)
		mask |= FSN_ACCESS;
	else if (ia_valid & AC_MTIME)
		mask |= FSN_MODIFY;
	if (mask)
		notify_dentry(mask, dentry);
}

// An extended attribute (or an ACL) changed: an attribute change.
void fsnotify_xattr(struct dentry *dentry) { notify_dentry(FSN_ATTRIB, dentry); }

void fsnotify_open(struct file *file) { notify_file(file, FSN_OPEN); }
void fsnotify_access(struct file *file) { notify_file(file, FSN_ACCESS); }
void fsnotify_modify(struct file *file) { notify_file(file, FSN_MODIFY); }
void fsnotify_close(struct file *file)
{
	notify_file(file, (file->f_mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

void fsnotify_inode_delete(struct inode *inode)
{
	struct fsnotify_mark_connector *conn = inode->i_fsnotify_marks;
	if (!conn)
		return;
	// Marks pin their inode, so none is left by now.
	WARN_ON(!list_empty(&conn->list));
	inode->i_fsnotify_marks = nullptr;
	kfree(conn);
}

// Groups and queues.

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags)
{
	auto *group = static_cast<struct fsnotify_group *>(kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL));
	if (!group)
		return ERR_PTR<struct fsnotify_group>(-ENOMEM);
	atomic_set(&group->refcnt, 1);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = ~0U;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	group->flags = flags;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!atomic_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *))
{
	int ret = 0;
	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = 2;
		// One overflow event stands for every loss until it is read.
		if (!list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
	} else if (!list_empty(&group->notification_list) && merge) {
		ret = merge(group, event);
		if (ret) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
	}
	group->q_len++;
	list_add_tail(&event->list, &group->notification_list);
	spin_unlock(&group->notification_lock);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	if (list_empty(&group->notification_list))
		return nullptr;
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);
	if (!event)
		return nullptr;
	list_del_init(&event->list);
	group->q_len--;
	return event;
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The overflow event lives as long as its group.
	if (!event || event == group->overflow_event)
		return;
	group->ops->free_event(group, event);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(&group->marks_list)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		struct fsnotify_mark *mark = list_first_entry(&group->marks_list, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
	spin_lock(&group->notification_lock);
	while (struct fsnotify_event *event = fsnotify_remove_first_event(group)) {
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
	if (group->overflow_event)
		group->ops->free_event(group, group->overflow_event);
	fsnotify_put_group(group);
}

// Marks.

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	*mark = {};
	spin_lock_init(&mark->lock);
	atomic_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->obj_list);
	fsnotify_get_group(group);
	mark->group = group;
}

void fsnotify_get_mark(struct fsnotify_mark *mark) { atomic_inc(&mark->refcnt); }

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	u32 mask = 0;
	struct fsnotify_mark *mark;
	list_for_each_entry(mark, &conn->list, obj_list)
		if (mark->flags & MARK_ATTACHED)
			mask |= mark->mask;
	WRITE_ONCE(conn->inode->i_fsnotify_mask, mask);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	if (!atomic_dec_and_test(&mark->refcnt))
		return;
	struct fsnotify_mark_connector *conn = mark->connector;
	struct inode *drop = nullptr;
	if (conn) {
		mutex_lock(&conn->lock);
		list_del_init(&mark->obj_list);
		fsnotify_recalc_mask(conn);
		if (list_empty(&conn->list) && conn->iref) {
			conn->iref = false;
			drop = conn->inode;
		}
		mutex_unlock(&conn->lock);
	}
	struct fsnotify_group *group = mark->group;
	group->ops->free_mark(mark);
	fsnotify_put_group(group);
	if (drop)
		iput(drop);
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	if (!(mark->flags & MARK_ATTACHED))
		return;
	spin_lock(&mark->lock);
	mark->flags &= ~MARK_ATTACHED;
	spin_unlock(&mark->lock);
	list_del_init(&mark->g_list);
	if (mark->connector) {
		mutex_lock(&mark->connector->lock);
		fsnotify_recalc_mask(mark->connector);
		mutex_unlock(&mark->connector->lock);
	}
	fsnotify_put_mark(mark);
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	spin_lock(&mark->lock);
	const bool was_alive = mark->flags & MARK_ALIVE;
	mark->flags &= ~MARK_ALIVE;
	spin_unlock(&mark->lock);
	if (was_alive && mark->group->ops->freeing_mark)
		mark->group->ops->freeing_mark(mark, mark->group);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_detach_mark(mark);
	mutex_unlock(&group->mark_mutex);
	fsnotify_free_mark(mark);
}

int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode)
{
	struct fsnotify_group *group = mark->group;
	mark->flags |= MARK_ALIVE | MARK_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	fsnotify_get_mark(mark);
	struct fsnotify_mark_connector *conn = READ_ONCE(inode->i_fsnotify_marks);
	if (!conn) {
		auto *made = static_cast<struct fsnotify_mark_connector *>(
			kzalloc(sizeof(struct fsnotify_mark_connector), GFP_KERNEL));
		if (!made)
			goto fail;
		mutex_init(&made->lock);
		INIT_LIST_HEAD(&made->list);
		made->inode = inode;
		conn = cmpxchg(&inode->i_fsnotify_marks, static_cast<struct fsnotify_mark_connector *>(nullptr), made);
		if (conn)
			kfree(made);
		else
			conn = made;
	}
	mutex_lock(&conn->lock);
	{
		struct fsnotify_mark *other;
		list_for_each_entry(other, &conn->list, obj_list) {
			if (other->group == group && (other->flags & MARK_ATTACHED)) {
				mutex_unlock(&conn->lock);
				mark->flags &= ~(MARK_ALIVE | MARK_ATTACHED);
				list_del_init(&mark->g_list);
				fsnotify_put_mark(mark);
				return -EEXIST;
			}
		}
	}
	list_add_tail(&mark->obj_list, &conn->list);
	mark->connector = conn;
	if (!conn->iref) {
		ihold(inode);
		conn->iref = true;
	}
	fsnotify_recalc_mask(conn);
	mutex_unlock(&conn->lock);
	return 0;
fail:
	mark->flags &= ~(MARK_ALIVE | MARK_ATTACHED);
	list_del_init(&mark->g_list);
	fsnotify_put_mark(mark);
	return -ENOMEM;
}

struct fsnotify_mark *fsnotify_find_inode_mark(struct inode *inode, struct fsnotify_group *group)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(inode->i_fsnotify_marks);
	if (!conn)
		return nullptr;
	struct fsnotify_mark *found = nullptr, *mark;
	mutex_lock(&conn->lock);
	list_for_each_entry(mark, &conn->list, obj_list) {
		if (mark->group == group && (mark->flags & MARK_ATTACHED)) {
			fsnotify_get_mark(mark);
			found = mark;
			break;
		}
	}
	mutex_unlock(&conn->lock);
	return found;
}

void fsnotify_destroy_marks(struct inode *inode)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(inode->i_fsnotify_marks);
	if (!conn)
		return;
	for (;;) {
		struct fsnotify_mark *mark = nullptr, *m;
		mutex_lock(&conn->lock);
		list_for_each_entry(m, &conn->list, obj_list) {
			if (m->flags & MARK_ATTACHED) {
				mark = m;
				fsnotify_get_mark(mark);
				break;
			}
		}
		mutex_unlock(&conn->lock);
		if (!mark)
			break;
		struct fsnotify_group *group = mark->group;
		fsnotify_get_group(group);
		fsnotify_destroy_mark(mark, group);
		fsnotify_put_mark(mark);
		fsnotify_put_group(group);
	}
}
