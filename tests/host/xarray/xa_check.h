// Structural checks of a tree of radix_tree_node records, shared by the
// XArray, radix-tree, IDR and IDA tests: counts, shifts, parent links, the
// summary marks of every level and the root's marks, and that the tree is
// no taller than it must be.
#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <kavro/radix-tree.h>
#include <kavro/xarray.h>
#include "host_layer.h"

namespace xacheck {

struct rules {
	// Mark 0 tracks free slots: is_free says whether a leaf slot is free.
	std::function<bool(unsigned long index, void *entry)> is_free;
	// The expected marks of an occupied slot (bit m for mark m); null: not checked.
	std::function<unsigned(unsigned long index, void *entry)> marks_of;
	// A leaf top node holding only slot 0 is allowed (IDR roots).
	bool leaf_top_ok = false;
	// Empty nodes are allowed (after xas_create_range).
	bool empty_nodes_ok = false;
	// An IDR counts its allocated slots, NULL pointers included.
	bool count_allocated = false;
	// When set, every entry is handed to it in index order instead of
	// being collected into the result (no allocation per check).
	std::function<void(unsigned long index, void *entry)> visit;
};

struct result {
	std::string error;
	long nodes = 0;
	std::map<unsigned long, void *> entries;	// every non-empty leaf slot
};

inline bool any_bits(const struct radix_tree_node *n, unsigned mark) { return n->marks[mark] != 0; }

inline void check_node(const struct xarray *xa, const struct radix_tree_node *node,
		       const struct radix_tree_node *parent, unsigned offset, unsigned long base,
		       const rules &r, result &res)
{
	auto fail = [&](const std::string &what) {
		if (!res.error.empty())
			return;
		std::ostringstream where;
		where << "node@" << (const void *)node << " shift " << unsigned(node->shift) << " base " << base << ": ";
		res.error = where.str() + what;
	};

	res.nodes++;
	if (node->array != xa)
		fail("array field wrong");
	if (node->parent != parent)
		fail("parent link wrong");
	if (parent && node->offset != offset)
		fail("offset wrong");
	if (node->shift % 6 || node->shift > 30)
		fail("bad shift");
	if (parent && node->shift + 6 != parent->shift)
		fail("shift not one level below parent");
	if (!list_empty(&node->private_list))
		fail("list field not empty");

	unsigned count = 0, values = 0;
	for (unsigned i = 0; i < 64; i++) {
		void *e = node->slots[i];
		unsigned long index = base + (static_cast<unsigned long>(i) << node->shift);
		// The rules are asked once per leaf slot, not once per mark.
		bool is_node = xa_is_node(e);
		bool leaf_slot = !node->shift && !is_node;
		bool slot_free = leaf_slot && r.is_free && r.is_free(index, e);
		unsigned slot_marks = leaf_slot && e && r.marks_of ? r.marks_of(index, e) : 0;
		if (e || (r.count_allocated && !node->shift && !slot_free))
			count++;
		if (xa_is_value(e))
			values++;
		if (xa_is_internal(e) && !is_node && !xa_is_zero(e))
			fail("internal entry other than zero entry in slot " + std::to_string(i));
		for (unsigned m = 0; m < 3; m++) {
			bool bit = (node->marks[m] >> i) & 1;
			bool free_mark = m == 0 && r.is_free;
			if (is_node) {
				if (!node->shift) {
					fail("node entry in a leaf");
					continue;
				}
				bool want = any_bits(xa_to_node(e), m);
				if (bit != want)
					fail("summary mark " + std::to_string(m) + " wrong at slot " + std::to_string(i));
			} else if (node->shift && e) {
				fail("entry above the leaf level at slot " + std::to_string(i));
			} else if (free_mark) {
				bool want = node->shift ? e == nullptr : slot_free;
				if (bit != want)
					fail("free mark wrong at slot " + std::to_string(i));
			} else if (!e) {
				if (bit)
					fail("mark " + std::to_string(m) + " on empty slot " + std::to_string(i));
			} else if (r.marks_of) {
				bool want = (slot_marks >> m) & 1;
				if (bit != want)
					fail("mark " + std::to_string(m) + " wrong on index " + std::to_string(index));
			}
		}
		if (is_node && node->shift)
			check_node(xa, xa_to_node(e), node, i, index, r, res);
		else if (e && !node->shift && r.visit)
			r.visit(index, e);
		else if (e && !node->shift)
			res.entries[index] = e;
	}
	if (count != node->count)
		fail("count " + std::to_string(node->count) + " but " + std::to_string(count) + " slots used");
	if (values != node->value_count)
		fail("value count wrong");
	if (!count && !r.empty_nodes_ok)
		fail("empty node left in the tree");
}

// Matches the entries a check hands to rules.visit against a reference
// map, in index order, without allocating unless something differs. IDs
// mapped to NULL are skipped: an IDR keeps no entry for them.
struct ordered_match {
	const std::map<unsigned long, void *> *ref;
	std::map<unsigned long, void *>::const_iterator next;
	std::string error;

