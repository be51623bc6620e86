// Firmware files as the firmware loader hands them to drivers.
#pragma once

#include <kavro/types.h>

struct firmware {
	size_t size;
	const u8 *data;
};
