// Services the VM counters read from other subsystems.
#include <kavro/compiler.h>
#include <kavro/vmstat.h>

// Stand-in until writeback exists: no page is ever dirtied, so no dirty limit is in force.
__weak void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	*pbackground = 0;
	*pdirty = 0;
}
