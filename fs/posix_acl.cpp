// POSIX ACLs: the ACL object and its checks and conversions, the per-inode
// cache, the permission walk, inheritance at creation, chmod, and the entry
// points behind the two ACL attribute names.
#include <kavro/atomic.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/filelock.h>
#include <kavro/fs.h>
#include <kavro/fs_struct.h>
#include <kavro/fsnotify.h>
#include <kavro/posix_acl.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/unaligned.h>
#include <kavro/user_namespace.h>
#include <kavro/xattr.h>

namespace {

void **acl_by_type(struct inode *inode, int type)
{
	return type == ACL_TYPE_ACCESS ? &inode->i_acl : &inode->i_default_acl;
}

bool is_posixacl(const struct inode *inode) { return inode->i_sb->s_flags & SBF_POSIXACL; }

void acl_free_rcu(struct rcu_callback *head) { kfree(container_of(head, struct posix_acl, a_rcu)); }

bool acl_list(struct dentry *dentry) { return is_posixacl(dentry->d_inode); }

int acl_type_of(const char *name)
{
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
		return ACL_TYPE_ACCESS;
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
		return ACL_TYPE_DEFAULT;
	return -EINVAL;
}

// The user namespace ACL ids are kept in: the initial one (super blocks
// carry no namespace of their own here).
struct user_namespace *acl_user_ns(const struct inode *) { return &init_user_ns; }

} // namespace

const struct xattr_namespace_handler nop_posix_acl_access = {XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0, acl_list,
							     nullptr, nullptr};
const struct xattr_namespace_handler nop_posix_acl_default = {XATTR_NAME_POSIX_ACL_DEFAULT, nullptr, 0, acl_list,
							      nullptr, nullptr};

bool is_posix_acl_xattr(const char *name) { return acl_type_of(name) >= 0; }

void posix_acl_init(struct posix_acl *acl, int count)
{
	refcount_set(&acl->a_refcount, 1);
	acl->a_count = static_cast<unsigned int>(count);
}

struct posix_acl *posix_acl_alloc(int count, unsigned int flags)
{
	const size_t size = sizeof(struct posix_acl) + static_cast<size_t>(count) * sizeof(struct posix_acl_entry);
	auto *acl = static_cast<struct posix_acl *>(kmalloc(size, flags));
	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

void posix_acl_release(struct posix_acl *acl)
{
	if (acl && refcount_dec_and_test(&acl->a_refcount))
		call_rcu(&acl->a_rcu, acl_free_rcu);
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, unsigned int flags)
{
	if (!acl)
		return nullptr;
	struct posix_acl *clone = posix_acl_alloc(static_cast<int>(acl->a_count), flags);
	if (clone)
		memcpy(clone->a_entries, acl->a_entries, acl->a_count * sizeof(struct posix_acl_entry));
	return clone;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, unsigned int flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return ERR_PTR<struct posix_acl>(-ENOMEM);
	acl->a_entries[0] = {ACL_USER_OBJ, static_cast<unsigned short>((mode & 0700) >> 6), ~0u};
	acl->a_entries[1] = {ACL_GROUP_OBJ, static_cast<unsigned short>((mode & 0070) >> 3), ~0u};
	acl->a_entries[2] = {ACL_OTHER, static_cast<unsigned short>(mode & 0007), ~0u};
	return acl;
}

int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	short state = ACL_USER_OBJ;
	int needs_mask = 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != ACL_USER_OBJ)
				return -EINVAL;
			state = ACL_USER;
			break;
		case ACL_USER:
			if (state != ACL_USER || from_kuid(user_ns, kuid_t{pa->e_id}) == INVALID_VFSID)
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_GROUP_OBJ:
			if (state != ACL_USER)
				return -EINVAL;
			state = ACL_GROUP;
			break;
		case ACL_GROUP:
			if (state != ACL_GROUP || from_kgid(user_ns, kgid_t{pa->e_id}) == INVALID_VFSID)
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_MASK:
			if (state != ACL_GROUP)
				return -EINVAL;
			state = ACL_OTHER;
			break;
		case ACL_OTHER:
			if (state == ACL_OTHER || (state == ACL_GROUP && !needs_mask)) {
				state = 0;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
	}
	return state == 0 ? 0 : -EINVAL;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	// No ACL is always what the mode says.
	if (!acl)
		return 0;
	umode_t mode = 0;
	int not_equiv = 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (pa->e_perm & 7) << 6;
			break;
		case ACL_GROUP_OBJ:
			mode |= (pa->e_perm & 7) << 3;
			break;
		case ACL_OTHER:
			mode |= pa->e_perm & 7;
			break;
		case ACL_MASK:
			mode = (mode & ~0070) | ((pa->e_perm & 7) << 3);
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (*mode_p & ~S_IRWXUGO) | mode;
	return not_equiv;
}

