// Network namespaces: each owns its view of the network, and in /proc the
// "net" directory that /proc/<pid>/net shows for its tasks.
#pragma once

#include <kavro/proc_ns.h>
#include <kavro/types.h>

struct proc_dir_entry;
struct user_namespace;

struct net {
	struct user_namespace *user_ns;
	struct ns_header ns;
	// Its /proc/net directory (detached: reached through tasks) and
	// /proc/net/stat.
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
};

// The initial namespace, never freed.
extern struct net init_net;

// A counted reference to net, or null when it is already being destroyed.
struct net *maybe_get_net(struct net *net);
void put_net(struct net *net);

// Set-up and tear-down run for every network namespace.
struct pernet_operations {
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
};
// Runs init for every existing namespace and remembers ops for new ones.
int register_pernet_subsys(struct pernet_operations *ops);
