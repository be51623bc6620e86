// The name space's sysctls under /proc/sys/fs: cache statistics and the
// protections of links and opens in shared directories.
#include <kavro/compiler.h>
#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/sysctl.h>
#include <kavro/namei.h>
#include "internal.h"

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

namespace {

// dentries, unused, age limit, wanted pages, negative, 0.
unsigned long dentry_stat[6] = {0, 0, 45, 0, 0, 0};
// inodes, unused, then five zeros.
unsigned long inodes_stat[7];

int proc_nr_dentry(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat[0] = static_cast<unsigned long>(dcache_nr_dentry());
	dentry_stat[1] = static_cast<unsigned long>(dcache_nr_unused());
	dentry_stat[4] = static_cast<unsigned long>(dcache_nr_negative());
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_nr_inodes(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat[0] = static_cast<unsigned long>(get_nr_inodes());
	inodes_stat[1] = static_cast<unsigned long>(get_nr_inodes_unused());
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

} // namespace

const struct ctl_table fs_vfs_sysctls[] = {
	{"dentry-state", dentry_stat, sizeof(dentry_stat), 0444, proc_nr_dentry, nullptr, nullptr, nullptr},
	{"inode-nr", inodes_stat, 2 * sizeof(unsigned long), 0444, proc_nr_inodes, nullptr, nullptr, nullptr},
	{"inode-state", inodes_stat, sizeof(inodes_stat), 0444, proc_nr_inodes, nullptr, nullptr, nullptr},
	{"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
	{"protected_regular", &sysctl_protected_regular, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
};
const size_t nr_fs_vfs_sysctls = ARRAY_SIZE(fs_vfs_sysctls);

static int __init init_fs_vfs_sysctls(void)
{
	__register_sysctl_init("fs", fs_vfs_sysctls, "fs_vfs_sysctls", nr_fs_vfs_sysctls);
	return 0;
}
fs_initcall(init_fs_vfs_sysctls);
