// Extended attributes and POSIX ACLs on tmpfs through the system calls:
// set flags and limits, the namespace rules, listing, the descriptor and
// no-follow forms, ACL validation, access decisions, default ACLs and chmod.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_struct.h>
#include <kavro/init_syscalls.h>
#include <kavro/ktest.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/posix_acl.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/unaligned.h>
#include <kavro/xattr.h>
#include <x86/syscall.h>
#include "unprivileged.h"
#include "user_calls.h"

using ktest_user::call;

namespace {

constexpr unsigned long AREA = ktest_user::USER_BASE + 0x700000;

// Runs its scope with the given file-system ids and no capabilities.
struct as_user {
	const struct cred *saved = nullptr;
	as_user(u32 uid, u32 gid)
	{
		struct cred *c = prepare_creds();
		if (!c)
			return;
		c->fsuid = kuid_t{uid};
		c->fsgid = kgid_t{gid};
		c->caps_effective = 0;
		saved = override_creds(c);
		put_cred(c);
	}
	~as_user()
	{
		if (saved)
			revert_creds(saved);
	}
};

// The system calls, with names and values in the call area's pages.
struct xcalls {
	ktest_user::call_area &u;
	long set(const char *path, const char *name, const void *v, size_t size, int flags = 0, bool follow = true)
	{
		u.next = 0;
		if (size <= 0x1000)
			memcpy(u.buf, v, size);
		return call(follow ? __ia32_sys_setxattr : __ia32_sys_lsetxattr, u.name(path), u.name(name), u.ubuf(),
			    size, static_cast<unsigned long>(flags));
	}
	long set_str(const char *path, const char *name, const char *v, int flags = 0)
	{
		return set(path, name, v, strlen(v), flags);
	}
	long get(const char *path, const char *name, size_t size, bool follow = true)
	{
		u.next = 0;
		memset(u.buf, 0, 0x1000);
		return call(follow ? __ia32_sys_getxattr : __ia32_sys_lgetxattr, u.name(path), u.name(name), u.ubuf(),
			    size);
	}
	long list(const char *path, size_t size)
	{
		u.next = 0;
		memset(u.buf, 0, 0x1000);
		return call(__ia32_sys_listxattr, u.name(path), u.ubuf(), size);
	}
	long remove(const char *path, const char *name)
	{
		u.next = 0;
		return call(__ia32_sys_removexattr, u.name(path), u.name(name));
	}
	// Whether a listing of size bytes holds name.
	bool listed(const char *path, const char *name)
	{
		const long n = list(path, 0x1000);
		for (long i = 0; i < n; i += static_cast<long>(strlen(u.buf + i)) + 1)
			if (!strcmp(u.buf + i, name))
				return true;
		return false;
	}
};

struct acl_entry {
	short tag;
	unsigned short perm;
	u32 id;
};

// An ACL in the attribute format, in buf; returns its size.
template <size_t N> size_t acl_value(u8 *buf, const acl_entry (&e)[N], u32 version = 2)
{
	put_unaligned_le32(version, buf);
	for (size_t i = 0; i < N; i++) {
		put_unaligned_le16(static_cast<u16>(e[i].tag), buf + 4 + 8 * i);
		put_unaligned_le16(e[i].perm, buf + 6 + 8 * i);
		put_unaligned_le32(e[i].id, buf + 8 + 8 * i);
	}
	return 4 + 8 * N;
}

constexpr u32 NOID = 0xFFFFFFFF;

umode_t mode_of(const char *name)
{
	struct path p;
	if (kern_path(name, 0, &p))
		return 0;
	const umode_t m = p.dentry->d_inode->i_mode;
	path_put(&p);
	return m;
}

int permission(const char *name, int mask)
{
	struct path p;
	int err = kern_path(name, 0, &p);
	if (err)
		return err;
	err = inode_permission(&nop_mnt_idmap, p.dentry->d_inode, mask);
	path_put(&p);
	return err;
}

// A regular file made by open with O_CREAT (mode as the umask and a default
// ACL leave it).
int make_file(ktest_user::call_area &u, const char *path, umode_t mode)
{
	ktest_user::private_fd_table t;
	u.next = 0;
	const long fd = call(__ia32_sys_open, u.name(path), O_CREAT | O_EXCL | O_WRONLY, mode);
	if (fd < 0)
		return static_cast<int>(fd);
	call(__ia32_sys_close, static_cast<unsigned long>(fd));
	return 0;
}

long mount_tmpfs(ktest_user::call_area &u, const char *dir)
{
	return call(__ia32_sys_mount, u.name("none"), u.name(dir), u.name("tmpfs"), 0, 0);
}

} // namespace

