// Union-find with union by rank and path splitting.
#include <kavro/union_find.h>

// Returns the root of elem's set. On the way up every element passed is
// re-pointed to its grandparent, which halves the path for later finds.
struct uf_element *uf_find(struct uf_element *elem)
{
	while (elem->parent != elem) {
		struct uf_element *parent = elem->parent;

		elem->parent = parent->parent;
		elem = parent;
	}
	return elem;
}

// Merges the sets of a and b: the root of lower rank goes under the other;
// on equal ranks b's root goes under a's, whose rank grows by one.
void uf_union(struct uf_element *a, struct uf_element *b)
{
	struct uf_element *root_a = uf_find(a);
	struct uf_element *root_b = uf_find(b);

	if (root_a == root_b)
		return;

	if (root_a->rank < root_b->rank) {
		root_a->parent = root_b;
	} else if (root_a->rank > root_b->rank) {
		root_b->parent = root_a;
	} else {
		root_b->parent = root_a;
		root_a->rank++;
	}
}
