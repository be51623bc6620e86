// Services the pointer extensions of the printf engine call whose owners are
// not built yet. Each is weak, so the real service replaces it without
// further change.
#include <kavro/capability.h>
#include <kavro/clk.h>
#include <kavro/cpu.h>
#include <kavro/cred.h>
#include <kavro/fwnode.h>
#include <kavro/sprintf.h>
#include <kavro/time64.h>

// Stand-in until the sysctl table exists: addresses behind "%pK" print as
// plain "%p" does.
__weak int kptr_restrict;

// Stand-ins until interrupt handling exists: nothing runs in interrupt context yet.


// Stand-in until the clock framework exists: no clock can be registered yet, so none has a name.
__weak const char *__clk_get_name(const struct clk *clk) { return ""; }

// Stand-ins until the driver model exists: no firmware node is known yet,
// so every node stands alone and has an empty name.
__weak const char *fwnode_get_name(const struct fwnode_handle *fwnode) { return ""; }
__weak const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode) { return ""; }
__weak unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) { return 0; }
__weak struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	return nullptr;
}
__weak void fwnode_handle_put(struct fwnode_handle *fwnode) {}

namespace {
constexpr bool is_leap(long long y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days before the first of each month, in common and leap years.
constexpr unsigned short days_before_month[2][12] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
} // namespace
