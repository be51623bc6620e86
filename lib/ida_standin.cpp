// The IDA as the library needs it before the bitmap-chunk allocator exists.
// Both routines are weak, so that the real allocator replaces them.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/printk.h>

// Stand-in until the IDA exists: one array slot per ID, found by the array's own free-index search.
__weak int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	// IDs are non-negative ints.
	if (static_cast<int>(min) < 0)
		return -ENOSPC;
	if (static_cast<int>(max) < 0)
		max = INT_MAX;
	if (max < min)
		return -ENOSPC;

	u32 id;
	int err = xa_alloc(&ida->xa, &id, xa_mk_value(0), XA_LIMIT(min, max), gfp);
	if (err == -EBUSY)
		return -ENOSPC;
	return err ? err : static_cast<int>(id);
}

// Stand-in until the IDA exists: releases the ID's slot.
__weak void ida_free(struct ida *ida, unsigned int id)
{
	if (static_cast<int>(id) < 0)
		return;
	if (!xa_erase(&ida->xa, id))
		WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}
