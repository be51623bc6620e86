// Mount queries by unique id: statmount (one mount's attributes and strings)
// and listmount (the ids of the mounts below one, resumable).
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_struct.h>
#include <kavro/mount.h>
#include <kavro/mnt_namespace.h>
#include <kavro/namei.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>
#include "mount.h"

namespace {

constexpr u64 FIRST_UNIQUE_ID = 0x80000000ULL;
constexpr u64 LSMT_ROOT = ~0ULL;
constexpr u32 MNT_ID_REQ_SIZE_VER0 = 24;
constexpr u32 MNT_ID_REQ_SIZE_VER1 = 32;

// Request mask bits.
constexpr u64 STATMOUNT_SB_BASIC = 0x1, STATMOUNT_MNT_BASIC = 0x2, STATMOUNT_PROPAGATE_FROM = 0x4,
	      STATMOUNT_MNT_ROOT = 0x8, STATMOUNT_MNT_POINT = 0x10, STATMOUNT_FS_TYPE = 0x20,
	      STATMOUNT_MNT_NS_ID = 0x40, STATMOUNT_MNT_OPTS = 0x80, STATMOUNT_STRINGS = 0xB8;

struct mnt_id_req {
	u32 size;
	u32 mnt_ns_fd;
	u64 mnt_id;
	u64 param;
	u64 mnt_ns_id;
};

struct statmount_record {
	u32 size;
	u32 mnt_opts;
	u64 mask;
	u32 sb_dev_major, sb_dev_minor;
	u64 sb_magic;
	u32 sb_flags;
	u32 fs_type;
	u64 mnt_id, mnt_parent_id;
	u32 mnt_id_old, mnt_parent_id_old;
	u64 mnt_attr, mnt_propagation, mnt_peer_group, mnt_master, propagate_from;
	u32 mnt_root, mnt_point;
	u64 mnt_ns_id;
	u64 spare[49];
};
static_assert(sizeof(struct statmount_record) == 512, "statmount record is 512 bytes");

int copy_mnt_id_req(const void __user *req, struct mnt_id_req *kreq)
{
	u32 size;
	if (copy_from_user(&size, req, sizeof(size)))
		return -EFAULT;
	if (size > 4096)
		return -E2BIG;
	if (size < MNT_ID_REQ_SIZE_VER0)
		return -EINVAL;
	memset(kreq, 0, sizeof(*kreq));
	if (copy_from_user(kreq, req, size < MNT_ID_REQ_SIZE_VER1 ? size : MNT_ID_REQ_SIZE_VER1))
		return -EFAULT;
	if (size > MNT_ID_REQ_SIZE_VER1) {
		const int zeroed =
			check_zeroed_user(static_cast<const char __user *>(req) + MNT_ID_REQ_SIZE_VER1, size - MNT_ID_REQ_SIZE_VER1);
		if (zeroed < 0)
			return zeroed;
		if (!zeroed)
			return -E2BIG;
	}
	if (kreq->mnt_ns_fd && kreq->mnt_ns_id)
		return -EINVAL;
	if (kreq->mnt_id <= FIRST_UNIQUE_ID)
		return -EINVAL;
	return 0;
}

// The namespace a request names, with a reference: by id, by descriptor,
// or the caller's.
struct mnt_namespace *grab_requested_mnt_ns(const struct mnt_id_req *kreq)
{
	struct mnt_namespace *own = current_mnt_ns();
	if (kreq->mnt_ns_id) {
		struct mnt_namespace *ns = lookup_mnt_ns(kreq->mnt_ns_id);
		return ns ? ns : ERR_PTR<struct mnt_namespace>(-ENOENT);
	}
	if (kreq->mnt_ns_fd) {
		struct fd f = fdget(kreq->mnt_ns_fd);
		if (fd_empty(f))
			return ERR_PTR<struct mnt_namespace>(-EBADF);
		struct mnt_namespace *ns = nullptr;
		if (proc_ns_file(fd_file(f))) {
			struct ns_header *header = get_proc_ns(file_inode(fd_file(f)));
			if (header->ops == &mntns_operations)
				ns = get_mnt_ns(to_mnt_ns(header));
		}
		fdput(f);
		return ns ? ns : ERR_PTR<struct mnt_namespace>(-EINVAL);
	}
	return get_mnt_ns(own);
}

// The mount with exactly this unique id in ns; topology lock held.
struct mount *lookup_mnt_in_ns(u64 id, struct mnt_namespace *ns)
{
	struct mount *mnt;
	list_for_each_entry(mnt, &ns->list, mnt_list)
		if (mnt->mnt_id_unique == id)
			return mnt;
	return nullptr;
}

int mnt_to_attr(int f)
{
	int attr = 0;
	attr |= (f & MNTF_READONLY) ? 0x1 : 0;
	attr |= (f & MNTF_NOSUID) ? 0x2 : 0;
	attr |= (f & MNTF_NODEV) ? 0x4 : 0;
	attr |= (f & MNTF_NOEXEC) ? 0x8 : 0;
	attr |= (f & MNTF_NODIRATIME) ? 0x80 : 0;
	attr |= (f & MNTF_NOSYMFOLLOW) ? 0x200000 : 0;
	if (f & MNTF_NOATIME)
		attr |= 0x10;
	else if (!(f & MNTF_RELATIME))
		attr |= 0x20;
	return attr;
}

// The state of one statmount call: the record and the string area.
struct kstatmount {
	struct statmount_record sm;
	char *buf;
	size_t bufsize; // of the kernel string area
	size_t len;     // bytes used
	size_t usize;   // of the user buffer
	struct mount *mnt;
	struct path root;
};

// Undoes the octal escapes a show_path operation wrote (in place).
void unescape_octal(char *s)
{
	char *out = s;
	for (char *p = s; *p;) {
		if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
			*out++ = static_cast<char>(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
			p += 4;
		} else {
			*out++ = *p++;
		}
	}
	*out = 0;
}

// Appends one requested string at the end of the area.
int statmount_string(struct kstatmount *s, u64 flag)
{
	if (!s->len)
		s->buf[s->len++] = 0; // offset 0 means "empty"
	const size_t start = s->len;
	char *dst = s->buf + start;
	const size_t room = s->bufsize - start;
	struct mount *mnt = s->mnt;
	struct super_block *sb = mnt->mnt.mnt_sb;
	bool overflow = false;
	size_t n = 0;
	auto put = [&](const char *text) {
		const size_t l = strlen(text);
		if (l + 1 > room) {
			overflow = true;
			return;
		}
		memcpy(dst, text, l + 1);
		n = l;
	};
	// A sequence file over the rest of the area, for the file system's show operations.
	auto show = [&](int (*op)(struct seq_file *, struct dentry *)) {
		struct seq_file sf = {};
		sf.buf = dst;
		sf.size = static_cast<u32>(room);
		const int err = op(&sf, mnt->mnt.mnt_root);
		if (sf.count >= sf.size) {
			overflow = true;
			return 0;
		}
		dst[sf.count] = 0;
		n = sf.count;
		return err;
	};
	int err = 0;
	if (flag == STATMOUNT_FS_TYPE) {
		put(sb->s_type->name);
	} else if (flag == STATMOUNT_MNT_ROOT) {
		if (sb->s_op->show_path) {
			err = show(sb->s_op->show_path);
			if (!err && !overflow) {
				unescape_octal(dst);
				n = strlen(dst);
			}
		} else {
			char *p = dentry_path_raw(mnt->mnt.mnt_root, dst, static_cast<int>(room));
			if (IS_ERR(p)) {
				overflow = true;
			} else {
				n = strlen(p);
				memmove(dst, p, n + 1);
			}
		}
	} else if (flag == STATMOUNT_MNT_POINT) {
		const struct path mnt_path = {&mnt->mnt, mnt->mnt.mnt_root};
		char *p = __d_path(&mnt_path, &s->root, dst, static_cast<int>(room));
		if (IS_ERR(p)) {
			overflow = true;
		} else if (!p) {
			dst[0] = 0; // not reachable: an empty string
		} else {
			n = strlen(p);
			memmove(dst, p, n + 1);
		}
	} else if (flag == STATMOUNT_MNT_OPTS) {
		if (sb->s_op->show_options) {
			err = show(sb->s_op->show_options);
			if (!err && !overflow && dst[0] == ',') {
				memmove(dst, dst + 1, n);
				n--;
			}
		} else {
			dst[0] = 0;
		}
	}
	if (err)
		return err;
	if (512 + start + n >= s->usize)
		return -EOVERFLOW;
	if (overflow)
		return -EAGAIN;
	s->len = start + n + 1;
	s->sm.mask |= flag;
	return static_cast<int>(start);
}

int do_statmount(struct kstatmount *s, u64 mask, struct mnt_namespace *ns, u64 id)
{
	s->mnt = lookup_mnt_in_ns(id, ns);
	if (!s->mnt)
		return -ENOENT;
	get_fs_root(current_fs(), &s->root);
	struct mount *mnt = s->mnt;
	int err = 0;
	if (!is_path_reachable(mnt, mnt->mnt.mnt_root, &s->root) && !capable(CAP_SYS_ADMIN))
		err = -EPERM;
	struct super_block *sb = mnt->mnt.mnt_sb;
	if (!err && (mask & STATMOUNT_SB_BASIC)) {
		s->sm.mask |= STATMOUNT_SB_BASIC;
		s->sm.sb_dev_major = MAJOR(sb->s_dev);
		s->sm.sb_dev_minor = MINOR(sb->s_dev);
		s->sm.sb_magic = sb->s_magic;
		s->sm.sb_flags = static_cast<u32>(sb->s_flags & (SBF_RDONLY | SBF_SYNCHRONOUS | SBF_DIRSYNC | SBF_LAZYTIME));
	}
	if (!err && (mask & STATMOUNT_MNT_BASIC)) {
		s->sm.mask |= STATMOUNT_MNT_BASIC;
		s->sm.mnt_id = mnt->mnt_id_unique;
		s->sm.mnt_parent_id = mnt->mnt_parent->mnt_id_unique;
		s->sm.mnt_id_old = static_cast<u32>(mnt->mnt_id);
		s->sm.mnt_parent_id_old = static_cast<u32>(mnt->mnt_parent->mnt_id);
		s->sm.mnt_attr = static_cast<u64>(mnt_to_attr(mnt->mnt.mnt_flags));
		u64 prop = 0;
		if (mnt->mnt.mnt_flags & MNTF_SHARED)
			prop |= MR_SHARED;
		if (mnt->mnt_master)
			prop |= MR_SLAVE;
		if (mnt->mnt.mnt_flags & MNTF_UNBINDABLE)
			prop |= MR_UNBINDABLE;
		s->sm.mnt_propagation = prop ? prop : MR_PRIVATE;
		s->sm.mnt_peer_group = (mnt->mnt.mnt_flags & MNTF_SHARED) ? static_cast<u64>(mnt->mnt_group_id) : 0;
		s->sm.mnt_master = mnt->mnt_master ? static_cast<u64>(mnt->mnt_master->mnt_group_id) : 0;
	}
	if (!err && (mask & STATMOUNT_PROPAGATE_FROM)) {
		s->sm.mask |= STATMOUNT_PROPAGATE_FROM;
		if (mnt->mnt_master)
			s->sm.propagate_from = static_cast<u64>(get_dominating_id(mnt, &s->root));
	}
	static const struct {
		u64 flag;
		size_t offset;
	} strings[] = {{STATMOUNT_FS_TYPE, offsetof(struct statmount_record, fs_type)},
		       {STATMOUNT_MNT_ROOT, offsetof(struct statmount_record, mnt_root)},
		       {STATMOUNT_MNT_POINT, offsetof(struct statmount_record, mnt_point)},
		       {STATMOUNT_MNT_OPTS, offsetof(struct statmount_record, mnt_opts)}};
	for (const auto &str : strings) {
		if (err || !(mask & str.flag))
			continue;
		const int off = statmount_string(s, str.flag);
		if (off < 0)
			err = off;
		else
			memcpy(reinterpret_cast<char *>(&s->sm) + str.offset, &off, sizeof(u32));
	}
	if (!err && (mask & STATMOUNT_MNT_NS_ID)) {
		s->sm.mask |= STATMOUNT_MNT_NS_ID;
		s->sm.mnt_ns_id = ns->seq;
	}
	path_put(&s->root);
	return err;
}

inline void __user *uptr(unsigned long v) { return reinterpret_cast<void __user *>(v); }

} // namespace

