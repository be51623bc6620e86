// The validation helpers of the maple tree tests (built into the test
// program with the tests; the file holds no test of its own).
#include "mt_check.h"

#include <cstdio>
#undef snprintf

namespace mtcheck {

namespace {

const unsigned char kslots[] = {63, 32, 32, 21};
const unsigned char kpivots[] = {0, 31, 31, 20};
const unsigned char kmin[] = {31, 14, 14, 9};

struct vstate {
	struct maple_tree *mt;
	const char *ctx;
	long nodes;
	unsigned height;
	bool alloc;
	bool failed;
};

#define VCHECK(cond, ...)                                                                           \
	do {                                                                                        \
		if (!(cond)) {                                                                      \
			char buf[256];                                                              \
			snprintf(buf, sizeof(buf), __VA_ARGS__);                                    \
			ADD_FAILURE() << v->ctx << ": " << buf << " [" #cond "]";                  \
			v->failed = true;                                                           \
			return 0;                                                                   \
		}                                                                                   \
	} while (0)

unsigned long *pivots_of(struct maple_node *n, enum maple_type t)
{
	return t == maple_arange ? n->ma.pivot : n->mr.pivot;
}
void **slots_of(struct maple_node *n, enum maple_type t)
{
	return t == maple_arange ? (void **)n->ma.slot : (void **)n->mr.slot;
}

unsigned char node_end(struct maple_node *n, enum maple_type t, unsigned long max)
{
	if (t == maple_arange)
		return n->ma.meta.end;
	unsigned long *p = n->mr.pivot;
	if (!p[30])
		return n->mr.meta.end;
	if (p[30] == max)
		return 30;
	return 31;
}

// Returns the largest gap of the subtree (allocation-range trees).
unsigned long check_node(vstate *v, struct maple_enode *enode, unsigned long min, unsigned long max, unsigned depth,
			 struct maple_node *parent, unsigned slot)
{
	struct maple_node *n = mte_to_node(enode);
	enum maple_type t = mte_node_type(enode);
	unsigned long pw = (unsigned long)n->parent;

	v->nodes++;
	VCHECK(((unsigned long)n & 255) == 0, "node %p not 256-aligned", (void *)n);
	VCHECK((pw & ~255UL) != (unsigned long)n, "dead node %p reachable", (void *)n);
	if (!parent) {
		VCHECK(pw == ((unsigned long)v->mt | 1), "root parent word %lx", pw);
	} else {
		VCHECK(pw == ((unsigned long)parent | (slot << 3) | 6), "parent word %lx, want %lx", pw,
		       (unsigned long)parent | (slot << 3) | 6);
	}
	bool leaf = depth == v->height;
	if (leaf) {
		VCHECK(t == maple_leaf, "leaf of kind %d at depth %u", t, depth);
	} else {
		VCHECK(t == (v->alloc ? maple_arange : maple_range), "internal node of kind %d", t);
	}

	unsigned long *piv = pivots_of(n, t);
	void **sl = slots_of(n, t);
	unsigned char end = node_end(n, t, max);
	unsigned np = kpivots[t];
	VCHECK(end < kslots[t], "end %u out of range", end);
	if (t != maple_arange && end < 31)
		VCHECK(n->mr.meta.end == end || piv[30], "metadata end %u, data end %u", n->mr.meta.end, end);
	unsigned long lo = min;
	for (unsigned i = 0; i <= end; i++) {
		unsigned long hi = i < np && i < end ? piv[i] : max;
		if (i == end && i < np)
			VCHECK(piv[i] == max, "last pivot %lx != max %lx (slot %u)", piv[i], max, i);
		VCHECK(hi >= lo, "pivot %u (%lx) below lower bound %lx", i, hi, lo);
		VCHECK(hi <= max, "pivot %u (%lx) above max %lx", i, hi, max);
		if (!leaf)
			VCHECK(sl[i] && mte_to_node((struct maple_enode *)sl[i]), "internal slot %u empty", i);
		lo = hi + 1;
	}
	for (unsigned i = end + 1; i < np; i++)
		VCHECK(piv[i] == 0, "pivot %u after end %u is %lx", i, end, piv[i]);
	for (unsigned i = end + 1; i < kslots[t]; i++) {
		if (t != maple_arange && i == 31)
			continue;
		VCHECK(sl[i] == nullptr, "slot %u after end %u not empty", i, end);
	}
	if (parent && max != ULONG_MAX) {
		VCHECK(end >= kmin[t] || !leaf, "leaf end %u below minimum", end);
	}

