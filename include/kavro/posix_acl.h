// POSIX access control lists: entries for named users and groups and a
// mask beside the mode bits, cached per inode, kept by file systems.
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

struct dentry;
struct inode;
struct mnt_idmap;
struct user_namespace;
struct xattr_namespace_handler;

constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

// Entry tags.
constexpr short ACL_USER_OBJ = 0x01;
constexpr short ACL_USER = 0x02;
constexpr short ACL_GROUP_OBJ = 0x04;
constexpr short ACL_GROUP = 0x08;
constexpr short ACL_MASK = 0x10;
constexpr short ACL_OTHER = 0x20;
// Entry permissions.
constexpr unsigned short ACL_READ = 4, ACL_WRITE = 2, ACL_EXECUTE = 1;

// The inode cache's values besides an ACL and null (no ACL).
#define ACL_NOT_CACHED (reinterpret_cast<void *>(~0UL))
#define ACL_DONT_CACHE (reinterpret_cast<void *>(~2UL))
inline bool is_uncached_acl(const void *acl) { return reinterpret_cast<unsigned long>(acl) & 1; }

constexpr const char *XATTR_NAME_POSIX_ACL_ACCESS = "system.posix_acl_access";
constexpr const char *XATTR_NAME_POSIX_ACL_DEFAULT = "system.posix_acl_default";
constexpr u32 POSIX_ACL_XATTR_VERSION = 2;

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	u32 e_id; // a kuid for ACL_USER, a kgid for ACL_GROUP
};

struct posix_acl {
	refcount_t a_refcount;
	struct rcu_callback a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

extern const struct xattr_namespace_handler nop_posix_acl_access;
extern const struct xattr_namespace_handler nop_posix_acl_default;

void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, unsigned int flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, unsigned int flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, unsigned int flags);
inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		refcount_inc(&acl->a_refcount);
	return acl;
}
void posix_acl_release(struct posix_acl *acl);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);

struct posix_acl *get_cached_acl(struct inode *inode, int type);
void *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_inode_acl(struct inode *inode, int type);

struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, struct posix_acl *kacl);
int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl);
int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
	       size_t size);
ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue, size_t size);
// Whether name is one of the two ACL attribute names.
bool is_posix_acl_xattr(const char *name);

int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, unsigned int gfp, umode_t *mode_p);
int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, unsigned int gfp, umode_t mode);
int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size);
int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);