long __ia32_sys_statmount(const struct pt_regs *regs)
{
	char __user *ubuf = static_cast<char __user *>(uptr(regs->cx));
	const size_t usize = regs->dx;
	if (regs->si)
		return -EINVAL;
	struct mnt_id_req kreq;
	int err = copy_mnt_id_req(uptr(regs->bx), &kreq);
	if (err)
		return err;
	struct mnt_namespace *ns = grab_requested_mnt_ns(&kreq);
	if (IS_ERR(ns))
		return PTR_ERR(ns);
	struct kstatmount *s = static_cast<struct kstatmount *>(kzalloc(sizeof(*s), GFP_KERNEL));
	if (!s) {
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	size_t bufsize = 12288;
	for (int attempt = 0; attempt < 17; attempt++, bufsize *= 2) {
		if (!access_ok(ubuf, usize)) {
			err = -EFAULT;
			break;
		}
		memset(&s->sm, 0, sizeof(s->sm));
		s->len = 0;
		s->usize = usize;
		if ((kreq.param & STATMOUNT_STRINGS) && usize == sizeof(struct statmount_record)) {
			err = -EOVERFLOW;
			break;
		}
		kvfree(s->buf);
		s->buf = static_cast<char *>(kvmalloc_node(bufsize, GFP_KERNEL, -1));
		if (!s->buf) {
			err = -ENOMEM;
			break;
		}
		s->bufsize = bufsize;
		namespace_read_lock();
		err = do_statmount(s, kreq.param, ns, kreq.mnt_id);
		namespace_read_unlock();
		if (err != -EAGAIN)
			break;
	}
	if (!err) {
		const size_t head = usize < sizeof(s->sm) ? usize : sizeof(s->sm);
		s->sm.size = static_cast<u32>(head + s->len);
		if ((s->len && copy_to_user(ubuf + sizeof(s->sm), s->buf, s->len)) || copy_to_user(ubuf, &s->sm, head))
			err = -EFAULT;
	}
	kvfree(s->buf);
	kfree(s);
	put_mnt_ns(ns);
	return err;
}

long __ia32_sys_listmount(const struct pt_regs *regs)
{
	const unsigned int flags = static_cast<unsigned int>(regs->si);
	const size_t count = regs->dx;
	u64 __user *ids = static_cast<u64 __user *>(uptr(regs->cx));
	if (flags & ~0x1u)
		return -EINVAL;
	const bool reverse = flags & 0x1;
	if (count > 1000000)
		return -EOVERFLOW;
	if (!access_ok(ids, count * sizeof(u64)))
		return -EFAULT;
	struct mnt_id_req kreq;
	int err = copy_mnt_id_req(uptr(regs->bx), &kreq);
	if (err)
		return err;
	const u64 last = kreq.param;
	if (last && last <= FIRST_UNIQUE_ID)
		return -EINVAL;
	if (!count)
		return 0;
	u64 *kids = static_cast<u64 *>(kvmalloc_node(count * sizeof(u64), GFP_KERNEL, -1));
	if (!kids)
		return -ENOMEM;
	struct mnt_namespace *ns = grab_requested_mnt_ns(&kreq);
	if (IS_ERR(ns)) {
		kvfree(kids);
		return PTR_ERR(ns);
	}
	size_t n = 0;
	struct path root;
	get_fs_root(current_fs(), &root);
	namespace_read_lock();
	struct path origin = root;
	if (kreq.mnt_id != LSMT_ROOT) {
		struct mount *o = lookup_mnt_in_ns(kreq.mnt_id, ns);
		if (!o)
			err = -ENOENT;
		else
			origin = {&o->mnt, o->mnt.mnt_root};
	}
	if (!err && !is_path_reachable(real_mount(origin.mnt), origin.dentry, &root) && !capable(CAP_SYS_ADMIN))
		err = -EPERM;
	if (!err) {
		struct mount *origin_mnt = real_mount(origin.mnt);
		auto consider = [&](struct mount *m) {
			if (reverse ? (last && m->mnt_id_unique >= last) : (m->mnt_id_unique <= last))
				return;
			if (m == origin_mnt || !is_path_reachable(m, m->mnt.mnt_root, &origin))
				return;
			kids[n++] = m->mnt_id_unique;
		};
		struct mount *m;
		if (reverse) {
			for (struct list_head *l = ns->list.prev; l != &ns->list && n < count; l = l->prev)
				consider(list_entry(l, struct mount, mnt_list));
		} else {
			list_for_each_entry(m, &ns->list, mnt_list) {
				if (n == count)
					break;
				consider(m);
			}
		}
	}
	namespace_read_unlock();
	put_mnt_ns(ns);
	path_put(&root);
	if (!err && n && copy_to_user(ids, kids, n * sizeof(u64)))
		err = -EFAULT;
	kvfree(kids);
	return err ? err : static_cast<long>(n);
}