	if (leaf) {
		unsigned long best = 0;
		lo = min;
		for (unsigned i = 0; i <= end; i++) {
			unsigned long hi = i < np && i < end ? piv[i] : max;
			if (!sl[i]) {
				VCHECK(i == 0 || sl[i - 1], "adjacent empty slots %u, %u", i - 1, i);
				if (hi - lo + 1 > best)
					best = hi - lo + 1;
			}
			lo = hi + 1;
		}
		VCHECK(sl[end] || max == ULONG_MAX, "leaf ends on an empty slot (max %lx)", max);
		return best;
	}

	unsigned long best = 0;
	unsigned char best_slot = 0;
	lo = min;
	for (unsigned i = 0; i <= end; i++) {
		unsigned long hi = i < np && i < end ? piv[i] : max;
		unsigned long g = check_node(v, (struct maple_enode *)sl[i], lo, hi, depth + 1, n, i);
		if (v->failed)
			return 0;
		if (v->alloc) {
			VCHECK(n->ma.gap[i] == g, "gap %u is %lu, subtree has %lu", i, n->ma.gap[i], g);
			if (g >= best) {
				best = g;
				best_slot = i;
			}
		}
		lo = hi + 1;
	}
	if (v->alloc) {
		VCHECK(n->ma.meta.gap == best_slot, "meta gap %u, want %u", n->ma.meta.gap, best_slot);
		for (unsigned i = end + 1; i < kslots[t]; i++)
			VCHECK(n->ma.gap[i] == 0, "gap %u after end not zero", i);
	}
	return best;
}

void collect_node(struct maple_enode *enode, unsigned long min, unsigned long max, std::vector<range> *out)
{
	struct maple_node *n = mte_to_node(enode);
	enum maple_type t = mte_node_type(enode);
	unsigned long *piv = pivots_of(n, t);
	void **sl = slots_of(n, t);
	unsigned char end = node_end(n, t, max);
	unsigned long lo = min;
	for (unsigned i = 0; i <= end; i++) {
		unsigned long hi = i < kpivots[t] && i < end ? piv[i] : max;
		if (t == maple_leaf) {
			if (sl[i])
				out->push_back({lo, hi, sl[i]});
		} else {
			collect_node((struct maple_enode *)sl[i], lo, hi, out);
		}
		lo = hi + 1;
	}
}

} // namespace

void init_cache()
{
	if (!maple_node_cache)
		maple_tree_init();
}

void collect(struct maple_tree *mt, std::vector<range> *out)
{
	void *root = mt->root;
	out->clear();
	if (!root)
		return;
	if (!mt_is_node(root)) {
		out->push_back({0, 0, root});
		return;
	}
	collect_node((struct maple_enode *)((unsigned long)root & ~2UL), 0, ULONG_MAX, out);
}

stats validate(struct maple_tree *mt, const char *ctx)
{
	stats s;
	vstate vs = {mt, ctx, 0, mt_height(mt), (mt->tree_flags & MT_FLAGS_ALLOC_RANGE) != 0, false};
	vstate *v = &vs;
	void *root = mt->root;

	s.height = vs.height;
	if (!root || !mt_is_node(root)) {
		EXPECT_EQ(vs.height, 0u) << ctx;
		return s;
	}
	EXPECT_TRUE((unsigned long)root & 2) << ctx << ": root reference without the root mark";
	EXPECT_GE(vs.height, 1u) << ctx;
	EXPECT_LE(vs.height, 31u) << ctx;
	check_node(v, (struct maple_enode *)((unsigned long)root & ~2UL), 0, ULONG_MAX, 1, nullptr, 0);
	s.nodes = vs.nodes;
	return s;
}

void compare(struct maple_tree *mt, const model &ref, const char *ctx)
{
	std::vector<range> got;
	collect(mt, &got);
	std::vector<range> want;
	for (auto &kv : ref.m)
		want.push_back(kv.second);
	ASSERT_EQ(got.size(), want.size()) << ctx;
	for (size_t i = 0; i < got.size(); i++) {
		ASSERT_EQ(got[i].first, want[i].first) << ctx << " range " << i;
		ASSERT_EQ(got[i].last, want[i].last) << ctx << " range " << i;
		ASSERT_EQ(got[i].entry, want[i].entry) << ctx << " range " << i;
	}
	for (auto &r : want) {
		void *e = mt_is_zero(r.entry) ? nullptr : r.entry;
		ASSERT_EQ(mtree_load(mt, r.first), e) << ctx;
		ASSERT_EQ(mtree_load(mt, r.last), e) << ctx;
		if (r.first) {
			void *before = ref.load(r.first - 1);
			ASSERT_EQ(mtree_load(mt, r.first - 1), mt_is_zero(before) ? nullptr : before) << ctx;
		}
	}
}

} // namespace mtcheck
