// Stand-ins for the file calls on byte ranges, which are not built yet.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fs.h>

// Stand-in until files take range operations: no file supports them.
__weak int vfs_fallocate(struct file *, int, s64, s64) { return -EOPNOTSUPP; }