KTEST(xattr, set_get_remove_with_flags_and_limits)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa1", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa1"), 0L);
	KEXPECT_EQ(make_file(u, "/xa1/f", 0644), 0);
	const char *f = "/xa1/f";
	KEXPECT_EQ(x.set_str(f, "user.a", "v1"), 0L);
	KEXPECT_EQ(x.get(f, "user.a", 0), 2L);
	KEXPECT_EQ(x.get(f, "user.a", 100), 2L);
	KEXPECT_EQ(memcmp(u.buf, "v1", 2), 0);
	KEXPECT_EQ(x.get(f, "user.a", 1), -ERANGE);
	// The flags, alone and together, on an existing and a missing name.
	struct {
		const char *name;
		int flags;
		long expect;
	} const flag_cases[] = {
		{"user.a", XA_CREATE, -EEXIST},          {"user.a", XA_REPLACE, 0},
		{"user.a", XA_CREATE | XA_REPLACE, -EEXIST}, {"user.new", XA_REPLACE, -ENODATA},
		{"user.new", XA_CREATE | XA_REPLACE, -ENODATA}, {"user.new", 4, -EINVAL},
		{"user.new", XA_CREATE, 0},
	};
	for (const auto &c : flag_cases)
		KEXPECT_EQ(x.set_str(f, c.name, "v2", c.flags), c.expect);
	KEXPECT_EQ(x.get(f, "user.new", 10), 2L);
	// An empty value is an attribute, not a removal.
	KEXPECT_EQ(x.set(f, "user.empty", "", 0), 0L);
	KEXPECT_EQ(x.get(f, "user.empty", 10), 0L);
	KEXPECT_EQ(x.remove(f, "user.empty"), 0L);
	KEXPECT_EQ(x.get(f, "user.empty", 10), -ENODATA);
	KEXPECT_EQ(x.remove(f, "user.empty"), -ENODATA);
	// Names: 255 bytes pass, 256 and empty ones do not; an unknown
	// namespace has no handler; a bare prefix is no name.
	char name[300] = "user.";
	memset(name + 5, 'n', 250);
	name[255] = 0;
	KEXPECT_EQ(x.set_str(f, name, "x"), 0L);
	KEXPECT_EQ(x.get(f, name, 10), 1L);
	name[255] = 'n';
	name[256] = 0;
	KEXPECT_EQ(x.set_str(f, name, "x"), -ERANGE);
	KEXPECT_EQ(x.get(f, name, 10), -ERANGE);
	KEXPECT_EQ(x.set_str(f, "", "x"), -ERANGE);
	KEXPECT_EQ(x.set_str(f, "other.x", "x"), -EOPNOTSUPP);
	KEXPECT_EQ(x.get(f, "other.x", 10), -EOPNOTSUPP);
	KEXPECT_EQ(x.set_str(f, "user.", "x"), -EINVAL);
	// Values: 65536 bytes pass, one more does not.
	KEXPECT_EQ(call(__ia32_sys_setxattr, u.name(f), u.name("user.big"), u.ubuf(), 65536, 0), -EFAULT);
	KEXPECT_EQ(call(__ia32_sys_setxattr, u.name(f), u.name("user.big"), u.ubuf(), 65537, 0), -E2BIG);
	KEXPECT_EQ(call(__ia32_sys_setxattr, u.name(f), u.name("user.two"), u.ubuf(), 0x1000, 0), 0L);
	KEXPECT_EQ(x.get(f, "user.two", 0), 0x1000L);
	KEXPECT_EQ(x.get(f, "user.two", 0x800), -ERANGE);
	KEXPECT_EQ(x.set_str("/xa1/none", "user.a", "x"), -ENOENT);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa1"), 0), 0L);
}

