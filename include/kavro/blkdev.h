// Block devices as the rest of the kernel sees them.
#pragma once

#include <kavro/types.h>

constexpr unsigned int DISK_NAME_LEN = 32;

// A disk: only what the formatters read so far.
struct timing_state;
struct gendisk {
	char disk_name[DISK_NAME_LEN]; // terminated
	int major;
	int first_minor;
	struct timing_state *random; // completion timing for the random generator, or null
};

// A whole disk (partition number 0) or one of its partitions.
struct block_device {
	struct gendisk *bd_disk;
	u8 bd_partno;
};
