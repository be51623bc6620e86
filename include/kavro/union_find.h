// Union-find: a forest of disjoint sets that can be merged.
#pragma once

struct uf_element {
	struct uf_element *parent; // itself at the root of a set
	unsigned int rank;	   // bound on the height below a root
};

#define UF_ELEMENT_INIT(elem) { .parent = &(elem), .rank = 0 }

// Sets elem up as a set of its own.
static inline void uf_element_init(struct uf_element *elem)
{
	elem->parent = elem;
	elem->rank = 0;
}

struct uf_element *uf_find(struct uf_element *elem);
void uf_union(struct uf_element *a, struct uf_element *b);
