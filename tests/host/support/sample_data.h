// Sample data for the decompressor tests: pseudo-random bytes that do not
// compress, and text from a small vocabulary that compresses well.
#pragma once

#include <cstring>
#include <vector>

namespace host::sample {
using Bytes = std::vector<unsigned char>;

inline Bytes lcg_bytes(size_t n, unsigned seed)
{
	Bytes v(n);
	unsigned x = seed;
	for (auto &b : v) {
		x = x * 1103515245u + 12345;
		b = static_cast<unsigned char>(x >> 23);
	}
	return v;
}

inline Bytes text(size_t n)
{
	static const char *const words[] = {"the ", "kernel ", "unpacks ", "an ", "archive ",
		"into ", "memory\n", "while ", "process ", "one ", "waits, ", "then ", "runs ",
		"init; ", "zero ", "pages "};
	Bytes v;
	unsigned x = 7;
	while (v.size() < n) {
		x = x * 1103515245u + 12345;
		const char *w = words[(x >> 16) & 15];
		v.insert(v.end(), w, w + strlen(w));
	}
	v.resize(n);
	return v;
}
} // namespace host::sample
