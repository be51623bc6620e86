// inotify: a descriptor owns a notification group; watches on inodes are
// added by path and named by watch descriptors; reads return fixed-format
// event records.
#include <kavro/anon_inodes.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/fsnotify_backend.h>
#include <kavro/init.h>
#include <kavro/ioctl.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/read_write.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

namespace {

constexpr u32 IN_ALL_EVENTS = 0xfff;
constexpr u32 IN_VALID = 0xf700efff;
constexpr u32 IN_ONLYDIR = 0x1000000, IN_DONT_FOLLOW = 0x2000000, IN_EXCL_UNLINK = 0x4000000,
	      IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000, IN_ONESHOT = 0x80000000;
constexpr u32 IN_USER_MASK = 0x4000efff;
constexpr unsigned int IN_CLOEXEC = 0x80000, IN_NONBLOCK = 0x800;
constexpr unsigned int EVENT_SIZE = 16;
constexpr int MAX_QUEUED_EVENTS = 16384;

struct inotify_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_info {
	struct fsnotify_event fse;
	u32 mask;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

// The instance's private data: the watch descriptors in use.
struct inotify_data {
	spinlock_word idr_lock;
	int last_wd;
};

struct kmem_cache *inotify_mark_cachep;

struct inotify_event_info *to_info(struct fsnotify_event *e) { return container_of(e, struct inotify_event_info, fse); }
struct inotify_mark *to_imark(struct fsnotify_mark *m) { return container_of(m, struct inotify_mark, fsn_mark); }
struct inotify_data *data_of(struct fsnotify_group *g) { return static_cast<struct inotify_data *>(g->private_data); }

unsigned int padded_name_len(const struct inotify_event_info *e)
{
	return e->name_len ? (static_cast<unsigned int>(e->name_len) + 1 + EVENT_SIZE - 1) & ~(EVENT_SIZE - 1) : 0;
}

unsigned int record_size(const struct inotify_event_info *e) { return EVENT_SIZE + padded_name_len(e); }

// An event equal to the last queued one is dropped.
int inotify_merge(struct fsnotify_group *group, struct fsnotify_event *event)
{
	struct inotify_event_info *last = to_info(list_last_entry(&group->notification_list, struct fsnotify_event, list));
	struct inotify_event_info *e = to_info(event);
	if (last->mask & FSN_IN_IGNORED)
		return 0;
	return last->mask == e->mask && last->wd == e->wd && last->name_len == e->name_len &&
	       !memcmp(last->name, e->name, static_cast<size_t>(e->name_len));
}

struct inotify_event_info *new_event(u32 mask, int wd, u32 cookie, const struct qstr *name)
{
	const int len = name ? static_cast<int>(name->len) : 0;
	auto *e = static_cast<struct inotify_event_info *>(
		kmalloc(sizeof(struct inotify_event_info) + static_cast<size_t>(len) + 1, GFP_KERNEL | __GFP_NOWARN));
	if (!e)
		return nullptr;
	INIT_LIST_HEAD(&e->fse.list);
	e->mask = mask;
	e->wd = wd;
	e->sync_cookie = cookie;
	e->name_len = len;
	if (len)
		memcpy(e->name, name->name, static_cast<size_t>(len));
	e->name[len] = 0;
	return e;
}

void queue_event(struct fsnotify_group *group, struct inotify_event_info *e)
{
	if (!e) {
		fsnotify_insert_event(group, group->overflow_event, nullptr);
		return;
	}
	if (fsnotify_insert_event(group, &e->fse, inotify_merge))
		kfree(e);
}

int inotify_handle_inode_event(struct fsnotify_mark *mark, u32 mask, struct inode *, struct inode *,
			       const struct qstr *name, u32 cookie)
{
	struct inotify_mark *imark = to_imark(mark);
	struct fsnotify_group *group = mark->group;
	const int wd = READ_ONCE(imark->wd);
	if (wd == -1)
		return 0;
	if (mask & (FSN_MOVE_SELF | FSN_DELETE_SELF))
		mask &= ~FSN_ISDIR;
	struct inotify_event_info *e = new_event(mask, wd, cookie, name);
	queue_event(group, e);
	if (mark->flags & MARK_IN_ONESHOT)
		fsnotify_destroy_mark(mark, group);
	return e ? 0 : -ENOMEM;
}

// Every end of a watch: one removal event and its descriptor freed.
void inotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	struct inotify_mark *imark = to_imark(mark);
	queue_event(group, new_event(FSN_IN_IGNORED, imark->wd, 0, nullptr));
	struct inotify_data *data = data_of(group);
	spin_lock(&data->idr_lock);
	const bool listed = imark->wd != -1;
	imark->wd = -1;
	spin_unlock(&data->idr_lock);
	if (listed)
		fsnotify_put_mark(mark);
}

void inotify_free_event(struct fsnotify_group *, struct fsnotify_event *event) { kfree(to_info(event)); }
void inotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(inotify_mark_cachep, to_imark(mark)); }
void inotify_free_group_priv(struct fsnotify_group *group) { kfree(group->private_data); }