KTEST(xattr, namespaces_listing_and_descriptors)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa2", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa2"), 0L);
	KEXPECT_EQ(make_file(u, "/xa2/f", 0644), 0);
	KEXPECT_EQ(init_symlink("f", "/xa2/l"), 0);
	KEXPECT_EQ(init_mknod("/xa2/p", S_IFIFO | 0666, 0), 0);
	const char *f = "/xa2/f";
	KEXPECT_EQ(x.set_str(f, "user.a", "1"), 0L);
	KEXPECT_EQ(x.set_str(f, "user.b", "22"), 0L);
	KEXPECT_EQ(x.set_str(f, "trusted.t", "333"), 0L);
	KEXPECT_EQ(x.set_str(f, "security.s", "4"), 0L);
	// Sizes of the listing: "security.s user.a user.b trusted.t" with NULs.
	const long all = 11 + 7 + 7 + 10;
	KEXPECT_EQ(x.list(f, 0), all);
	KEXPECT_EQ(x.list(f, 0x1000), all);
	KEXPECT_EQ(x.list(f, 5), -ERANGE);
	KEXPECT_TRUE(x.listed(f, "trusted.t"));
	KEXPECT_TRUE(x.listed(f, "user.b"));
	{
		// Others neither see nor read nor write trusted names, nor write
		// security ones; user names follow the file's permissions.
		as_user user(1000, 1000);
		KEXPECT_EQ(x.list(f, 0), all - 10);
		KEXPECT_FALSE(x.listed(f, "trusted.t"));
		KEXPECT_EQ(x.get(f, "trusted.t", 10), -ENODATA);
		KEXPECT_EQ(x.set_str(f, "trusted.t", "x"), -EPERM);
		KEXPECT_EQ(x.remove(f, "trusted.t"), -EPERM);
		KEXPECT_EQ(x.set_str(f, "security.s", "x"), -EPERM);
		KEXPECT_EQ(x.get(f, "user.a", 10), 1L);
		KEXPECT_EQ(x.set_str(f, "user.a", "x"), -EACCES);
	}
	KEXPECT_EQ(x.get(f, "trusted.t", 10), 3L);
	// user names only on regular files and directories.
	KEXPECT_EQ(x.set("/xa2/l", "user.x", "1", 1, 0, false), -EPERM);
	KEXPECT_EQ(x.get("/xa2/l", "user.x", 10, false), -ENODATA);
	KEXPECT_EQ(x.set_str("/xa2/p", "user.x", "1"), -EPERM);
	KEXPECT_EQ(x.get("/xa2/p", "user.x", 10), -ENODATA);
	KEXPECT_EQ(x.set("/xa2/l", "trusted.x", "1", 1, 0, false), 0L);
	// Following the link reaches the file.
	KEXPECT_EQ(x.get("/xa2/l", "user.b", 10), 2L);
	// A sticky directory: only its owner writes user names.
	KEXPECT_EQ(init_mkdir("/xa2/sticky", 01777), 0);
	KEXPECT_EQ(init_chmod("/xa2/sticky", 01777), 0);
	{
		as_user user(1000, 1000);
		KEXPECT_EQ(x.set_str("/xa2/sticky", "user.x", "1"), -EPERM);
	}
	KEXPECT_EQ(x.set_str("/xa2/sticky", "user.x", "1"), 0L);
	// The descriptor forms.
	const long fd = call(__ia32_sys_open, u.name(f), O_RDONLY);
	KEXPECT_GE(fd, 0L);
	memcpy(u.buf, "fd", 2);
	KEXPECT_EQ(call(__ia32_sys_fsetxattr, fd, u.name("user.fd"), u.ubuf(), 2, 0), 0L);
	KEXPECT_EQ(call(__ia32_sys_fgetxattr, fd, u.name("user.fd"), u.ubuf(), 10), 2L);
	KEXPECT_EQ(call(__ia32_sys_flistxattr, fd, u.ubuf(), 0), all + 8);
	KEXPECT_EQ(call(__ia32_sys_fremovexattr, fd, u.name("user.fd")), 0L);
	KEXPECT_EQ(call(__ia32_sys_fgetxattr, fd, u.name("user.fd"), u.ubuf(), 10), -ENODATA);
	KEXPECT_EQ(call(__ia32_sys_fgetxattr, 999, u.name("user.fd"), u.ubuf(), 10), -EBADF);
	KEXPECT_EQ(call(__ia32_sys_flistxattr, 999, u.ubuf(), 10), -EBADF);
	call(__ia32_sys_close, fd);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa2"), UMOUNT_DETACH), 0L);
}

