// Firmware nodes: the firmware's description of a device, in a tree.
#pragma once

struct fwnode_handle;

// The node's own name, and the separator printed before it in a full path.
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
// The number of ancestors of the node.
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
// The ancestor depth levels up, with a reference (released with
// fwnode_handle_put), or null.
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
void fwnode_handle_put(struct fwnode_handle *fwnode);