const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_inode_event = inotify_handle_inode_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};

// Copies one event record out; its size, or -14.
ssize_t copy_event_to_user(struct inotify_event_info *e, char __user *buf)
{
	const unsigned int name_len = padded_name_len(e);
	const u32 header[4] = {static_cast<u32>(e->wd), e->mask & IN_USER_MASK, e->sync_cookie, name_len};
	if (copy_to_user(buf, header, sizeof(header)))
		return -EFAULT;
	if (name_len) {
		if (copy_to_user(buf + EVENT_SIZE, e->name, static_cast<size_t>(e->name_len)) ||
		    clear_user(buf + EVENT_SIZE + e->name_len, name_len - static_cast<unsigned int>(e->name_len)))
			return -EFAULT;
	}
	return EVENT_SIZE + name_len;
}

ssize_t inotify_read(struct file *file, char __user *buf, size_t count, s64 *)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	char __user *start = buf;
	ssize_t ret = 0;
	struct wait_entry we;
	init_wait_entry(&we, 0);
	for (;;) {
		prepare_to_wait_event(&group->notification_waitq, &we, TASK_INTERRUPTIBLE);
		spin_lock(&group->notification_lock);
		struct fsnotify_event *kevent = fsnotify_peek_first_event(group);
		if (kevent && record_size(to_info(kevent)) > count) {
			spin_unlock(&group->notification_lock);
			ret = -EINVAL;
			break;
		}
		if (kevent)
			fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		if (kevent) {
			ret = copy_event_to_user(to_info(kevent), buf);
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= static_cast<size_t>(ret);
			continue;
		}
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		if (start != buf)
			break;
		schedule();
	}
	finish_wait(&group->notification_waitq, &we);
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

unsigned int inotify_poll(struct file *file, poll_table *wait)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	const unsigned int mask = list_empty(&group->notification_list) ? 0 : POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return mask;
}

long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -ENOTTY;
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);
	int send = 0;
	spin_lock(&group->notification_lock);
	struct fsnotify_event *e;
	list_for_each_entry(e, &group->notification_list, list)
		send += static_cast<int>(record_size(to_info(e)));
	spin_unlock(&group->notification_lock);
	return copy_to_user(reinterpret_cast<int __user *>(arg), &send, sizeof(send)) ? -EFAULT : 0;
}

int inotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
	return 0;
}

const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
};

// The instance behind a descriptor, with the descriptor held; -9 or -22.
struct fsnotify_group *group_of(struct fd f)
{
	if (fd_empty(f))
		return ERR_PTR<struct fsnotify_group>(-EBADF);
	if (fd_file(f)->f_op != &inotify_fops)
		return ERR_PTR<struct fsnotify_group>(-EINVAL);
	return static_cast<struct fsnotify_group *>(fd_file(f)->private_data);
}

u32 mark_mask_of(u32 arg, struct inode *inode)
{
	u32 mask = (arg & IN_ALL_EVENTS) | FSN_UNMOUNT;
	if (S_ISDIR(inode->i_mode))
		mask |= FSN_EVENT_ON_CHILD;
	return mask;
}

unsigned int mark_flags_of(u32 arg)
{
	return ((arg & IN_EXCL_UNLINK) ? MARK_EXCL_UNLINK : 0) | ((arg & IN_ONESHOT) ? MARK_IN_ONESHOT : 0);
}

int update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(inode, group);
	if (!mark)
		return -ENOENT;
	int ret = -EEXIST;
	if (!(arg & IN_MASK_CREATE)) {
		spin_lock(&mark->lock);
		if (!(arg & IN_MASK_ADD)) {
			mark->mask = 0;
			mark->flags &= ~(MARK_EXCL_UNLINK | MARK_IN_ONESHOT);
		}
		mark->mask |= mark_mask_of(arg, inode);
		mark->flags |= mark_flags_of(arg);
		spin_unlock(&mark->lock);
		mutex_lock(&mark->connector->lock);
		fsnotify_recalc_mask(mark->connector);
		mutex_unlock(&mark->connector->lock);
		ret = to_imark(mark)->wd;
	}
	fsnotify_put_mark(mark);
	return ret;
}

