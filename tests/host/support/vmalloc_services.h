// Host versions of the kernel virtual area allocator and the kernel page
// tables, for the vmap block tests: ranges come from a real free tree over
// a fixed window, page-table entries and TLB flushes are recorded.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <kavro/vmap_tree.h>

namespace host {
constexpr unsigned long VMAP_WINDOW_START = 0xd0000000UL, VMAP_WINDOW_END = 0xd8000000UL;

struct vmap_state {
	struct vmap_tree free_tree, busy_tree, lazy_tree;
	unsigned long lazy_pages;
	std::map<unsigned long, struct page *> ptes; // address -> page mapped there
	std::vector<std::pair<unsigned long, unsigned long>> flushes;
	int fail_map_after; // pages mapped before a mapping fails; -1: never
	struct vmap_area *spare;
};
extern vmap_state vmap_fake;

// Empties the state and makes the whole window one free range.
void vmap_reset();
// Purges the lazy ranges and checks the window is one free range again;
// gives back the descriptors. False when it is not.
bool vmap_teardown();
} // namespace host
