// The kernel's random-number generator.
#pragma once

#include <kavro/types.h>

// Fills the buffer from the kernel's random generator.
void get_random_bytes(void *buf, size_t len);
