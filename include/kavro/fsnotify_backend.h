// The file-notification engine: groups of listeners, marks on inodes and
// the bounded event queue of a group.
#pragma once

#include <kavro/atomic.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct inode;
struct qstr;
struct file;
struct fasync_struct;

// Event bits.
constexpr u32 FSN_ACCESS = 0x1;
constexpr u32 FSN_MODIFY = 0x2;
constexpr u32 FSN_ATTRIB = 0x4;
constexpr u32 FSN_CLOSE_WRITE = 0x8;
constexpr u32 FSN_CLOSE_NOWRITE = 0x10;
constexpr u32 FSN_OPEN = 0x20;
constexpr u32 FSN_MOVED_FROM = 0x40;
constexpr u32 FSN_MOVED_TO = 0x80;
constexpr u32 FSN_CREATE = 0x100;
constexpr u32 FSN_DELETE = 0x200;
constexpr u32 FSN_DELETE_SELF = 0x400;
constexpr u32 FSN_MOVE_SELF = 0x800;
constexpr u32 FSN_OPEN_EXEC = 0x1000;
constexpr u32 FSN_UNMOUNT = 0x2000;
constexpr u32 FSN_Q_OVERFLOW = 0x4000;
constexpr u32 FSN_IN_IGNORED = 0x8000;
constexpr u32 FSN_EXCL_UNLINK = 0x4000000;
constexpr u32 FSN_EVENT_ON_CHILD = 0x8000000;
constexpr u32 FSN_RENAME = 0x10000000;
constexpr u32 FSN_DN_MULTISHOT = 0x20000000;
constexpr u32 FSN_ISDIR = 0x40000000;
constexpr u32 FSN_ALL_EVENTS = 0x1007ffff;
constexpr u32 FSN_CHILD_EVENTS = 0x7103f;
// Events that name a child of the directory they are reported to.
constexpr u32 FSN_NAMESPACE_EVENTS = FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | FSN_RENAME;

// Mark flags.
constexpr unsigned int MARK_ALIVE = 0x1;
constexpr unsigned int MARK_ATTACHED = 0x2;
constexpr unsigned int MARK_EXCL_UNLINK = 0x10;
constexpr unsigned int MARK_IN_ONESHOT = 0x20;

struct fsnotify_group;
struct fsnotify_mark_connector;

struct fsnotify_mark {
	u32 mask;
	atomic_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_word lock;
	struct list_head obj_list;
	struct fsnotify_mark_connector *connector;
	u32 ignore_mask;
	unsigned int flags;
};

struct fsnotify_event {
	struct list_head list;
};

struct fsnotify_ops {
	int (*handle_event)(void);
	int (*handle_inode_event)(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
				  const struct qstr *name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_group *group, struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

constexpr int FSNOTIFY_GROUP_USER = 0x1;

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	atomic_t refcnt;
	spinlock_word notification_lock;
	struct list_head notification_list;
	struct wait_queue_head notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	int priority;
	bool shutdown;
	int flags;
	struct mutex mark_mutex;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	void *private_data;
};

// The marks of one inode. Dispatch holds its mutex while it takes
// references on the marks it will report to.
struct fsnotify_mark_connector {
	struct mutex lock;
	struct inode *inode;
	bool iref;          // holds a reference on the inode while it has marks
	struct list_head list;
};

// Reporting.
int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
	     struct inode *inode, u32 cookie);
u32 fsnotify_get_cookie(void);
void fsnotify_inode_delete(struct inode *inode);
constexpr int FSNOTIFY_EVENT_NONE = 0, FSNOTIFY_EVENT_PATH = 1, FSNOTIFY_EVENT_INODE = 2,
	      FSNOTIFY_EVENT_DENTRY = 3;

// Groups and their queues.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);
// 0 queued, 2 dropped or turned into the overflow event, or merge's result.
int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *));
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

// The inotify caches, made at start-up.
int inotify_user_setup(void);

// Marks.
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode);
struct fsnotify_mark *fsnotify_find_inode_mark(struct inode *inode, struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
void fsnotify_destroy_marks(struct inode *inode);
