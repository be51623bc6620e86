// User pages for in-kernel tests: until address spaces exist, every task
// runs on the reference page directory, so a test maps its user pages
// (present, writable, user) there, in the second gigabyte, which nothing
// else uses.
#pragma once

#include <kavro/types.h>

namespace ktest_user {
// The first address of the test's user range.
constexpr unsigned long USER_BASE = 0x40000000UL;

// Maps a fresh zeroed page at the page-aligned user address uaddr (in
// [USER_BASE, USER_BASE + 1 GiB)) unless one is mapped there; returns its
// kernel alias, or null when no memory was left.
void *map_user_page(unsigned long uaddr);
// Maps the existing frame pfn at uaddr (user, read-only unless writable),
// replacing whatever was mapped there; false when no table could be made.
bool map_user_frame(unsigned long uaddr, unsigned long pfn, bool writable);
// Removes the mapping at uaddr, if any (the page itself stays allocated).
void unmap_user_page(unsigned long uaddr);
} // namespace ktest_user
