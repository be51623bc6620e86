// UTS namespaces other than the initial one: copies made by clone and
// unshare, and the "kernel" string entries, which follow the caller's
// namespace.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/init.h>
#include <kavro/nsproxy.h>
#include <kavro/random.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include "init/init_steps.h"

namespace {
struct kmem_cache *uts_ns_cache;
} // namespace

void uts_ns_init(void)
{
	strscpy(init_uts_ns.name.machine, uts_machine);
	init_uts_ns.user_ns = &init_user_ns;
	uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(struct uts_namespace), 0, SLAB_PANIC, nullptr);
}

struct new_utsname *utsname() { return &current->nsproxy->uts_ns->name; }

struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old)
{
	if (!(flags & CL_NEW_UTS_NS))
		return get_uts_ns(old);
	struct ucounts *ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		return ERR_PTR<struct uts_namespace>(-ENOSPC);
	auto *ns = static_cast<struct uts_namespace *>(kmem_cache_alloc(uts_ns_cache, GFP_KERNEL));
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		return ERR_PTR<struct uts_namespace>(-ENOMEM);
	}
	const int err = ns_alloc_inum(&ns->ns, &utsns_operations);
	if (err) {
		kmem_cache_free(uts_ns_cache, ns);
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		return ERR_PTR<struct uts_namespace>(err);
	}
	refcount_set(&ns->refs, 1);
	ns->ucounts = ucounts;
	down_read(&uts_sem);
	memcpy(&ns->name, &old->name, sizeof(ns->name));
	up_read(&uts_sem);
	ns->user_ns = get_user_ns(user_ns);
	return ns;
}

void free_uts_ns(struct uts_namespace *ns)
{
	if (WARN_ON(ns == &init_uts_ns))
		return;
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kmem_cache_free(uts_ns_cache, ns);
}

namespace {
struct ns_header *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	const unsigned long flags = _raw_spin_lock_irqsave(&task->attach_lock);
	if (task->nsproxy)
		ns = get_uts_ns(task->nsproxy->uts_ns);
	_raw_spin_unlock_irqrestore(&task->attach_lock, flags);
	return ns ? &ns->ns : nullptr;
}

void utsns_put(struct ns_header *ns) { put_uts_ns(to_uts_ns(ns)); }

int utsns_install(struct ns_switch *nsset, struct ns_header *new_ns)
{
	struct uts_namespace *ns = to_uts_ns(new_ns);
	if (!ns_switch_may_join(nsset, ns->user_ns))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(nsset->nsproxy->uts_ns);
	nsset->nsproxy->uts_ns = ns;
	return 0;
}

struct user_namespace *utsns_owner(struct ns_header *ns) { return to_uts_ns(ns)->user_ns; }
} // namespace

const struct ns_operations utsns_operations = {
	.name = "uts",
	.kind_name = nullptr,
	.type = static_cast<int>(CL_NEW_UTS_NS),
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.parent_of = nullptr,
};

namespace {
// The field of the caller's names at the place entry's field has in the
// initial names.
char *uts_field(const struct ctl_table *table)
{
	const size_t offset = static_cast<char *>(table->data) - reinterpret_cast<char *>(&init_uts_ns.name);
	return reinterpret_cast<char *>(utsname()) + offset;
}

// The string entries work on a copy, so that a partial write sees the old
// value and nothing is copied to or from the caller under the lock.
int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char tmp[__NEW_UTS_LEN + 1];
	struct ctl_table uts_table = *table;
	uts_table.data = tmp;
	down_read(&uts_sem);
	memcpy(tmp, uts_field(table), sizeof(tmp));
	up_read(&uts_sem);
	const int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp, sizeof(tmp));
		down_write(&uts_sem);
		memcpy(uts_field(table), tmp, sizeof(tmp));
		up_write(&uts_sem);
	}
	return r;
}

const struct ctl_table uts_kern_table[] = {
	{"arch", init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), 0444, proc_do_uts_string, nullptr, nullptr, nullptr},
	{"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, proc_do_uts_string, nullptr, nullptr, nullptr},
	{"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, proc_do_uts_string, nullptr, nullptr, nullptr},
	{"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, proc_do_uts_string, nullptr, nullptr, nullptr},
	{"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, proc_do_uts_string, nullptr, nullptr, nullptr},
	{"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, proc_do_uts_string, nullptr, nullptr, nullptr},
};

int __init utsname_sysctl_init()
{
	__register_sysctl_init("kernel", uts_kern_table, "uts_kern_table", ARRAY_SIZE(uts_kern_table));
	return 0;
}
} // namespace
device_initcall(utsname_sysctl_init);
