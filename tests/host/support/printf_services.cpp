// Host versions of the services the printf pointer extensions call.
#include <kavro/capability.h>
#include <kavro/clk.h>
#include <kavro/cpu.h>
#include <kavro/cred.h>
#include <kavro/fwnode.h>
#include <kavro/notifier.h>
#include <kavro/random.h>

#include "printf_services.h"

namespace {
bool hardirq_context, softirq_context, nmi_context;
bool syslog_capable = true;
struct cred test_cred;
bool rng_ready = true;
struct notifier_entry *rng_waiter;

host::fake_fwnode *fake(const struct fwnode_handle *n)
{
	return reinterpret_cast<host::fake_fwnode *>(const_cast<struct fwnode_handle *>(n));
}
} // namespace

namespace host {
void set_irq_context(bool hardirq, bool softirq, bool nmi)
{
	hardirq_context = hardirq;
	softirq_context = softirq;
	nmi_context = nmi;
}
void set_syslog_capable(bool capable) { syslog_capable = capable; }
void set_current_ids(unsigned int uid, unsigned int euid, unsigned int gid, unsigned int egid)
{
	test_cred.uid.val = uid;
	test_cred.euid.val = euid;
	test_cred.gid.val = gid;
	test_cred.egid.val = egid;
}
void set_rng_ready(bool ready)
{
	rng_ready = ready;
	if (ready && rng_waiter) {
		struct notifier_entry *nb = rng_waiter;

		rng_waiter = nullptr;
		nb->notifier_call(nb, 0, nullptr);
	}
}
} // namespace host

bool in_hardirq(void) { return hardirq_context; }
bool in_nmi(void) { return nmi_context; }
bool in_serving_softirq(void) { return softirq_context; }
bool has_capability_noaudit(struct task_struct *t, int cap) { return cap == CAP_SYSLOG && syslog_capable; }
const struct cred *current_cred() { return &test_cred; }

int execute_with_initialized_rng(struct notifier_entry *nb)
{
	if (rng_ready)
		nb->notifier_call(nb, 0, nullptr);
	else
		rng_waiter = nb;
	return 0;
}

const char *__clk_get_name(const struct clk *clk) { return reinterpret_cast<const host::fake_clk *>(clk)->name; }

const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return fake(fwnode)->name; }
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode) { return fake(fwnode)->prefix; }
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int n = 0;

	for (host::fake_fwnode *p = fake(fwnode)->parent; p; p = p->parent)
		n++;
	return n;
}
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	host::fake_fwnode *p = fake(fwnode);

	while (p && depth--)
		p = p->parent;
	if (p)
		p->refs++;
	return reinterpret_cast<struct fwnode_handle *>(p);
}
void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode)
		fake(fwnode)->refs--;
}
