// Memory-region numbers.
#include <kavro/idr.h>
#include <kavro/memregion.h>

namespace {
constinit DEFINE_IDA(memregion_ids);
} // namespace

int memregion_alloc(gfp_t gfp)
{
	return ida_alloc(&memregion_ids, gfp);
}

void memregion_free(int id)
{
	ida_free(&memregion_ids, id);
}