	explicit ordered_match(const std::map<unsigned long, void *> *r) : ref(r), next(r->begin()) {}
	void start()
	{
		next = ref->begin();
		error.clear();
	}
	void skip_null()
	{
		while (next != ref->end() && !next->second)
			++next;
	}
	void visit(unsigned long index, void *e)
	{
		if (!error.empty())
			return;
		skip_null();
		if (next == ref->end())
			error = "unexpected entry at index " + std::to_string(index);
		else if (next->first != index)
			error = "entry at index " + std::to_string(index) + " where the next one is at " +
				std::to_string(next->first);
		else if (next->second != e)
			error = "wrong entry at index " + std::to_string(index);
		else
			++next;
	}
	// The error once the check is over ("" when everything matched).
	const std::string &finish()
	{
		if (error.empty()) {
			skip_null();
			if (next != ref->end())
				error = "entry at index " + std::to_string(next->first) + " missing";
		}
		return error;
	}
};

inline result check(const struct xarray *xa, const rules &r = rules())
{
	result res;
	void *head = xa->head;

	if (xa_is_node(head)) {
		const struct radix_tree_node *top = xa_to_node(head);
		check_node(xa, top, nullptr, 0, 0, r, res);
		for (unsigned m = 0; m < 3; m++) {
			if (xa_marked(xa, m) != any_bits(top, m) && res.error.empty())
				res.error = "root mark " + std::to_string(m) + " does not summarise the top node";
		}
		// A reservation at index 0 may keep its leaf.
		void *first = top->slots[0];
		if (top->count == 1 && first &&
		    (xa_is_node(first) || (!top->shift && !r.leaf_top_ok && !xa_is_zero(first))) &&
		    res.error.empty())
			res.error = "tree taller than needed";
	} else {
		// Only the zero entry of an array where index 0 can be free.
		if (xa_is_internal(head) && !(xa_is_zero(head) && !(xa->flags & XA_FLAGS_ZERO_BUSY)) &&
		    res.error.empty())
			res.error = "internal entry in the head";
		if (head && r.visit)
			r.visit(0, head);
		else if (head)
			res.entries[0] = head;
		for (unsigned m = 0; m < 3; m++) {
			bool want;
			if (m == 0 && r.is_free)
				want = (head || (xa->flags & XA_FLAGS_ZERO_BUSY)) ? (head && r.is_free(0, head)) : true;
			else
				want = head && r.marks_of && ((r.marks_of(0, head) >> m) & 1);
			if (!r.marks_of && !(m == 0 && r.is_free) && head)
				continue;
			if (xa_marked(xa, m) != want && res.error.empty())
				res.error = "root mark " + std::to_string(m) + " wrong for a single-entry head";
		}
	}
	return res;
}

} // namespace xacheck