int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	const int error = posix_acl_equiv_mode(*acl, &mode);
	if (error < 0)
		return error;
	if (error == 0)
		*acl = nullptr;
	if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
	const size_t real = 4 + acl->a_count * 8;
	if (!buffer)
		return static_cast<int>(real);
	if (real > size)
		return -ERANGE;
	auto *p = static_cast<u8 *>(buffer);
	put_unaligned_le32(POSIX_ACL_XATTR_VERSION, p);
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		u8 *e = p + 4 + 8 * i;
		put_unaligned_le16(static_cast<u16>(pa->e_tag), e);
		put_unaligned_le16(pa->e_perm, e + 2);
		u32 id = 0xFFFFFFFF;
		if (pa->e_tag == ACL_USER)
			id = from_kuid(user_ns, kuid_t{pa->e_id});
		else if (pa->e_tag == ACL_GROUP)
			id = from_kgid(user_ns, kgid_t{pa->e_id});
		put_unaligned_le32(id, e + 4);
	}
	return static_cast<int>(real);
}

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	if (!value)
		return nullptr;
	if (size < 4)
		return ERR_PTR<struct posix_acl>(-EINVAL);
	const auto *p = static_cast<const u8 *>(value);
	if (get_unaligned_le32(p) != POSIX_ACL_XATTR_VERSION)
		return ERR_PTR<struct posix_acl>(-EOPNOTSUPP);
	if ((size - 4) % 8)
		return ERR_PTR<struct posix_acl>(-EINVAL);
	const int count = static_cast<int>((size - 4) / 8);
	if (!count)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc(count, GFP_KERNEL);
	if (!acl)
		return ERR_PTR<struct posix_acl>(-ENOMEM);
	for (int i = 0; i < count; i++) {
		const u8 *e = p + 4 + 8 * i;
		struct posix_acl_entry *pa = &acl->a_entries[i];
		pa->e_tag = static_cast<short>(get_unaligned_le16(e));
		pa->e_perm = get_unaligned_le16(e + 2);
		const u32 id = get_unaligned_le32(e + 4);
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			pa->e_id = ~0u;
			break;
		case ACL_USER:
			pa->e_id = make_kuid(user_ns, id).val;
			if (pa->e_id == INVALID_VFSID)
				goto fail;
			break;
		case ACL_GROUP:
			pa->e_id = make_kgid(user_ns, id).val;
			if (pa->e_id == INVALID_VFSID)
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return ERR_PTR<struct posix_acl>(-EINVAL);
}

// The cache.

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	void **p = acl_by_type(inode, type);
	for (;;) {
		rcu_read_lock();
		void *v = READ_ONCE(*p);
		if (!v || is_uncached_acl(v)) {
			rcu_read_unlock();
			return static_cast<struct posix_acl *>(v);
		}
		auto *acl = static_cast<struct posix_acl *>(v);
		const bool got = refcount_inc_not_zero(&acl->a_refcount);
		rcu_read_unlock();
		if (got)
			return acl;
		cpu_relax();
	}
}

void *get_cached_acl_rcu(struct inode *inode, int type)
{
	void *acl = READ_ONCE(*acl_by_type(inode, type));
	if (acl == ACL_DONT_CACHE && inode->i_op->get_inode_acl) {
		void *got = inode->i_op->get_inode_acl(inode, type, true);
		if (!IS_ERR(got))
			return got;
	}
	return acl;
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	void *old = xchg(acl_by_type(inode, type), static_cast<void *>(posix_acl_dup(acl)));
	if (old && !is_uncached_acl(old))
		posix_acl_release(static_cast<struct posix_acl *>(old));
}

void forget_cached_acl(struct inode *inode, int type)
{
	void **p = acl_by_type(inode, type);
	void *old = READ_ONCE(*p);
	if (old == ACL_DONT_CACHE)
		return;
	old = xchg(p, ACL_NOT_CACHED);
	if (old && !is_uncached_acl(old))
		posix_acl_release(static_cast<struct posix_acl *>(old));
}