int create_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	auto *imark = static_cast<struct inotify_mark *>(kmem_cache_alloc(inotify_mark_cachep, GFP_KERNEL));
	if (!imark)
		return -ENOMEM;
	fsnotify_init_mark(&imark->fsn_mark, group);
	imark->fsn_mark.mask = mark_mask_of(arg, inode);
	imark->fsn_mark.flags = mark_flags_of(arg);
	struct inotify_data *data = data_of(group);
	// Descriptors count up and are not reused until the range wraps.
	spin_lock(&data->idr_lock);
	data->last_wd = data->last_wd == 0x7fffffff ? 1 : data->last_wd + 1;
	imark->wd = data->last_wd;
	spin_unlock(&data->idr_lock);
	fsnotify_get_mark(&imark->fsn_mark); // the descriptor's reference
	int ret = fsnotify_add_inode_mark_locked(&imark->fsn_mark, inode);
	if (ret) {
		imark->wd = -1;
		fsnotify_put_mark(&imark->fsn_mark);
	} else {
		ret = imark->wd;
	}
	fsnotify_put_mark(&imark->fsn_mark);
	return ret;
}

// The watch with this descriptor, referenced; none when there is none.
struct fsnotify_mark *find_watch(struct fsnotify_group *group, int wd)
{
	struct fsnotify_mark *found = nullptr, *mark;
	mutex_lock(&group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		if (to_imark(mark)->wd == wd && (mark->flags & MARK_ATTACHED)) {
			fsnotify_get_mark(mark);
			found = mark;
			break;
		}
	}
	mutex_unlock(&group->mark_mutex);
	return found;
}

} // namespace

int __init inotify_user_setup(void)
{
	inotify_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_mark), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(inotify_user_setup);

long __ia32_sys_inotify_init1(const struct pt_regs *regs)
{
	const unsigned int flags = static_cast<unsigned int>(regs->bx);
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
	if (IS_ERR(group))
		return PTR_ERR(group);
	auto *data = static_cast<struct inotify_data *>(kzalloc(sizeof(struct inotify_data), GFP_KERNEL));
	struct inotify_event_info *overflow = new_event(FSN_Q_OVERFLOW, -1, 0, nullptr);
	group->private_data = data;
	group->overflow_event = overflow ? &overflow->fse : nullptr;
	if (!data || !overflow) {
		fsnotify_destroy_group(group);
		return -ENOMEM;
	}
	spin_lock_init(&data->idr_lock);
	group->max_events = MAX_QUEUED_EVENTS;
	const int fd = anon_inode_getfd("inotify", &inotify_fops, group, static_cast<int>(O_RDONLY | flags));
	if (fd < 0)
		fsnotify_destroy_group(group);
	return fd;
}

long __ia32_sys_inotify_init(const struct pt_regs *)
{
	struct pt_regs regs = {};
	return __ia32_sys_inotify_init1(&regs);
}

long __ia32_sys_inotify_add_watch(const struct pt_regs *regs)
{
	const auto *pathname = reinterpret_cast<const char __user *>(regs->cx);
	const u32 mask = static_cast<u32>(regs->dx);
	if ((mask & ~IN_VALID) || !(mask & IN_VALID))
		return -EINVAL;
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	struct fsnotify_group *group = group_of(f);
	long ret;
	if (IS_ERR(group)) {
		ret = PTR_ERR(group);
	} else if ((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)) {
		ret = -EINVAL;
	} else {
		struct path path;
		unsigned int lookup = (mask & IN_DONT_FOLLOW) ? 0 : WF_FOLLOW;
		if (mask & IN_ONLYDIR)
			lookup |= WF_DIRECTORY;
		ret = user_path_at(AT_FDCWD, pathname, lookup, &path);
		if (!ret) {
			struct inode *inode = d_inode(path.dentry);
			ret = inode_permission(&nop_mnt_idmap, inode, ACC_READ);
			if (!ret) {
				mutex_lock(&group->mark_mutex);
				ret = update_existing_watch(group, inode, mask);
				if (ret == -ENOENT)
					ret = create_watch(group, inode, mask);
				mutex_unlock(&group->mark_mutex);
			}
			path_put(&path);
		}
	}
	fdput(f);
	return ret;
}

long __ia32_sys_inotify_rm_watch(const struct pt_regs *regs)
{
	struct fd f = fdget(static_cast<unsigned int>(regs->bx));
	struct fsnotify_group *group = group_of(f);
	long ret = 0;
	if (IS_ERR(group)) {
		ret = PTR_ERR(group);
	} else {
		struct fsnotify_mark *mark = find_watch(group, static_cast<int>(regs->cx));
		if (!mark) {
			ret = -EINVAL;
		} else {
			fsnotify_destroy_mark(mark, group);
			fsnotify_put_mark(mark);
		}
	}
	fdput(f);
	return ret;
}
