// Device-managed records that the pools look up before the driver model exists.
#include <kavro/devres.h>

// Stand-in until the driver model exists: no record is kept for a device yet, so none is found.
__weak void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	return nullptr;
}
