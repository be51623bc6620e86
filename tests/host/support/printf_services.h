// Controllable host versions of the services the printf pointer extensions
// call: interrupt context, credentials, the random generator's readiness,
// clocks and firmware nodes.
#pragma once

struct clk;
struct fwnode_handle;

namespace host {

// What in_hardirq, in_serving_softirq and in_nmi report (all false by default).
void set_irq_context(bool hardirq, bool softirq, bool nmi);
// Whether the current task has the syslog capability (true by default) and
// its real and effective ids (all 0 by default).
void set_syslog_capable(bool capable);
void set_current_ids(unsigned int uid, unsigned int euid, unsigned int gid, unsigned int egid);
// While the random generator is not ready, execute_with_initialized_rng
// keeps the callback (one at a time) and runs it when it becomes ready.
// Ready by default.
void set_rng_ready(bool ready);

// A clock whose name __clk_get_name gives.
struct fake_clk {
	const char *name;
};
inline struct clk *as_clk(fake_clk *c) { return reinterpret_cast<struct clk *>(c); }

// A firmware node with its name, name prefix and parent; refs counts the
// references taken through fwnode_get_nth_parent and not yet put.
struct fake_fwnode {
	const char *name;
	const char *prefix;
	fake_fwnode *parent;
	int refs;
};
inline struct fwnode_handle *as_fwnode(fake_fwnode *n) { return reinterpret_cast<struct fwnode_handle *>(n); }

} // namespace host
