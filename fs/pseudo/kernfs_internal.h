// What the two halves of kernfs (the node tree and its VFS face) share.
#pragma once

#include <kavro/kernfs.h>

// The bias that marks a node deactivated in its active count.
constexpr int KN_DEACTIVATED_BIAS = static_cast<int>(0x80000001u);

inline bool kernfs_active(const struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }
// The child name (with tag ns) of parent; the tree lock is held.
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
// The node's owner, group and times, made when first needed (null: no memory).
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
// Whether removal must cut off open files of kn, and doing it.
bool kernfs_should_drain_open_files(struct kernfs_node *kn);
void kernfs_drain_open_files(struct kernfs_node *kn);
