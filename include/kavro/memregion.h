// Numbers of memory regions (for example persistent-memory regions).
#pragma once

#include <kavro/gfp.h>

// A free region number from 0 upward, or a negative error number.
int memregion_alloc(gfp_t gfp);
void memregion_free(int id);
