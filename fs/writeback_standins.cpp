// Stand-ins for inode writeback, which is not built yet.
#include <kavro/compiler.h>
#include <kavro/fs.h>

// Stand-in until writeback exists: nothing is ever written back, so no dirty state is recorded.
__weak void __mark_inode_dirty(struct inode *, int) {}
