// Associative array: a map from index keys of any length to objects, kept
// as a 16-way radix tree over the key bits, with shortcuts that skip runs of
// bits shared by everything below them.
//
// Readers walk the tree under RCU without locks. A writer (serialised by
// its caller) first prepares an edit, which allocates everything the change
// needs, and then applies it with a few ordered stores; replaced metadata is
// freed after a grace period.
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/types.h>

// What the array needs to know about the caller's keys and objects.
struct assoc_array_key_ops {
	// The 32-bit chunk of the index key holding bit level.
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	// The same for an object's own key.
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	// Whether the object's key equals the index key.
	bool (*compare_object)(const void *object, const void *index_key);
	// The position of the first bit in which the object's key and the
	// index key differ.
	int (*diff_objects)(const void *object, const void *index_key);
	// Releases an object the array drops.
	void (*free_object)(void *object);
};

// A slot value: an object (low bits 00), a node (01) or a shortcut (11).
struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr __rcu *root;
	unsigned long leaf_count;
};

#define ASSOC_ARRAY_INIT {nullptr, 0}

// One prepared change.
struct assoc_array_edit;

const void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_key_ops *ops,
			     const void *index_key);
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *data),
			void *data);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_key_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_key_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_key_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_key_ops *ops);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_key_ops *ops,
		   bool (*keep)(void *object, void *data), void *data);

// The tree's inner layout, for the array's own code and for checks of the
// tree's shape.
constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;

struct assoc_array_node {
	struct assoc_array_ptr *parent_ptr; // node or shortcut above, null for the root
	u8 slot_in_parent;
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long leaf_count; // objects in the whole subtree
};

struct assoc_array_shortcut {
	struct assoc_array_ptr *parent_ptr;
	int slot_in_parent;
	int target_level; // the level at which target_node starts
	struct assoc_array_ptr *target_node;
	// The index key from bit 0 up to target_level; bits at and above
	// target_level in the last word are clear.
	unsigned long key_words[];
};

struct assoc_array_edit {
	rcu_head rcu;
	struct assoc_array *array;
	const struct assoc_array_key_ops *ops;
	const struct assoc_array_key_ops *ops_for_excised_subtree;
	struct assoc_array_ptr *new_object;
	struct assoc_array_ptr **object_slot;
	struct assoc_array_ptr *dropped_object;
	struct assoc_array_ptr *new_parts[3];
	struct assoc_array_ptr *dropped_part;
	struct assoc_array_ptr *dropped_subtree;
	struct assoc_array_ptr **backpointer_fixups[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *backpointer_target;
	struct assoc_array_ptr *count_node;
	int count_delta;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} pointer_sets[2];
	struct {
		u8 *p;
		u8 to;
	} slot_byte_set;
	u8 slot_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<unsigned long>(x) & 1;
}
inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
	return (reinterpret_cast<unsigned long>(x) & 3) == 3;
}
inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
	return (reinterpret_cast<unsigned long>(x) & 3) == 1;
}
inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<void *>(const_cast<struct assoc_array_ptr *>(x));
}
inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<struct assoc_array_node *>(reinterpret_cast<unsigned long>(x) & ~3UL);
}
inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<struct assoc_array_shortcut *>(reinterpret_cast<unsigned long>(x) & ~3UL);
}
inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(const_cast<void *>(p));
}
inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) | 1);
}
inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) | 3);
}
