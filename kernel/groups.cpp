// Supplementary groups: the sorted list each credential carries, the
// membership tests of permission checks, getgroups and setgroups with their
// 16-bit forms.
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/sort.h>
#include <kavro/task_struct.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <x86/ptrace.h>
#include <x86/syscall.h>

// The initial credentials' list; its own reference keeps it for ever.
struct group_list init_groups = {ATOMIC_INIT(2), 0};

struct group_list *groups_alloc(int count)
{
	if (count < 0 || count > GROUPS_LIMIT)
		return nullptr;
	const size_t size = sizeof(struct group_list) + sizeof(kgid_t) * static_cast<size_t>(count);
	auto *list = static_cast<struct group_list *>(kvmalloc(size, GFP_KERNEL));
	if (!list)
		return nullptr;
	atomic_set(&list->refs, 1);
	list->ngroups = count;
	return list;
}

void groups_free(struct group_list *list) { kvfree(list); }

namespace {
int gid_cmp(const void *a, const void *b)
{
	const u32 x = static_cast<const kgid_t *>(a)->val, y = static_cast<const kgid_t *>(b)->val;
	return x < y ? -1 : x > y ? 1 : 0;
}

struct user_namespace *current_user_ns() { return current_cred()->user_ns; }
} // namespace

void groups_sort(struct group_list *list) { sort(list->gids, static_cast<size_t>(list->ngroups), sizeof(kgid_t), gid_cmp, nullptr); }

bool groups_search(const struct group_list *list, kgid_t gid)
{
	if (!list)
		return false;
	unsigned int left = 0, right = static_cast<unsigned int>(list->ngroups);
	while (left < right) {
		const unsigned int mid = (left + right) / 2;
		if (gid.val > list->gids[mid].val)
			left = mid + 1;
		else if (gid.val < list->gids[mid].val)
			right = mid;
		else
			return true;
	}
	return false;
}

void set_groups(struct cred *new_cred, struct group_list *list)
{
	put_group_info(new_cred->group_list);
	new_cred->group_list = get_group_info(list);
}

int set_current_groups(struct group_list *list)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, list);
	return commit_creds(new_cred);
}

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_list, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->egid) || groups_search(cred->group_list, grp);
}

bool may_setgroups(void)
{
	struct user_namespace *ns = current_user_ns();
	return ns_capable_setid(ns, CAP_SETGID) && userns_may_setgroups(ns);
}

namespace {
// getgroups with entries of type T (32- or 16-bit ids).
template <typename T>
long do_getgroups(int size, unsigned long ulist)
{
	if (size < 0)
		return -EINVAL;
	const struct group_list *list = current_cred()->group_list;
	const int n = list ? list->ngroups : 0;
	if (!size)
		return n;
	if (size < n)
		return -EINVAL;
	auto __user *out = reinterpret_cast<T __user *>(ulist);
	for (int i = 0; i < n; i++) {
		u32 gid = from_kgid_munged(current_user_ns(), list->gids[i]);
		if (sizeof(T) == 2 && gid > 0xffff)
			gid = OVERFLOW_GID;
		if (put_user(static_cast<T>(gid), out + i))
			return -EFAULT;
	}
	return n;
}

template <typename T>
long do_setgroups(unsigned long size, unsigned long ulist)
{
	if (!may_setgroups())
		return -EPERM;
	if (size > static_cast<unsigned long>(GROUPS_LIMIT))
		return -EINVAL;
	struct group_list *list = groups_alloc(static_cast<int>(size));
	if (!list)
		return -ENOMEM;
	auto __user *in = reinterpret_cast<const T __user *>(ulist);
	long retval = 0;
	for (unsigned long i = 0; i < size; i++) {
		T v;
		if (get_user(v, in + i)) {
			retval = -EFAULT;
			break;
		}
		u32 gid = v;
		if (sizeof(T) == 2 && v == static_cast<T>(0xffff))
			gid = INVALID_ID;
		const kgid_t kgid = make_kgid(current_user_ns(), gid);
		if (!gid_valid(kgid)) {
			retval = -EINVAL;
			break;
		}
		list->gids[i] = kgid;
	}
	if (!retval) {
		groups_sort(list);
		retval = set_current_groups(list);
	}
	put_group_info(list);
	return retval;
}
} // namespace

long __ia32_sys_getgroups(const struct pt_regs *regs) { return do_getgroups<u32>(static_cast<int>(regs->bx), regs->cx); }
long __ia32_sys_setgroups(const struct pt_regs *regs) { return do_setgroups<u32>(regs->bx, regs->cx); }
long __ia32_sys_getgroups16(const struct pt_regs *regs)
{
	return do_getgroups<u16>(static_cast<int>(regs->bx), regs->cx);
}
long __ia32_sys_setgroups16(const struct pt_regs *regs) { return do_setgroups<u16>(regs->bx, regs->cx); }
