// Sizing of the Movable zone from the kernelcore= and movablecore= boot
// parameters: a size ("512M") or a percentage of all memory ("25%").
#pragma once

#include <kavro/types.h>

struct core_setting {
	unsigned long pages;   // requested size in pages, when given as a size
	unsigned long percent; // requested percentage (1..100), when given so
	bool mirror;           // kernelcore=mirror: only mirrored memory is kernel core
};

struct pfn_span {
	unsigned long start, end; // present frames [start, end)
};

// Parses the value of kernelcore= or movablecore=; -EINVAL for text that
// is neither a size nor a percentage of at most 100 (allow_mirror admits
// the word "mirror").
int parse_core_setting(const char *text, bool allow_mirror, struct core_setting *out);

// Pages a setting stands for out of total_pages present pages.
unsigned long core_setting_pages(const struct core_setting *s, unsigned long total_pages);

// The first frame of the Movable zone, or 0 when there is none. The zone
// is carved from the top of the highest populated zone, which spans
// [usable_start, usable_end); ranges lists the present memory in ascending
// order. The kernel keeps kernelcore pages (counting every present page
// below usable_start) or all but movablecore pages, whichever is more;
// the zone starts on a boundary of the largest buddy block (1024 frames).
unsigned long movable_zone_start_pfn(const struct pfn_span *ranges, unsigned int nr, unsigned long usable_start,
				     unsigned long usable_end, unsigned long kernelcore_pages,
				     unsigned long movablecore_pages);

// The settings given on the command line, and where the Movable zone
// starts and which zone it was carved from once the zones are set up.
extern struct core_setting kernelcore_setting, movablecore_setting;
extern unsigned long zone_movable_pfn;
extern unsigned int movable_zone;