void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

namespace {
// Reads an ACL through the cache, asking the file system when it is not cached.
struct posix_acl *__get_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, int type)
{
	struct posix_acl *acl = get_cached_acl(inode, type);
	if (!is_uncached_acl(acl))
		return acl;
	if (!is_posixacl(inode))
		return nullptr;
	void **p = acl_by_type(inode, type);
	void *sentinel = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(current) + 1);
	cmpxchg(p, ACL_NOT_CACHED, sentinel);
	void *got;
	if (dentry && inode->i_op->get_acl)
		got = inode->i_op->get_acl(idmap, dentry, type);
	else if (inode->i_op->get_inode_acl)
		got = inode->i_op->get_inode_acl(inode, type, false);
	else
		got = nullptr;
	if (IS_ERR(got)) {
		cmpxchg(p, sentinel, ACL_NOT_CACHED);
		return static_cast<struct posix_acl *>(got);
	}
	acl = static_cast<struct posix_acl *>(got);
	posix_acl_dup(acl);
	if (cmpxchg(p, sentinel, static_cast<void *>(acl)) != sentinel)
		posix_acl_release(acl);
	return acl;
}

// The ACL masked by the mode of a new inode (owner, group or mask, other).
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = *mode_p;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	int not_equiv = 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm &= (mode >> 6) | ~7;
			mode &= (pa->e_perm << 6) | ~0700;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= mode | ~7;
			mode &= pa->e_perm | ~0007;
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (mode >> 3) | ~7;
	mode &= (g->e_perm << 3) | ~0070;
	*mode_p = (*mode_p & ~S_IRWXUGO) | (mode & S_IRWXUGO);
	return not_equiv;
}

int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (mode & 0700) >> 6;
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = mode & 0007;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm = (mode & 0070) >> 3;
	return 0;
}
} // namespace

struct posix_acl *get_inode_acl(struct inode *inode, int type)
{
	return __get_acl(&nop_mnt_idmap, nullptr, inode, type);
}

int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want)
{
	const struct cred *cred = current_cred();
	want &= ACC_READ | ACC_WRITE | ACC_EXEC;
	bool found = false;
	const struct posix_acl_entry *pa, *end = acl->a_entries + acl->a_count;
	for (pa = acl->a_entries; pa < end; pa++) {
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), cred->fsuid))
				goto check_perm;
			break;
		case ACL_USER:
			if (vfsuid_eq_kuid(make_vfsuid(idmap, kuid_t{pa->e_id}), cred->fsuid))
				goto mask;
			break;
		case ACL_GROUP_OBJ:
			if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode))) {
				found = true;
				if ((pa->e_perm & want) == want)
					goto mask;
			}
			break;
		case ACL_GROUP:
			if (vfsgid_in_group_p(make_vfsgid(idmap, kgid_t{pa->e_id}))) {
				found = true;
				if ((pa->e_perm & want) == want)
					goto mask;
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found)
				return -EACCES;
			goto check_perm;
		default:
			return -EIO;
		}
	}
	return -EIO;
mask:
	for (const struct posix_acl_entry *mask_obj = pa + 1; mask_obj < end; mask_obj++) {
		if (mask_obj->e_tag == ACL_MASK) {
			if ((pa->e_perm & mask_obj->e_perm & want) == want)
				return 0;
			return -EACCES;
		}
	}
check_perm:
	if ((pa->e_perm & want) == want)
		return 0;
	return -EACCES;
}

int __posix_acl_create(struct posix_acl **acl, unsigned int gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !is_posixacl(dir))
		return 0;
	struct posix_acl *p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
	if (!p || p == ERR_PTR<struct posix_acl>(-EOPNOTSUPP)) {
		*mode &= ~static_cast<umode_t>(current_umask());
		return 0;
	}
	if (IS_ERR(p))
		return static_cast<int>(PTR_ERR(p));
	struct posix_acl *clone = posix_acl_clone(p, GFP_KERNEL);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	const int ret = posix_acl_create_masq(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return ret;
	}
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;
}

