// Stand-ins for inode writeback, which is not built yet.
#include <kavro/compiler.h>
#include <kavro/fs.h>

// Stand-in until writeback exists: nothing is ever written back, so no dirty state is recorded.
__weak void __mark_inode_dirty(struct inode *, int) {}
// Stand-in until file write-back exists: no file has dirty pages to write.
__weak int vfs_fsync_range(struct file *, s64, s64, int) { return 0; }
// Stand-in until writeback exists: no dirty page is ever written back, so no writer is throttled.
__weak void balance_dirty_pages_ratelimited(struct address_space *) {}
