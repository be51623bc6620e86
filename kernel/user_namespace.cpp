// User namespaces: their id maps and the translations through them, their
// creation for clone and unshare, the map and setgroups writes, and their
// release.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/fs_struct.h>
#include <kavro/nsproxy.h>
#include <kavro/sched_signal.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/sort.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/workqueue.h>

namespace {
constexpr u32 NO_ID = 0xffffffffu;
constexpr long COUNT_MAX = 2147483647;
constexpr unsigned int MAX_USER_NS_PARENT_LEVEL = 32;
DEFINE_MUTEX(userns_write_mutex);
struct kmem_cache *user_ns_cachep;

// The extent holding lo..hi (inclusive) on the inside (down) or kernel (up)
// side, or null.
const struct uid_gid_extent *find_extent(const struct uid_gid_map *map, u32 lo, u32 hi, bool up)
{
	const u32 nr = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	auto first = [up](const struct uid_gid_extent *e) { return up ? e->lower_first : e->first; };
	auto holds = [&](const struct uid_gid_extent *e) {
		const u32 f = first(e);
		return lo >= f && hi <= f + (e->count - 1);
	};
	if (nr <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (u32 i = 0; i < nr; i++)
			if (holds(&map->extent[i]))
				return &map->extent[i];
		return nullptr;
	}
	const struct uid_gid_extent *arr = up ? map->reverse : map->forward;
	u32 l = 0, r = nr;
	while (l < r) {
		const u32 mid = (l + r) / 2;
		const struct uid_gid_extent *e = &arr[mid];
		if (lo < first(e))
			r = mid;
		else if (lo > first(e) + (e->count - 1))
			l = mid + 1;
		else
			return holds(e) ? e : nullptr;
	}
	return nullptr;
}
} // namespace

u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	const u32 last = id + count - 1;
	if (count == 0 || last < id)
		return NO_ID;
	const struct uid_gid_extent *e = find_extent(map, id, last, false);
	return e ? id - e->first + e->lower_first : NO_ID;
}

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	const struct uid_gid_extent *e = find_extent(map, id, id, true);
	return e ? id - e->lower_first + e->first : NO_ID;
}

