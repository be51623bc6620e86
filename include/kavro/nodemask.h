// Sets of memory nodes. This kernel has a single node, number 0; a set is
// still passed around so that callers can name the nodes they allow.
#pragma once

constexpr unsigned int MAX_NUMNODES = 1;

struct nodemask {
	unsigned long bits[1];
};
typedef struct nodemask nodemask_t;

inline bool node_isset(int node, const nodemask_t *mask)
{
	return node >= 0 && static_cast<unsigned int>(node) < MAX_NUMNODES && (mask->bits[0] >> node) & 1;
}
