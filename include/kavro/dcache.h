// The name cache.
#pragma once

#include <kavro/types.h>

struct path;

// Builds the absolute name of path at the end of buf; its start, or an error
// pointer when it does not fit.
char *d_path(const struct path *path, char *buf, int buflen);
