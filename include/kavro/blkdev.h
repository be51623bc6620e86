// Block devices as the rest of the kernel sees them.
#pragma once

#include <kavro/types.h>

constexpr unsigned int DISK_NAME_LEN = 32;

// A disk: only what the formatters read so far.
struct gendisk {
	char disk_name[DISK_NAME_LEN]; // terminated
};

// A whole disk (partition number 0) or one of its partitions.
struct block_device {
	struct gendisk *bd_disk;
	u8 bd_partno;
};
