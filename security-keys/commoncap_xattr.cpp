// The capability rules for extended attributes: who may write and remove
// "security." names, and file capabilities converted for the namespace of
// the file system they are stored in.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/errno.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/unaligned.h>
#include <kavro/user_namespace.h>

// File capabilities as stored in "security.capability": a header word
// (revision and the effective bit), two pairs of capability words and, from
// revision 3, the uid that is root for them.
namespace {
constexpr const char XATTR_SECURITY_PREFIX[] = "security.";
constexpr const char XATTR_NAME_CAPS[] = "security.capability";
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000, VFS_CAP_REVISION_3 = 0x03000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr size_t XATTR_CAPS_SZ_2 = 20, XATTR_CAPS_SZ_3 = 24;

bool is_security_name(const char *name)
{
	return !strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1);
}

// Super blocks belong to the initial user namespace.
struct user_namespace *sb_user_ns(const struct dentry *) { return &init_user_ns; }
} // namespace

int cap_inode_setxattr(struct dentry *dentry, const char *name)
{
	if (!is_security_name(name) || !strcmp(name, XATTR_NAME_CAPS))
		return 0;
	return ns_capable(sb_user_ns(dentry), CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (!is_security_name(name))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		if (!dentry->d_inode)
			return -EINVAL;
		return capable_wrt_inode_uidgid(idmap, dentry->d_inode, CAP_SETFCAP) ? 0 : -EPERM;
	}
	return ns_capable(sb_user_ns(dentry), CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **value, size_t size)
{
	const u8 *old = static_cast<const u8 *>(*value);
	if (!old || size < XATTR_CAPS_SZ_2)
		return -EINVAL;
	const u32 magic = get_unaligned_le32(old);
	const u32 revision = magic & ~VFS_CAP_FLAGS_EFFECTIVE;
	if (!((revision == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) ||
	      (revision == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3)))
		return -EINVAL;
	if (!capable_wrt_inode_uidgid(idmap, dentry->d_inode, CAP_SETFCAP))
		return -EPERM;
	struct user_namespace *fs_ns = sb_user_ns(dentry);
	if (size == XATTR_CAPS_SZ_2 && ns_capable(fs_ns, CAP_SETFCAP))
		return static_cast<int>(XATTR_CAPS_SZ_2); // stored as it is
	// The uid that is root for these capabilities, from the caller's view
	// to the file system's. Only the identity mount mapping exists.
	const u32 nsroot = size == XATTR_CAPS_SZ_3 ? get_unaligned_le32(old + 20) : 0;
	const kuid_t rootid = make_kuid(current_cred()->user_ns, nsroot);
	if (!uid_valid(rootid))
		return -EINVAL;
	const u32 fs_root = from_kuid(fs_ns, rootid);
	if (fs_root == static_cast<u32>(-1))
		return -EINVAL;
	u8 *nscap = static_cast<u8 *>(kmalloc(XATTR_CAPS_SZ_3, GFP_KERNEL));
	if (!nscap)
		return -ENOMEM;
	put_unaligned_le32(VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE), nscap);
	memcpy(nscap + 4, old + 4, 16);
	put_unaligned_le32(fs_root, nscap + 20);
	*value = nscap;
	return static_cast<int>(XATTR_CAPS_SZ_3);
}
