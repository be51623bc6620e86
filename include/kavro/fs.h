// Open files as the rest of the kernel sees them.
#pragma once

#include <kavro/dcache.h>

// An open file: only what the formatters read so far.
struct file {
	struct path f_path;
};