KTEST(xattr, acl_validation_and_storage)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa3", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa3"), 0L);
	KEXPECT_EQ(make_file(u, "/xa3/f", 0644), 0);
	KEXPECT_EQ(init_symlink("f", "/xa3/l"), 0);
	const char *f = "/xa3/f";
	const char *A = XATTR_NAME_POSIX_ACL_ACCESS, *D = XATTR_NAME_POSIX_ACL_DEFAULT;
	u8 v[128];
	KEXPECT_EQ(x.get(f, A, 100), -ENODATA);
	KEXPECT_FALSE(x.listed(f, A));
	// Equivalent to a mode: only the mode changes.
	const acl_entry three[] = {{ACL_USER_OBJ, 7, NOID}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_OTHER, 1, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, three)), 0L);
	KEXPECT_EQ(mode_of(f) & 07777, 0751);
	KEXPECT_EQ(x.get(f, A, 100), -ENODATA);
	// Malformed values and orders.
	const acl_entry no_mask[] = {
		{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, no_mask)), -EINVAL);
	const acl_entry bad_order[] = {
		{ACL_GROUP_OBJ, 4, NOID}, {ACL_USER_OBJ, 6, NOID}, {ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, bad_order)), -EINVAL);
	const acl_entry user_after_group[] = {{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_USER, 4, 1000},
					      {ACL_MASK, 4, NOID}, {ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, user_after_group)), -EINVAL);
	const acl_entry bad_perm[] = {{ACL_USER_OBJ, 8, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, bad_perm)), -EINVAL);
	const acl_entry bad_tag[] = {{ACL_USER_OBJ, 6, NOID}, {0x40, 4, NOID}, {ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, bad_tag)), -EINVAL);
	KEXPECT_EQ(x.set(f, A, v, acl_value(v, three, 1)), -EOPNOTSUPP);
	acl_value(v, three);
	KEXPECT_EQ(x.set(f, A, v, 5), -EINVAL);
	// A mask alone makes an ACL worth keeping; it reads back as written.
	const acl_entry masked[] = {
		{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 4, NOID}, {ACL_MASK, 4, NOID}, {ACL_OTHER, 0, NOID}};
	const size_t n = acl_value(v, masked);
	KEXPECT_EQ(x.set(f, A, v, n), 0L);
	KEXPECT_EQ(x.get(f, A, 0), static_cast<long>(n));
	KEXPECT_EQ(x.get(f, A, 100), static_cast<long>(n));
	KEXPECT_EQ(memcmp(u.buf, v, n), 0);
	KEXPECT_EQ(x.get(f, A, n - 1), -ERANGE);
	KEXPECT_TRUE(x.listed(f, A));
	KEXPECT_EQ(mode_of(f) & 0777, 0640);
	// Only the owner sets ACLs.
	{
		as_user user(1000, 1000);
		KEXPECT_EQ(x.set(f, A, v, n), -EPERM);
	}
	// Default ACLs only on directories; removing one elsewhere is a no-op.
	KEXPECT_EQ(x.set(f, D, v, n), -EACCES);
	KEXPECT_EQ(x.remove(f, D), 0L);
	KEXPECT_EQ(x.get("/xa3/l", A, 100, false), -EOPNOTSUPP);
	// A value of no entries removes the ACL, as removexattr does.
	KEXPECT_EQ(x.set(f, A, v, 4), 0L);
	KEXPECT_EQ(x.get(f, A, 100), -ENODATA);
	KEXPECT_EQ(x.set(f, A, v, n), 0L);
	KEXPECT_EQ(x.remove(f, A), 0L);
	KEXPECT_EQ(x.get(f, A, 100), -ENODATA);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa3"), 0), 0L);
}

