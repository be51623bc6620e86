// Services the sysctl handlers call whose subsystems are not built yet.
#include <kavro/compiler.h>
#include <kavro/sysrq.h>

namespace {
// Every command allowed, as the SysRq keys start.
int sysrq_enabled = 1;
} // namespace

// Stand-in until the SysRq keys exist: the mask is only kept.
__weak int sysrq_mask(void) { return sysrq_enabled; }
// Stand-in until the SysRq keys exist: the mask is only kept.
__weak int sysrq_toggle_support(int enable_mask)
{
	sysrq_enabled = enable_mask;
	return 0;
}