kuid_t make_kuid(struct user_namespace *ns, u32 uid) { return kuid_t{map_id_range_down(&ns->uid_map, uid, 1)}; }
kgid_t make_kgid(struct user_namespace *ns, u32 gid) { return kgid_t{map_id_range_down(&ns->gid_map, gid, 1)}; }
u32 from_kuid(struct user_namespace *ns, kuid_t kuid) { return map_id_up(&ns->uid_map, kuid.val); }
u32 from_kgid(struct user_namespace *ns, kgid_t kgid) { return map_id_up(&ns->gid_map, kgid.val); }
u32 from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
	const u32 uid = from_kuid(ns, kuid);
	return uid == NO_ID ? OVERFLOW_UID : uid;
}
u32 from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
	const u32 gid = from_kgid(ns, kgid);
	return gid == NO_ID ? OVERFLOW_GID : gid;
}

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns = child;
	while (ns && ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

namespace {
void free_map(struct uid_gid_map *map)
{
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

void free_user_ns(struct work_item *work)
{
	struct user_namespace *ns = container_of(work, struct user_namespace, free_work);
	do {
		struct user_namespace *parent = ns->parent;
		struct ucounts *ucounts = ns->creator_ucounts;
		free_map(&ns->uid_map);
		free_map(&ns->gid_map);
		free_map(&ns->projid_map);
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (ns != &init_user_ns && refcount_dec_and_test(&ns->refs));
}

long clamp_limit(unsigned long v) { return v > static_cast<unsigned long>(COUNT_MAX) ? COUNT_MAX : static_cast<long>(v); }
} // namespace

void __put_user_ns(struct user_namespace *ns) { schedule_work(&ns->free_work); }

int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *parent = new_cred->user_ns;
	const kuid_t owner = new_cred->euid;
	const kgid_t group = new_cred->egid;
	if (static_cast<unsigned int>(parent->level) > MAX_USER_NS_PARENT_LEVEL)
		return -ENOSPC;
	struct ucounts *ucounts = inc_ucount(parent, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;
	int ret = -EPERM;
	// A chrooted caller could leave its root through the namespace.
	if (current_chrooted())
		goto fail;
	// The owner and group must be ids the parent can name.
	if (from_kuid(parent, owner) == NO_ID || from_kgid(parent, group) == NO_ID)
		goto fail;
	ret = -ENOMEM;
	if (!__atomic_load_n(&user_ns_cachep, __ATOMIC_ACQUIRE)) {
		mutex_lock(&userns_write_mutex);
		if (!user_ns_cachep)
			__atomic_store_n(&user_ns_cachep,
					 kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0, SLAB_NO_MERGE, nullptr),
					 __ATOMIC_RELEASE);
		mutex_unlock(&userns_write_mutex);
	}
	{
		auto *ns = user_ns_cachep ? static_cast<struct user_namespace *>(
						    kmem_cache_alloc(user_ns_cachep, GFP_KERNEL | __GFP_ZERO))
					  : nullptr;
		if (!ns)
			goto fail;
		ret = ns_alloc_inum(&ns->ns, &userns_operations);
		if (ret) {
			kmem_cache_free(user_ns_cachep, ns);
			goto fail;
		}
		ns->creator_had_setfcap = new_cred->caps_effective & (1ull << CAP_SETFCAP);
		refcount_set(&ns->refs, 1);
		// The credentials' reference on the parent moves to the namespace.
		ns->parent = parent;
		ns->level = parent->level + 1;
		ns->owner = owner;
		ns->group = group;
		ns->creator_ucounts = ucounts;
		INIT_WORK(&ns->free_work, free_user_ns);
		for (auto &l : ns->ucount_limits)
			l = COUNT_MAX;
		ns->rlimit_limits[UCOUNT_RLIMIT_NPROC] =
			uid_eq(current_cred()->uid, GLOBAL_ROOT_UID) ? COUNT_MAX : clamp_limit(task_rlimit(current, RLIMIT_NPROC));
		ns->rlimit_limits[UCOUNT_RLIMIT_MSGQUEUE] = clamp_limit(task_rlimit(current, RLIMIT_MSGQUEUE));
		ns->rlimit_limits[UCOUNT_RLIMIT_SIGPENDING] = clamp_limit(task_rlimit(current, RLIMIT_SIGPENDING));
		ns->rlimit_limits[UCOUNT_RLIMIT_MEMLOCK] = clamp_limit(task_rlimit(current, RLIMIT_MEMLOCK));
		mutex_lock(&userns_write_mutex);
		ns->flags = parent->flags;
		mutex_unlock(&userns_write_mutex);

		// Every capability, valid inside the new namespace only.
		new_cred->secure_bits = 0;
		new_cred->caps_inheritable = 0;
		new_cred->caps_ambient = 0;
		new_cred->caps_permitted = new_cred->caps_effective = new_cred->caps_bounding = CAP_VALID_MASK;
		new_cred->user_ns = ns;
		return 0;
	}
fail:
	dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int unshare_userns(u64 flags, struct cred **new_cred)
{
	if (!(flags & CL_NEW_USER_NS))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	const int err = create_user_ns(cred);
	if (err) {
		abort_creds(cred);
		return err;
	}
	*new_cred = cred;
	return 0;
}

bool userns_may_setgroups(struct user_namespace *ns)
{
	mutex_lock(&userns_write_mutex);
	const bool allowed = ns->gid_map.nr_extents && (ns->flags & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&userns_write_mutex);
	return allowed;
}

namespace {
// One decimal number; false when there is none or it does not fit in 32
// bits.
bool parse_u32(const char *&p, u32 *out)
{
	if (!isdigit(*p))
		return false;
	u64 v = 0;
	while (isdigit(*p)) {
		v = v * 10 + static_cast<u64>(*p++ - '0');
		if (v > 0xffffffffull)
			return false;
	}
	*out = static_cast<u32>(v);
	return true;
}

bool skip_blanks(const char *&p, bool need_one)
{
	const char *start = p;
	while (*p && *p != '\n' && isspace(*p))
		p++;
	return !need_one || p != start;
}

bool ranges_overlap(u32 a, u32 alen, u32 b, u32 blen) { return a <= b + (blen - 1) && b <= a + (alen - 1); }

int cmp_first(const void *a, const void *b)
{
	const u32 x = static_cast<const struct uid_gid_extent *>(a)->first, y = static_cast<const struct uid_gid_extent *>(b)->first;
	return x < y ? -1 : x > y;
}
int cmp_lower(const void *a, const void *b)
{
	const u32 x = static_cast<const struct uid_gid_extent *>(a)->lower_first,
		  y = static_cast<const struct uid_gid_extent *>(b)->lower_first;
	return x < y ? -1 : x > y;
}

// Whether the opener may install new_map as the namespace's map.
bool new_idmap_permitted(const struct cred *opener, struct user_namespace *ns, int cap_setid,
			 const struct uid_gid_extent *extents, u32 nr)
{
	const struct cred *cred = opener;
	if (cap_setid == CAP_SETUID) {
		for (u32 i = 0; i < nr; i++) {
			// Mapping the parent's root.
			if (extents[i].lower_first == 0) {
				const bool ok = (cred->user_ns == ns && ns->creator_had_setfcap) ||
						(cap_capable(cred, ns->parent, CAP_SETFCAP, CAP_OPT_NONE) == 0);
				if (!ok)
					return false;
				break;
			}
		}
	}
	// One id of the owner's own, without capabilities.
	if (nr == 1 && extents[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		const u32 id = extents[0].lower_first;
		if (cap_setid == CAP_SETUID && make_kuid(ns->parent, id).val == cred->euid.val)
			return true;
		if (cap_setid == CAP_SETGID && make_kgid(ns->parent, id).val == cred->egid.val &&
		    !(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return true;
	}
	if (cap_setid < 0)
		return true;
	return ns_capable(ns->parent, cap_setid) && cap_capable(cred, ns->parent, cap_setid, CAP_OPT_NONE) == 0;
}
} // namespace

long map_write(struct user_namespace *ns, const char *text, size_t count, int cap_setid, struct uid_gid_map *map,
	       struct uid_gid_map *parent_map, const struct cred *opener)
{
	if (count >= 4096)
		return -EINVAL;
	char *kbuf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	memcpy(kbuf, text, count);
	kbuf[count] = 0;
	struct uid_gid_extent *extents =
		static_cast<struct uid_gid_extent *>(kmalloc(sizeof(struct uid_gid_extent) * UID_GID_MAP_MAX_EXTENTS, GFP_KERNEL));
	long ret = -ENOMEM;
	u32 nr = 0;
	if (!extents)
		goto out_free;
	mutex_lock(&userns_write_mutex);
	ret = -EPERM;
	if (map->nr_extents)
		goto out_unlock;
	if (cap_setid >= 0 && cap_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE))
		goto out_unlock;
	ret = -EINVAL;
	for (const char *p = kbuf; *p;) {
		struct uid_gid_extent e;
		skip_blanks(p, false);
		if (!parse_u32(p, &e.first) || !skip_blanks(p, true) || !parse_u32(p, &e.lower_first) ||
		    !skip_blanks(p, true) || !parse_u32(p, &e.count))
			goto out_unlock;
		skip_blanks(p, false);
		if (*p && *p != '\n')
			goto out_unlock;
		if (*p == '\n')
			p++;
		// Neither range may wrap or reach the invalid id.
		if (e.first == NO_ID || e.lower_first == NO_ID || e.count == 0 || e.first + e.count <= e.first ||
		    e.lower_first + e.count <= e.lower_first)
			goto out_unlock;
		for (u32 i = 0; i < nr; i++)
			if (ranges_overlap(extents[i].first, extents[i].count, e.first, e.count) ||
			    ranges_overlap(extents[i].lower_first, extents[i].count, e.lower_first, e.count))
				goto out_unlock;
		if (nr == UID_GID_MAP_MAX_EXTENTS)
			goto out_unlock;
		extents[nr++] = e;
	}
	if (nr == 0)
		goto out_unlock;
	ret = -EPERM;
	if (!new_idmap_permitted(opener, ns, cap_setid, extents, nr))
		goto out_unlock;
	// Parent ids become kernel ids.
	for (u32 i = 0; i < nr; i++) {
		const u32 lower = map_id_range_down(parent_map, extents[i].lower_first, extents[i].count);
		if (lower == NO_ID)
			goto out_unlock;
		extents[i].lower_first = lower;
	}
	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		auto *reverse = static_cast<struct uid_gid_extent *>(kmalloc(sizeof(*extents) * nr, GFP_KERNEL));
		ret = -ENOMEM;
		if (!reverse)
			goto out_unlock;
		sort(extents, nr, sizeof(*extents), cmp_first, nullptr);
		memcpy(reverse, extents, sizeof(*extents) * nr);
		sort(reverse, nr, sizeof(*extents), cmp_lower, nullptr);
		map->forward = extents;
		map->reverse = reverse;
		extents = nullptr;
	} else {
		memcpy(map->extent, extents, sizeof(*extents) * nr);
	}
	__atomic_store_n(&map->nr_extents, nr, __ATOMIC_RELEASE);
	ret = static_cast<long>(count);
out_unlock:
	mutex_unlock(&userns_write_mutex);
out_free:
	kfree(extents);
	kfree(kbuf);
	return ret;
}

namespace {
// The map files of the initial namespace cannot be written, nor those of
// a namespace neither the opener's nor its child.
long check_map_target(struct user_namespace *ns, const struct cred *opener)
{
	if (!ns->parent)
		return -EPERM;
	if (opener->user_ns != ns && opener->user_ns != ns->parent)
		return -EPERM;
	return 0;
}
} // namespace

long proc_uid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener)
{
	const long err = check_map_target(ns, opener);
	return err ? err : map_write(ns, text, count, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map, opener);
}

long proc_gid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener)
{
	const long err = check_map_target(ns, opener);
	return err ? err : map_write(ns, text, count, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map, opener);
}

long proc_projid_map_write(struct user_namespace *ns, const char *text, size_t count, const struct cred *opener)
{
	const long err = check_map_target(ns, opener);
	return err ? err : map_write(ns, text, count, -1, &ns->projid_map, &ns->parent->projid_map, opener);
}

long proc_setgroups_write(struct user_namespace *ns, const char *text, size_t count)
{
	if (count >= 8)
		return -EINVAL;
	char buf[8] = {};
	memcpy(buf, text, count);
	const char *p = buf;
	bool allow;
	if (!strncmp(p, "allow", 5)) {
		allow = true;
		p += 5;
	} else if (!strncmp(p, "deny", 4)) {
		allow = false;
		p += 4;
	} else {
		return -EINVAL;
	}
	while (*p && isspace(*p))
		p++;
	if (*p)
		return -EINVAL;
	long ret = static_cast<long>(count);
	mutex_lock(&userns_write_mutex);
	if (allow) {
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			ret = -EPERM;
	} else {
		if (ns->gid_map.nr_extents)
			ret = -EPERM;
		else
			ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	mutex_unlock(&userns_write_mutex);
	return ret;
}

namespace {
struct ns_header *userns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct user_namespace *ns = get_user_ns(rcu_dereference(task->real_cred)->user_ns);
	rcu_read_unlock();
	return &ns->ns;
}

void userns_put(struct ns_header *ns) { put_user_ns(to_user_ns(ns)); }

// Entering a user namespace: only a single-threaded caller that does not
// share its file-system context, with the administration capability in the
// target, and never its own namespace; it gets every capability there.
int userns_install(struct ns_switch *nsset, struct ns_header *header)
{
	struct user_namespace *user_ns = to_user_ns(header);
	if (user_ns == current_cred()->user_ns)
		return -EINVAL;
	if (!thread_group_empty(current))
		return -EINVAL;
	if (current->fs && current->fs->users > 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cred *cred = nsset->cred;
	put_user_ns(cred->user_ns);
	cred->user_ns = get_user_ns(user_ns);
	cred->secure_bits = 0;
	cred->caps_inheritable = cred->caps_ambient = 0;
	cred->caps_permitted = cred->caps_effective = cred->caps_bounding = CAP_VALID_MASK;
	return set_cred_ucounts(cred) ? -EINVAL : 0;
}

struct user_namespace *userns_owner(struct ns_header *ns) { return to_user_ns(ns)->parent; }

// The parent, for callers that see it (their namespace is it or above it).
struct ns_header *userns_get_parent(struct ns_header *ns)
{
	struct user_namespace *parent = to_user_ns(ns)->parent;
	if (!parent || !in_userns(current_cred()->user_ns, parent))
		return ERR_PTR<struct ns_header>(-EPERM);
	return &get_user_ns(parent)->ns;
}
} // namespace

const struct ns_operations userns_operations = {
	.name = "user",
	.kind_name = nullptr,
	.type = static_cast<int>(CL_NEW_USER_NS),
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.parent_of = userns_get_parent,
};
