// Byte strings for test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

using bytes = std::vector<uint8_t>;

// The bytes a string of hexadecimal digit pairs spells.
inline bytes hex(const char *s)
{
	bytes out;

	for (; s[0] && s[1]; s += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
	return out;
}

} // namespace host