KTEST(xattr, acl_access_decisions)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa4", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa4"), 0L);
	KEXPECT_EQ(make_file(u, "/xa4/f", 0600), 0);
	const char *f = "/xa4/f";
	u8 v[128];
	const acl_entry acl[] = {
		{ACL_USER_OBJ, 6, NOID}, {ACL_USER, 4, 1000},  {ACL_USER, 7, 1001},  {ACL_GROUP_OBJ, 4, NOID},
		{ACL_GROUP, 7, 2000},    {ACL_MASK, 6, NOID}, {ACL_OTHER, 1, NOID},
	};
	KEXPECT_EQ(x.set(f, XATTR_NAME_POSIX_ACL_ACCESS, v, acl_value(v, acl)), 0L);
	KEXPECT_EQ(mode_of(f) & 0777, 0661);
	struct {
		u32 uid, gid;
		int mask;
		int expect;
	} const cases[] = {
		{0, 5000, ACC_READ | ACC_WRITE, 0},      // owner: its own entry
		{0, 5000, ACC_EXEC, -EACCES},
		{1000, 5000, ACC_READ, 0},               // named user
		{1000, 5000, ACC_WRITE, -EACCES},
		{1001, 5000, ACC_WRITE, 0},              // named user, within the mask
		{1001, 5000, ACC_EXEC, -EACCES},         // named user, masked
		{3000, 0, ACC_READ, 0},                  // owning group
		{3000, 0, ACC_EXEC, -EACCES},            // a matching group refuses though other grants
		{3000, 2000, ACC_WRITE, 0},              // named group, within the mask
		{3000, 2000, ACC_EXEC, -EACCES},         // named group, masked
		{3000, 4000, ACC_EXEC, 0},               // other
		{3000, 4000, ACC_READ, -EACCES},
	};
	for (const auto &c : cases) {
		as_user user(c.uid, c.gid);
		KEXPECT_EQ(permission(f, c.mask), c.expect);
	}
	// A mode-700 directory of another user, opened to one user by an entry.
	KEXPECT_EQ(init_mkdir("/xa4/d", 0700), 0);
	KEXPECT_EQ(make_file(u, "/xa4/d/in", 0644), 0);
	{
		as_user user(1000, 1000);
		KEXPECT_EQ(permission("/xa4/d", ACC_EXEC), -EACCES);
		KEXPECT_EQ(permission("/xa4/d/in", ACC_READ), -EACCES);
	}
	const acl_entry dir_acl[] = {
		{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 5, 1000}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_MASK, 5, NOID},
		{ACL_OTHER, 0, NOID}};
	KEXPECT_EQ(x.set("/xa4/d", XATTR_NAME_POSIX_ACL_ACCESS, v, acl_value(v, dir_acl)), 0L);
	{
		as_user user(1000, 1000);
		KEXPECT_EQ(permission("/xa4/d", ACC_EXEC), 0);
		KEXPECT_EQ(permission("/xa4/d", ACC_WRITE), -EACCES);
		KEXPECT_EQ(permission("/xa4/d/in", ACC_READ), 0);
	}
	{
		as_user user(1001, 1001);
		KEXPECT_EQ(permission("/xa4/d", ACC_EXEC), -EACCES);
	}
	// chmod rewrites the owner, mask and other entries.
	KEXPECT_EQ(init_chmod(f, 0750), 0);
	KEXPECT_EQ(x.get(f, XATTR_NAME_POSIX_ACL_ACCESS, 100), static_cast<long>(4 + 8 * ARRAY_SIZE(acl)));
	const u8 *b = reinterpret_cast<const u8 *>(u.buf);
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 2), 7);      // user_obj
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 8 * 5 + 2), 5); // mask
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 8 * 6 + 2), 0); // other
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 8 * 2 + 2), 7); // named entries stay
	{
		as_user user(1001, 5000);
		KEXPECT_EQ(permission(f, ACC_WRITE), -EACCES);
		KEXPECT_EQ(permission(f, ACC_EXEC | ACC_READ), 0);
	}
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa4"), 0), 0L);
}

