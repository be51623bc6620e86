// Stand-ins for file notification and file leases, which are not built yet.
#include <kavro/compiler.h>
#include <kavro/filelock.h>
#include <kavro/fsnotify.h>

// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_create(struct inode *, struct dentry *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_mkdir(struct inode *, struct dentry *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_link(struct inode *, struct inode *, struct dentry *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_delete(struct inode *, struct inode *, struct dentry *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_move(struct inode *, struct inode *, const struct qstr *, bool, struct inode *,
			  struct dentry *)
{
}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_change(struct dentry *, unsigned int) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_xattr(struct dentry *) {}
// Stand-in until file leases exist: no inode carries a delegation.
__weak int try_break_deleg(struct inode *, struct inode **) { return 0; }
// Stand-in until file leases exist: no inode carries a lease to break.
__weak int break_lease(struct inode *, unsigned int) { return 0; }
// Stand-in until file leases exist: no delegation is ever waited for.
__weak int break_deleg_wait(struct inode **) { return 0; }
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_open(struct file *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_access(struct file *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_modify(struct file *) {}
// Stand-in until file notification exists: nobody watches, so no event is sent.
__weak void fsnotify_close(struct file *) {}
// Stand-in until file locks exist: no file holds a lock or lease.
__weak void locks_remove_file(struct file *) {}
// Stand-in until file locks exist: no file holds a lock.
__weak void locks_remove_posix(struct file *, void *) {}
