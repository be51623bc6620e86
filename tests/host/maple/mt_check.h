// Maple tree test helpers: a full structural validation of a tree, a
// reference model of ranges, and comparison of the two.
#pragma once

#include <gtest/gtest.h>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <kavro/maple_tree.h>
#include "host_layer.h"

namespace mtcheck {

struct range {
	unsigned long first, last;
	void *entry;
	bool operator==(const range &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

// Reference: non-overlapping ranges with non-NULL entries, keyed by first.
struct model {
	std::map<unsigned long, range> m;

	void store(unsigned long first, unsigned long last, void *entry)
	{
		auto it = m.lower_bound(first);
		if (it != m.begin()) {
			auto p = std::prev(it);
			if (p->second.last >= first)
				it = p;
		}
		std::vector<range> keep;
		while (it != m.end() && it->second.first <= last) {
			range r = it->second;
			it = m.erase(it);
			if (r.first < first)
				keep.push_back({r.first, first - 1, r.entry});
			if (r.last > last)
				keep.push_back({last + 1, r.last, r.entry});
		}
		for (auto &r : keep)
			m[r.first] = r;
		if (entry)
			m[first] = {first, last, entry};
	}
	const range *find(unsigned long index) const
	{
		auto it = m.upper_bound(index);
		if (it == m.begin())
			return nullptr;
		--it;
		if (it->second.last >= index)
			return &it->second;
		return nullptr;
	}
	void *load(unsigned long index) const
	{
		const range *r = find(index);
		return r ? r->entry : nullptr;
	}
	// Free intervals [a, b] in ascending order.
	std::vector<std::pair<unsigned long, unsigned long>> holes() const
	{
		std::vector<std::pair<unsigned long, unsigned long>> h;
		unsigned long next = 0;
		bool open = true;
		for (auto &kv : m) {
			if (open && kv.second.first > next)
				h.push_back({next, kv.second.first - 1});
			if (kv.second.last == ULONG_MAX) {
				open = false;
				break;
			}
			next = kv.second.last + 1;
		}
		if (open)
			h.push_back({next, ULONG_MAX});
		return h;
	}
	// Lowest [s, s + size - 1] inside [min, max] that is free.
	bool lowest_free(unsigned long min, unsigned long max, unsigned long size, unsigned long *s) const
	{
		for (auto &h : holes()) {
			unsigned long lo = h.first > min ? h.first : min;
			unsigned long hi = h.second < max ? h.second : max;
			if (lo > hi)
				continue;
			if (hi - lo >= size - 1) {
				*s = lo;
				return true;
			}
		}
		return false;
	}
	bool highest_free(unsigned long min, unsigned long max, unsigned long size, unsigned long *s) const
	{
		auto hs = holes();
		for (auto it = hs.rbegin(); it != hs.rend(); ++it) {
			unsigned long lo = it->first > min ? it->first : min;
			unsigned long hi = it->second < max ? it->second : max;
			if (lo > hi)
				continue;
			if (hi - lo >= size - 1) {
				*s = hi - size + 1;
				return true;
			}
		}
		return false;
	}
};

struct stats {
	long nodes = 0;
	unsigned height = 0;
};

// Everything stored, in order, read straight from the leaves.
void collect(struct maple_tree *mt, std::vector<range> *out);
// Validates every invariant of the tree; failures are reported through
// gtest with the given context. Returns the node count.
stats validate(struct maple_tree *mt, const char *ctx = "");
// Checks the tree against the model (contents, lookups at range edges).
void compare(struct maple_tree *mt, const model &ref, const char *ctx = "");

// Creates the node cache once per test program.
void init_cache();

} // namespace mtcheck