KTEST(xattr, default_acls_are_inherited)
{
	ktest_user::call_area u(AREA);
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa5", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa5"), 0L);
	KEXPECT_EQ(init_mkdir("/xa5/d", 0755), 0);
	const int old_umask = current_fs()->umask;
	current_fs()->umask = 077;
	// Without a default ACL the umask applies.
	KEXPECT_EQ(make_file(u, "/xa5/plain", 0666), 0);
	KEXPECT_EQ(mode_of("/xa5/plain") & 0777, 0600);
	u8 v[128];
	const acl_entry def[] = {
		{ACL_USER_OBJ, 7, NOID}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5, NOID}, {ACL_MASK, 7, NOID},
		{ACL_OTHER, 5, NOID}};
	const size_t n = acl_value(v, def);
	KEXPECT_EQ(x.set("/xa5/d", XATTR_NAME_POSIX_ACL_DEFAULT, v, n), 0L);
	KEXPECT_TRUE(x.listed("/xa5/d", XATTR_NAME_POSIX_ACL_DEFAULT));
	KEXPECT_FALSE(x.listed("/xa5/d", XATTR_NAME_POSIX_ACL_ACCESS));
	// A new file: the requested mode masked by the ACL, not by the umask.
	KEXPECT_EQ(make_file(u, "/xa5/d/f", 0666), 0);
	KEXPECT_EQ(mode_of("/xa5/d/f") & 0777, 0664);
	KEXPECT_EQ(x.get("/xa5/d/f", XATTR_NAME_POSIX_ACL_ACCESS, 100), static_cast<long>(n));
	const u8 *b = reinterpret_cast<const u8 *>(u.buf);
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 2), 6);         // owner: rw
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 8 + 2), 7);     // the named user keeps rwx
	KEXPECT_EQ(get_unaligned_le16(b + 4 + 8 * 3 + 2), 6); // the mask: rw
	KEXPECT_EQ(x.get("/xa5/d/f", XATTR_NAME_POSIX_ACL_DEFAULT, 100), -ENODATA);
	{
		as_user user(1000, 1000);
		KEXPECT_EQ(permission("/xa5/d/f", ACC_WRITE), 0);
		KEXPECT_EQ(permission("/xa5/d/f", ACC_EXEC), -EACCES);
	}
	// A new directory inherits the default ACL itself as well.
	KEXPECT_EQ(init_mkdir("/xa5/d/sub", 0777), 0);
	KEXPECT_EQ(mode_of("/xa5/d/sub") & 0777, 0775);
	KEXPECT_EQ(x.get("/xa5/d/sub", XATTR_NAME_POSIX_ACL_DEFAULT, 100), static_cast<long>(n));
	KEXPECT_EQ(memcmp(u.buf, v, n), 0);
	// A default ACL that says no more than a mode gives the new file none.
	const acl_entry plain[] = {{ACL_USER_OBJ, 6, NOID}, {ACL_GROUP_OBJ, 0, NOID}, {ACL_OTHER, 4, NOID}};
	KEXPECT_EQ(init_mkdir("/xa5/e", 0755), 0);
	KEXPECT_EQ(x.set("/xa5/e", XATTR_NAME_POSIX_ACL_DEFAULT, v, acl_value(v, plain)), 0L);
	KEXPECT_EQ(make_file(u, "/xa5/e/f", 0666), 0);
	KEXPECT_EQ(mode_of("/xa5/e/f") & 0777, 0604);
	KEXPECT_EQ(x.get("/xa5/e/f", XATTR_NAME_POSIX_ACL_ACCESS, 100), -ENODATA);
	current_fs()->umask = old_umask;
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa5"), 0), 0L);
}

