// Looks registered sysctl entries up through a private procfs mount.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/sprintf.h>

#include "../../fs/pseudo/proc_internal.h"
#include "registered_sysctl.h"

const struct ctl_table *ktest_registered_sysctl(const char *path, const char *procname)
{
	static struct vfsmount *mnt;
	if (!mnt) {
		struct file_system_type *type = get_fs_type("proc");
		if (!type)
			return nullptr;
		mnt = kern_mount(type);
		put_filesystem(type);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return nullptr;
		}
	}
	char name[128];
	snprintf(name, sizeof(name), "sys/%s/%s", path, procname);
	struct path p;
	if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p))
		return nullptr;
	// The entry outlives the lookup: registered tables stay.
	const struct ctl_table *entry = PROC_I(p.dentry->d_inode)->sysctl_entry;
	path_put(&p);
	return entry;
}
