// The architecture's debugfs directory, under which the x86 files go.
#include <kavro/debugfs.h>
#include <kavro/init.h>

struct dentry *arch_debugfs_dir;

namespace {
int __init arch_kdebugfs_init()
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return 0;
}
} // namespace
arch_initcall(arch_kdebugfs_init);