int __posix_acl_chmod(struct posix_acl **acl, unsigned int gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;
	if (clone) {
		err = posix_acl_chmod_masq(clone, mode);
		if (err) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = dentry->d_inode;
	if (!is_posixacl(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	struct posix_acl *acl = __get_acl(idmap, dentry, inode, ACL_TYPE_ACCESS);
	if (!acl || acl == ERR_PTR<struct posix_acl>(-EOPNOTSUPP))
		return 0;
	if (IS_ERR(acl))
		return static_cast<int>(PTR_ERR(acl));
	int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return ret;
}

int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size)
{
	if (!is_posixacl(inode))
		return 0;
	if (inode->i_acl) {
		const int err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
		if (err)
			return err;
	}
	if (inode->i_default_acl) {
		const int err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
		if (err)
			return err;
	}
	return 0;
}

int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl)
{
	struct inode *inode = dentry->d_inode;
	if (!is_posixacl(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	if (acl) {
		const int ret = posix_acl_valid(acl_user_ns(inode), acl);
		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(idmap, dentry, acl, type);
}

struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	struct inode *inode = dentry->d_inode;
	const int type = acl_type_of(acl_name);
	if (type < 0)
		return ERR_PTR<struct posix_acl>(-EINVAL);
	if (!is_posixacl(inode) || S_ISLNK(inode->i_mode))
		return ERR_PTR<struct posix_acl>(-EOPNOTSUPP);
	struct posix_acl *acl = __get_acl(idmap, dentry, inode, type);
	if (IS_ERR(acl))
		return acl;
	if (!acl)
		return ERR_PTR<struct posix_acl>(-ENODATA);
	return acl;
}

int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, struct posix_acl *kacl)
{
	struct inode *inode = dentry->d_inode;
	const int type = acl_type_of(acl_name);
	if (type < 0)
		return -EINVAL;
	if (kacl) {
		// Mount-mapped ids back to the file system's.
		for (unsigned int i = 0; i < kacl->a_count; i++) {
			struct posix_acl_entry *pa = &kacl->a_entries[i];
			if (pa->e_tag == ACL_USER)
				pa->e_id = from_vfsuid(idmap, vfsuid_t{pa->e_id}).val;
			else if (pa->e_tag == ACL_GROUP)
				pa->e_id = from_vfsgid(idmap, vfsgid_t{pa->e_id}).val;
		}
	}
	return change_breaking_delegations(inode, [&](struct inode **delegated) {
		int err;
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode) || !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) ||
		    !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
			err = -EPERM;
		else
			err = try_break_deleg(inode, delegated);
		if (!err)
			err = is_bad_inode(inode) ? -EIO : set_posix_acl(idmap, dentry, type, kacl);
		if (!err)
			fsnotify_xattr(dentry);
		return err;
	});
}

int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	return vfs_set_acl(idmap, dentry, acl_name, nullptr);
}

int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
	       size_t size)
{
	struct posix_acl *acl = nullptr;
	if (size) {
		acl = posix_acl_from_xattr(current_cred()->user_ns, kvalue, size);
		if (IS_ERR(acl))
			return static_cast<int>(PTR_ERR(acl));
	}
	const int err = vfs_set_acl(idmap, dentry, acl_name, acl);
	posix_acl_release(acl);
	return err;
}

ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue, size_t size)
{
	struct posix_acl *acl = vfs_get_acl(idmap, dentry, acl_name);
	if (IS_ERR(acl))
		return PTR_ERR(acl);
	// Ids as the mount shows them, then as the caller's namespace names them.
	struct posix_acl *shown = posix_acl_clone(acl, GFP_KERNEL);
	posix_acl_release(acl);
	if (!shown)
		return -ENOMEM;
	for (unsigned int i = 0; i < shown->a_count; i++) {
		struct posix_acl_entry *pa = &shown->a_entries[i];
		if (pa->e_tag == ACL_USER)
			pa->e_id = make_vfsuid(idmap, kuid_t{pa->e_id}).val;
		else if (pa->e_tag == ACL_GROUP)
			pa->e_id = make_vfsgid(idmap, kgid_t{pa->e_id}).val;
	}
	const int ret = posix_acl_to_xattr(current_cred()->user_ns, shown, size ? kvalue : nullptr, size);
	posix_acl_release(shown);
	return ret;
}

int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = dentry->d_inode;
	if (type == ACL_TYPE_ACCESS) {
		const int err = posix_acl_update_mode(idmap, inode, &inode->i_mode, &acl);
		if (err)
			return err;
	}
	inode_set_ctime_current(inode);
	if (inode->i_sb->s_flags & SBF_I_VERSION)
		inode->i_version += 2;
	set_cached_acl(inode, type, acl);
	return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	const int err = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (err)
		return err;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}
