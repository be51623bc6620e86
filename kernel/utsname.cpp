// UTS namespaces: the system's names. The initial one holds "Kavro", no host
// or domain name yet, and the release and version of this build; others are
// copies made by clone and unshare.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/nsproxy.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>
#include <kavro/version.h>
#include "init/init_steps.h"

struct uts_namespace init_uts_ns = {
	{
		"Kavro",
		"(none)",
		KAVRO_RELEASE,
		"#1 " KAVRO_BUILD_DATE,
		"i386",
		"(none)",
	},
	REFCOUNT_INIT(2),
	&init_user_ns,
	nullptr,
};

DECLARE_RWSEM(uts_sem);

// The processor family's name ("i386" ... "i686"); the processor set-up
// fills it in before the names are set up.
char uts_machine[65] = "i386";

namespace {
struct kmem_cache *uts_ns_cache;
} // namespace

void uts_ns_init(void)
{
	strscpy(init_uts_ns.name.machine, uts_machine);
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
	kmem_cache_free(uts_ns_cache, ns);
}
