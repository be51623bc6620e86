// Credentials: copied with prepare_creds, changed, then committed or
// aborted; freed after a grace period when their last reference goes.
#include <kavro/binfmts.h>
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/printk.h>
#include <kavro/sched_mm.h>
#include <kavro/sched_signal.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include "scheduler/sched.h"

struct cred init_cred = {
	GLOBAL_ROOT_UID, GLOBAL_ROOT_UID, GLOBAL_ROOT_UID, GLOBAL_ROOT_UID,
	GLOBAL_ROOT_GID, GLOBAL_ROOT_GID, GLOBAL_ROOT_GID, GLOBAL_ROOT_GID,
	ATOMIC_INIT(4), 0, 0, CAP_VALID_MASK, CAP_VALID_MASK, CAP_VALID_MASK, 0,
	&root_user, &init_user_ns, nullptr, &init_groups, false, {},
};

namespace {
struct kmem_cache *cred_jar;

void put_cred_rcu(struct rcu_callback *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);
	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred, static_cast<long>(atomic_read(&cred->usage)));
	free_uid(cred->user_rec);
	if (cred->ucounts)
		put_ucounts(cred->ucounts);
	put_user_ns(cred->user_ns);
	put_group_info(cred->group_list);
	kmem_cache_free(cred_jar, cred);
}

// Whether the capabilities of a are a subset of those of b (the same
// namespace, or a namespace b's user created below b's).
bool cred_cap_issubset(const struct cred *a, const struct cred *b)
{
	if (a->user_ns == b->user_ns)
		return !(a->caps_permitted & ~b->caps_permitted);
	for (struct user_namespace *ns = a->user_ns; ns && ns != &init_user_ns; ns = ns->parent)
		if (ns->parent == b->user_ns && uid_eq(ns->owner, b->euid))
			return true;
	return false;
}
} // namespace

void cred_init(void)
{
	cred_jar = kmem_cache_create("cred", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_NO_MERGE,
				     nullptr);
	init_cred.ucounts = alloc_ucounts(&init_user_ns, GLOBAL_ROOT_UID);
	BUG_ON(!init_cred.ucounts);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(cred == current->cred || cred == current->real_cred);
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

const struct cred *current_cred() { return READ_ONCE(current->cred); }

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;
	rcu_read_lock();
	do {
		cred = READ_ONCE(task->real_cred);
		BUG_ON(!cred);
	} while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	rcu_read_unlock();
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc_noprof(cred_jar, GFP_KERNEL | __GFP_ZERO));
	if (!new_cred)
		return nullptr;
	atomic_set(&new_cred->usage, 1);
	return new_cred;
}

struct cred *prepare_creds(void)
{
	auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc_noprof(cred_jar, GFP_KERNEL));
	if (!new_cred)
		return nullptr;
	const struct cred *old = current->cred;
	memcpy(new_cred, old, sizeof(struct cred));
	new_cred->non_rcu = false;
	atomic_set(&new_cred->usage, 1);
	get_uid(new_cred->user_rec);
	get_user_ns(new_cred->user_ns);
	get_group_info(new_cred->group_list);
	if (!get_ucounts(new_cred->ucounts)) {
		free_uid(new_cred->user_rec);
		put_user_ns(new_cred->user_ns);
		put_group_info(new_cred->group_list);
		kmem_cache_free(cred_jar, new_cred);
		return nullptr;
	}
	return new_cred;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return nullptr;
	// The keep-capabilities bit does not survive an exec.
	new_cred->secure_bits &= ~SECBIT_KEEP_CAPS;
	return new_cred;
}

int set_cred_ucounts(struct cred *new_cred)
{
	struct ucounts *old = new_cred->ucounts;
	if (old && old->ns == new_cred->user_ns && uid_eq(old->uid, new_cred->uid))
		return 0;
	struct ucounts *uc = alloc_ucounts(new_cred->user_ns, new_cred->uid);
	if (!uc)
		return -EAGAIN;
	new_cred->ucounts = uc;
	if (old)
		put_ucounts(old);
	return 0;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	get_cred(new_cred);
	new_cred->non_rcu = false;

	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		// The dump mode of the address space follows the set-id dump
		// setting; the parent-death signal goes now.
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->parent_death_signal = 0;
	}
	const bool owner_changed = new_cred->user_rec != old->user_rec || new_cred->user_ns != old->user_ns;
	if (owner_changed)
		inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	__atomic_store_n(&task->real_cred, new_cred, __ATOMIC_RELEASE);
	__atomic_store_n(&task->cred, new_cred, __ATOMIC_RELEASE);
	if (owner_changed)
		dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;
	get_cred(new_cred);
	__atomic_store_n(&current->cred, new_cred, __ATOMIC_RELEASE);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	__atomic_store_n(&current->cred, old, __ATOMIC_RELEASE);
	put_cred(override);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real = tsk->real_cred, *cred = tsk->cred;
	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	put_cred(real);
	put_cred(cred);
}

int copy_creds(struct task_struct *p, u64 clone_flags)
{
	// No keyrings exist, so a new thread always shares its parent's record.
	if (clone_flags & CL_THREAD) {
		get_cred(p->cred);
		get_cred(p->cred);
		p->real_cred = p->cred;
		inc_rlimit_ucounts(p->cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (clone_flags & CL_NEW_USER_NS) {
		int err = create_user_ns(new_cred);
		if (!err)
			err = set_cred_ucounts(new_cred);
		if (err) {
			abort_creds(new_cred);
			return err;
		}
	}
	get_cred(new_cred);
	p->cred = p->real_cred = new_cred;
	inc_rlimit_ucounts(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

// Whether the caller's effective uid is the task's real or effective uid.
bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *pcred = READ_ONCE(p->real_cred);
	const bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

// What reports print of the current task.
unsigned int current_euid_value() { return current_cred()->euid.val; }
int task_pid_nr_current() { return current->pid; }
const char *current_comm() { return current->comm; }