KTEST(xattr, file_capabilities)
{
	ktest_user::call_area u(AREA);
	ktest_user::private_fd_table t;
	KEXPECT_TRUE(u.ok);
	if (!u.ok)
		return;
	xcalls x{u};
	KEXPECT_EQ(init_mkdir("/xa_cap", 0755), 0);
	KEXPECT_EQ(mount_tmpfs(u, "/xa_cap"), 0L);
	KEXPECT_EQ(make_file(u, "/xa_cap/f", 0755), 0);
	const char *f = "/xa_cap/f";
	const char *caps = "security.capability";
	// A header, two pairs of capability words and (revision 3) a root uid.
	auto value = [](u8 *v, u32 magic, u32 rootid) {
		put_unaligned_le32(magic, v);
		for (unsigned int i = 0; i < 4; i++)
			put_unaligned_le32(0x11111111u * (i + 1), v + 4 + 4 * i);
		put_unaligned_le32(rootid, v + 20);
	};
	const struct {
		u32 magic, rootid;
		size_t size;
		long want;
	} cases[] = {
		{0x02000000, 0, 20, 0},
		{0x02000001, 0, 20, 0},
		{0x02000000, 0, 24, -EINVAL},
		{0x03000000, 0, 20, -EINVAL},
		{0x01000000, 0, 20, -EINVAL},
		{0x02000000, 0, 19, -EINVAL},
		{0x03000001, 1000, 24, 0},
		{0x03000000, 0xFFFFFFFF, 24, -EINVAL}, // a root no namespace maps
	};
	for (const auto &c : cases) {
		u8 v[24];
		value(v, c.magic, c.rootid);
		KEXPECT_EQ(x.set(f, caps, v, c.size), c.want);
		if (c.want)
			continue;
		// What is read back is what was written: the initial namespace
		// needs no conversion.
		KEXPECT_EQ(x.get(f, caps, 64), static_cast<long>(c.size));
		KEXPECT_EQ(memcmp(u.buf, v, c.size), 0);
	}
	{
		// Without the set-file-capability capability neither writing nor
		// removing; other security names need the administrator.
		as_user user(1000, 1000);
		u8 v[24];
		value(v, 0x02000000, 0);
		KEXPECT_EQ(x.set(f, caps, v, 20), -EPERM);
		KEXPECT_EQ(x.remove(f, caps), -EPERM);
		KEXPECT_EQ(x.set_str(f, "security.other", "1"), -EPERM);
		KEXPECT_EQ(x.remove(f, "security.other"), -EPERM);
	}
	KEXPECT_EQ(x.remove(f, caps), 0L);
	KEXPECT_EQ(x.get(f, caps, 64), -ENODATA);
	KEXPECT_EQ(call(__ia32_sys_umount, u.name("/xa_cap"), UMOUNT_DETACH), 0L);
}
