// Namespace kinds whose namespaces have no files yet: every task is in the
// initial IPC and network namespace; the initial network namespace has only
// its /proc directory.
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fork.h>
#include <kavro/proc_ns.h>
#include <kavro/user_namespace.h>
#include <net/net_namespace.h>

namespace {
struct ns_header *no_ns_get(struct task_struct *) { return nullptr; }
void no_ns_put(struct ns_header *) {}
int no_ns_install(struct ns_switch *, struct ns_header *) { return -EINVAL; }
struct user_namespace *no_ns_owner(struct ns_header *) { return &init_user_ns; }
} // namespace

// Stand-in until IPC namespaces exist: no task has an IPC namespace file (-ENOENT).
extern __weak const struct ns_operations ipcns_operations = {
	"ipc", nullptr, static_cast<int>(CL_NEW_IPC_NS), no_ns_get, no_ns_put, no_ns_install, no_ns_owner, nullptr,
};
// Stand-in until networking exists: no task has a network namespace file (-ENOENT).
extern __weak const struct ns_operations netns_operations = {
	"net", nullptr, static_cast<int>(CL_NEW_NET_NS), no_ns_get, no_ns_put, no_ns_install, no_ns_owner, nullptr,
};
// Stand-in until networking exists: the initial network namespace is all there is.
__weak struct net init_net = {&init_user_ns, {nullptr, &netns_operations, 0}, nullptr, nullptr};
// Stand-in until networking exists: only the initial namespace is set up.
__weak int register_pernet_subsys(struct pernet_operations *ops) { return ops->init ? ops->init(&init_net) : 0; }
// Stand-in until networking exists: the initial namespace is never destroyed.
__weak struct net *maybe_get_net(struct net *net) { return net; }
// Stand-in until networking exists: the initial namespace is never destroyed.
__weak void put_net(struct net *) {}
