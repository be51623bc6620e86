// /proc/net: every network namespace has a "net" directory of its own that
// is in no directory; /proc/<pid>/net shows the one of the process's
// namespace, and /proc/net links to self/net.
#include <kavro/errno.h>
#include <kavro/nsproxy.h>
#include <kavro/read_write.h>
#include <kavro/stat.h>
#include <kavro/task_struct.h>
#include <kavro/user_namespace.h>
#include <net/net_namespace.h>

#include "proc_internal.h"

namespace {
// What lies below a namespace's directory depends on the looker's
// namespace: nothing there is kept in the name cache.
int proc_net_d_revalidate(struct dentry *, unsigned int) { return 0; }

const struct dentry_operations proc_net_dentry_ops = {
	.d_revalidate = proc_net_d_revalidate,
	.d_delete = always_delete_dentry,
};

int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *netd = proc_create_detached_dir("net", net);
	if (!netd)
		return -ENOMEM;
	// Owned by the namespace's root where its user namespace maps one.
	const kuid_t uid = make_kuid(net->user_ns, 0);
	const kgid_t gid = make_kgid(net->user_ns, 0);
	if (uid_valid(uid))
		netd->uid = uid;
	if (gid_valid(gid))
		netd->gid = gid;
	netd->proc_dops = &proc_net_dentry_ops;
	struct proc_dir_entry *netd_stat = proc_mkdir("stat", netd);
	if (!netd_stat) {
		pde_put(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = netd_stat;
	return 0;
}

void proc_net_ns_exit(struct net *net)
{
	remove_proc_entry("stat", net->proc_net);
	pde_put(net->proc_net);
}

struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
};

// The network namespace of the directory's process, or null when the
// process is gone or has no namespaces.
struct net *get_proc_task_net(struct inode *dir)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return nullptr;
	struct net *net = nullptr;
	const unsigned long flags = proc_task_lock(task);
	if (task->nsproxy)
		net = task->nsproxy->net_ns;
	proc_task_unlock(task, flags);
	put_task_struct(task);
	return net;
}

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct net *net = get_proc_task_net(dir);
	if (!net || !net->proc_net)
		return ERR_PTR<struct dentry>(-ENOENT);
	return proc_lookup_de(dir, dentry, net->proc_net);
}

int proc_tgid_net_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
			  unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct net *net = get_proc_task_net(inode);
	generic_fillattr(idmap, request_mask, inode, stat);
	if (net && net->proc_net)
		stat->nlink = net->proc_net->nlink;
	return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	struct net *net = get_proc_task_net(file_inode(file));
	if (!net || !net->proc_net)
		return -EINVAL;
	return proc_readdir_de(file, ctx, net->proc_net);
}
} // namespace

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_tgid_net_getattr,
};

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_net_readdir,
};

void proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	register_pernet_subsys(&proc_net_ns_ops);
}
