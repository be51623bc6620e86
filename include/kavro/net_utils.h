// Text forms of network addresses.
#pragma once

#include <kavro/types.h>

constexpr unsigned int ETH_ALEN = 6;

// Parses "xx:xx:xx:xx:xx:xx" (either letter case) into mac; characters
// after the 17th are ignored. False, with mac untouched, for anything else.
bool mac_pton(const char *s, u8 *mac);
