// Associative array.
//
// Every change is prepared as an edit that holds all the memory it needs,
// so applying it cannot fail. The apply step publishes new metadata with
// ordered stores (slots of new parts, then slot bytes and back pointers of
// moved children, then the pointers that make the new parts reachable), and
// the replaced parts are freed after an RCU grace period.
#include <limits.h>

#include <kavro/assoc_array.h>
#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

constexpr unsigned long FAN_OUT = ASSOC_ARRAY_FAN_OUT;
constexpr int LEVEL_STEP = ASSOC_ARRAY_LEVEL_STEP;
constexpr int CHUNK_SIZE = ASSOC_ARRAY_KEY_CHUNK_SIZE;
constexpr int CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_MASK;
// A subtree that holds at most this many objects fits in one node once an
// object has gone.
constexpr unsigned long COLLAPSE_LIMIT = FAN_OUT + 1;
constexpr u8 META_SLOT = 0xff;

inline unsigned int slot_at(unsigned long chunk, int level)
{
	return (chunk >> (level & CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

inline size_t shortcut_words(int target_level)
{
	return (static_cast<size_t>(target_level) + CHUNK_SIZE - 1) / CHUNK_SIZE;
}

inline size_t shortcut_size(int target_level)
{
	return sizeof(struct assoc_array_shortcut) + shortcut_words(target_level) * sizeof(unsigned long);
}

// Clears the key bits at and above target_level in the last key word.
void trim_shortcut_key(struct assoc_array_shortcut *sc)
{
	int shift = sc->target_level & CHUNK_MASK;
	if (shift)
		sc->key_words[sc->target_level / CHUNK_SIZE] &= ~(~0UL << shift);
}

struct assoc_array_node *new_node()
{
	return static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
}

// The word that points at a node or shortcut: the root, its parent node's
// slot or its parent shortcut's target.
struct assoc_array_ptr **pointer_to(struct assoc_array *array, struct assoc_array_ptr *parent, int slot)
{
	if (!parent)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(parent))
		return &assoc_array_ptr_to_shortcut(parent)->target_node;
	return &assoc_array_ptr_to_node(parent)->slots[slot];
}

struct assoc_array_ptr **meta_parent(struct assoc_array_ptr *meta)
{
	if (assoc_array_ptr_is_shortcut(meta))
		return &assoc_array_ptr_to_shortcut(meta)->parent_ptr;
	return &assoc_array_ptr_to_node(meta)->parent_ptr;
}

enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

struct walk_result {
	// terminal node
	struct assoc_array_node *node;
	int level;
	int slot;
	// wrong shortcut
	struct assoc_array_shortcut *shortcut;
	int sc_level;
	unsigned long sc_word;
	unsigned long dissimilarity;
};

// Follows the index key from the root to the node where it ends, or to the
// shortcut it leaves.
walk_status walk(const struct assoc_array *array, const struct assoc_array_key_ops *ops, const void *index_key,
		 struct walk_result *result)
{
	struct assoc_array_ptr *cursor = READ_ONCE(array->root);
	unsigned long chunk = 0;
	int chunk_level = -1;
	int level = 0;

	if (!cursor)
		return walk_status::tree_empty;

	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
			int sc_level = level + LEVEL_STEP;
			int target = READ_ONCE(sc->target_level);

			BUG_ON(target < sc_level);
			// Whole words are compared: the bits of the word below
			// sc_level are shared with the path anyway.
			while (sc_level < target) {
				int word = sc_level / CHUNK_SIZE;
				unsigned long seg = ops->get_key_chunk(index_key, word * CHUNK_SIZE);
				unsigned long sc_word = READ_ONCE(sc->key_words[word]);
				unsigned long diff = seg ^ sc_word;
				int next = (word + 1) * CHUNK_SIZE;

				if (next > target) {
					diff &= ~(~0UL << (target & CHUNK_MASK));
					next = target;
				}
				if (diff) {
					result->shortcut = sc;
					result->level = level;
					result->sc_level = sc_level;
					result->sc_word = sc_word;
					result->dissimilarity = diff;
					return walk_status::wrong_shortcut;
				}
				sc_level = next;
			}
			level = target;
			cursor = READ_ONCE(sc->target_node);
		}

		struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
		if (level / CHUNK_SIZE != chunk_level) {
			chunk_level = level / CHUNK_SIZE;
			chunk = ops->get_key_chunk(index_key, chunk_level * CHUNK_SIZE);
		}
		int slot = slot_at(chunk, level);
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
			result->node = node;
			result->level = level;
			result->slot = slot;
			return walk_status::terminal_node;
		}
		cursor = ptr;
		if (assoc_array_ptr_is_node(ptr))
			level += LEVEL_STEP;
		// A shortcut is entered with the level its parent node used.
	}
}

// Calls iterator for every object below root: a node's objects first, then
// its children in slot order, climbing back through the parent pointers.
int subtree_iterate(struct assoc_array_ptr *root, int (*iterator)(const void *object, void *data), void *data)
{
	struct assoc_array_ptr *cursor = root;
	struct assoc_array_node *node;
	struct assoc_array_ptr *stop_node;
	int slot;

	if (assoc_array_ptr_is_shortcut(root))
		stop_node = READ_ONCE(assoc_array_ptr_to_shortcut(root)->target_node);
	else
		stop_node = root;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->target_node);
	node = assoc_array_ptr_to_node(cursor);
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
			if (ret)
				return ret;
		}
	}
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

	// This node is done: go back up to the slot after it.
	if (assoc_array_node_to_ptr(node) == stop_node)
		return 0;
	{
		struct assoc_array_ptr *parent = READ_ONCE(node->parent_ptr);
		slot = READ_ONCE(node->slot_in_parent);
		if (!parent)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(parent);
			if (parent == root)
				return 0;
			slot = READ_ONCE(sc->slot_in_parent);
			parent = READ_ONCE(sc->parent_ptr);
			if (!parent)
				return 0;
		}
		node = assoc_array_ptr_to_node(parent);
		slot++;
	}
	goto continue_node;
}

// Frees a detached subtree, and its objects through ops when ops is given.
// The walk goes down through the slots and back up through the parent
// pointers, which must agree.
void destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_key_ops *ops)
{
	struct assoc_array_ptr *cursor = root;
	struct assoc_array_node *node;
	struct assoc_array_ptr *parent;
	int slot;

	if (!root)
		return;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
		struct assoc_array_ptr *target = sc->target_node;

		if (!target) {
			// A copy that never got its node (a failed rebuild).
			parent = sc->parent_ptr;
			slot = sc->slot_in_parent;
			kfree(sc);
			goto ascend;
		}
		BUG_ON(!assoc_array_ptr_is_node(target));
		BUG_ON(assoc_array_ptr_to_node(target)->parent_ptr != cursor ||
		       assoc_array_ptr_to_node(target)->slot_in_parent != 0);
		cursor = target;
	}
	node = assoc_array_ptr_to_node(cursor);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			struct assoc_array_ptr *back;
			int back_slot;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				back = assoc_array_ptr_to_shortcut(ptr)->parent_ptr;
				back_slot = assoc_array_ptr_to_shortcut(ptr)->slot_in_parent;
			} else {
				back = assoc_array_ptr_to_node(ptr)->parent_ptr;
				back_slot = assoc_array_ptr_to_node(ptr)->slot_in_parent;
			}
			BUG_ON(back != assoc_array_node_to_ptr(node) || back_slot != slot);
			cursor = ptr;
			goto descend;
		}
		if (ops && ops->free_object)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	parent = node->parent_ptr;
	slot = node->slot_in_parent;
	kfree(node);
	if (parent && assoc_array_ptr_is_shortcut(parent)) {
		struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(parent);
		parent = sc->parent_ptr;
		slot = sc->slot_in_parent;
		kfree(sc);
	}

ascend:
	if (!parent)
		return;
	node = assoc_array_ptr_to_node(parent);
	slot++;
	goto continue_node;
}

void cleanup_edit(rcu_head *head)
{
	auto *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dropped_object && edit->ops->free_object)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dropped_object));
	if (edit->dropped_part)
		kfree(assoc_array_ptr_to_node(edit->dropped_part));
	if (edit->dropped_subtree) {
		*meta_parent(edit->dropped_subtree) = nullptr;
		destroy_subtree(edit->dropped_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_key_ops *ops)
{
	auto *edit = static_cast<struct assoc_array_edit *>(kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL));
	if (edit) {
		edit->array = array;
		edit->ops = ops;
		edit->ops_for_excised_subtree = ops;
	}
	return edit;
}

// The first empty array: a node at the root with the object in slot 0.
bool insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *node = new_node();
	if (!node)
		return false;
	edit->new_parts[0] = assoc_array_node_to_ptr(node);
	edit->object_slot = &node->slots[0];
	edit->pointer_sets[0].ptr = &edit->array->root;
	edit->pointer_sets[0].to = assoc_array_node_to_ptr(node);
	edit->count_node = assoc_array_node_to_ptr(node);
	return true;
}

unsigned int object_slot_at(const struct assoc_array_key_ops *ops, struct assoc_array_ptr *ptr, int level)
{
	return slot_at(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
}

bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_key_ops *ops,
			       const void *index_key, struct walk_result *result)
{
	struct assoc_array_node *node = result->node;
	struct assoc_array_node *n0, *n1;
	int level = result->level;
	int free_slot = -1;
	bool only_objects = true;

	// An object with the same key is replaced where it is.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_meta(ptr)) {
			only_objects = false;
			continue;
		}
		if (ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->dropped_object = ptr;
			edit->object_slot = &node->slots[i];
			edit->count_node = nullptr;
			return true;
		}
	}

	// Room in the node: the object takes the highest empty slot.
	if (free_slot >= 0) {
		edit->object_slot = &node->slots[free_slot];
		edit->count_node = assoc_array_node_to_ptr(node);
		return true;
	}

	// The node is full and has to be split: note where every entry falls
	// at this level.
	u8 *cache = edit->slot_cache;
	bool all_same = true;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];
		cache[i] = assoc_array_ptr_is_meta(ptr) ? META_SLOT : object_slot_at(ops, ptr, level);
	}
	cache[ASSOC_ARRAY_FAN_OUT] = slot_at(ops->get_key_chunk(index_key, level), level);
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (cache[i] != cache[ASSOC_ARRAY_FAN_OUT])
			all_same = false;

	n0 = new_node();
	if (!n0)
		return false;
	edit->new_parts[0] = assoc_array_node_to_ptr(n0);
	n1 = new_node();
	if (!n1)
		return false;
	edit->new_parts[1] = assoc_array_node_to_ptr(n1);

	struct assoc_array_ptr *parent = node->parent_ptr;
	edit->pointer_sets[0].ptr = pointer_to(edit->array, parent, node->slot_in_parent);
	edit->dropped_part = assoc_array_node_to_ptr(node);

	if (only_objects && all_same) {
		// Everything would land in one slot again: skip the shared key
		// bits with a shortcut and split at the first difference.
		int diff = INT_MAX;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			int d = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
			if (d < diff)
				diff = d;
		}
		diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		BUG_ON(diff < level + LEVEL_STEP);

		auto *sc = static_cast<struct assoc_array_shortcut *>(kzalloc(shortcut_size(diff), GFP_KERNEL));
		if (!sc)
			return false;
		edit->new_parts[2] = assoc_array_shortcut_to_ptr(sc);
		sc->parent_ptr = parent;
		sc->slot_in_parent = node->slot_in_parent;
		sc->target_level = diff;
		sc->target_node = assoc_array_node_to_ptr(n0);
		for (size_t w = 0; w < shortcut_words(diff); w++)
			sc->key_words[w] = ops->get_key_chunk(index_key, static_cast<int>(w) * CHUNK_SIZE);
		trim_shortcut_key(sc);
		n0->parent_ptr = assoc_array_shortcut_to_ptr(sc);
		n0->slot_in_parent = 0;
		edit->pointer_sets[0].to = assoc_array_shortcut_to_ptr(sc);

		level = diff;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			cache[i] = object_slot_at(ops, node->slots[i], level);
		cache[ASSOC_ARRAY_FAN_OUT] = slot_at(ops->get_key_chunk(index_key, level), level);
	} else {
		n0->parent_ptr = parent;
		n0->slot_in_parent = node->slot_in_parent;
		edit->pointer_sets[0].to = assoc_array_node_to_ptr(n0);
	}
	n0->leaf_count = node->leaf_count;

	// The first slot shared by two entries gets the new child node.
	int shared = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && shared < 0; i++) {
		if (cache[i] == META_SLOT)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
			if (cache[j] == cache[i]) {
				shared = cache[i];
				break;
			}
		}
	}
	BUG_ON(shared < 0);

	n1->parent_ptr = assoc_array_node_to_ptr(n0);
	n1->slot_in_parent = shared;
	n0->slots[shared] = assoc_array_node_to_ptr(n1);

	// Children keep their slots; their parent pointers move to the new node.
	int fixups = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (cache[i] != META_SLOT)
			continue;
		struct assoc_array_ptr *child = node->slots[i];
		BUG_ON(i == shared);
		n0->slots[i] = child;
		edit->backpointer_fixups[fixups++] = meta_parent(child);
	}
	edit->backpointer_target = assoc_array_node_to_ptr(n0);

	int n1_fill = 0, n0_free = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (cache[i] == META_SLOT)
			continue;
		if (cache[i] == shared) {
			n1->slots[n1_fill++] = node->slots[i];
		} else {
			while (n0_free < ASSOC_ARRAY_FAN_OUT && n0->slots[n0_free])
				n0_free++;
			BUG_ON(n0_free >= ASSOC_ARRAY_FAN_OUT);
			n0->slots[n0_free] = node->slots[i];
		}
	}
	if (cache[ASSOC_ARRAY_FAN_OUT] == shared) {
		edit->object_slot = &n1->slots[n1_fill++];
	} else {
		while (n0_free < ASSOC_ARRAY_FAN_OUT && n0->slots[n0_free])
			n0_free++;
		BUG_ON(n0_free >= ASSOC_ARRAY_FAN_OUT);
		edit->object_slot = &n0->slots[n0_free];
	}
	BUG_ON(n1_fill < 2);
	n1->leaf_count = n1_fill;
	edit->count_node = assoc_array_node_to_ptr(n0);
	return true;
}

// The key leaves a shortcut part-way: split it at the first 4-bit step that
// differs and put a node there holding the new object and the rest of the
// shortcut.
bool insert_mid_shortcut(struct assoc_array_edit *edit, struct walk_result *result)
{
	struct assoc_array_shortcut *sc = result->shortcut;
	struct assoc_array_ptr *parent = sc->parent_ptr;
	struct assoc_array_node *target = assoc_array_ptr_to_node(sc->target_node);
	// The level a node in the shortcut's place would work at.
	int base = parent ? result->level + LEVEL_STEP : 0;
	int diff = (static_cast<int>(__ffs(result->dissimilarity)) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
		   (result->sc_level & ~CHUNK_MASK);

	BUG_ON(diff < base || diff >= sc->target_level);
	BUG_ON(parent && assoc_array_ptr_is_shortcut(parent));

	struct assoc_array_node *n0 = new_node();
	if (!n0)
		return false;
	edit->new_parts[0] = assoc_array_node_to_ptr(n0);
	edit->pointer_sets[0].ptr = pointer_to(edit->array, parent, sc->slot_in_parent);
	edit->dropped_part = assoc_array_shortcut_to_ptr(sc);

	if (diff > base) {
		// Keep the leading part of the shortcut in front of the new node.
		auto *s0 = static_cast<struct assoc_array_shortcut *>(kzalloc(shortcut_size(diff), GFP_KERNEL));
		if (!s0)
			return false;
		edit->new_parts[1] = assoc_array_shortcut_to_ptr(s0);
		s0->parent_ptr = parent;
		s0->slot_in_parent = sc->slot_in_parent;
		s0->target_level = diff;
		s0->target_node = assoc_array_node_to_ptr(n0);
		memcpy(s0->key_words, sc->key_words, shortcut_words(diff) * sizeof(unsigned long));
		trim_shortcut_key(s0);
		n0->parent_ptr = assoc_array_shortcut_to_ptr(s0);
		n0->slot_in_parent = 0;
		edit->pointer_sets[0].to = assoc_array_shortcut_to_ptr(s0);
	} else {
		n0->parent_ptr = parent;
		n0->slot_in_parent = sc->slot_in_parent;
		edit->pointer_sets[0].to = assoc_array_node_to_ptr(n0);
	}

	unsigned int rest_slot = slot_at(sc->key_words[diff / CHUNK_SIZE], diff);
	if (diff + LEVEL_STEP < sc->target_level) {
		// The rest of the shortcut follows the new node.
		size_t size = shortcut_size(sc->target_level);
		auto *s1 = static_cast<struct assoc_array_shortcut *>(kmalloc(size, GFP_KERNEL));
		if (!s1)
			return false;
		edit->new_parts[2] = assoc_array_shortcut_to_ptr(s1);
		memcpy(s1, sc, size);
		s1->parent_ptr = assoc_array_node_to_ptr(n0);
		s1->slot_in_parent = rest_slot;
		n0->slots[rest_slot] = assoc_array_shortcut_to_ptr(s1);
		edit->backpointer_fixups[0] = &target->parent_ptr;
		edit->backpointer_target = assoc_array_shortcut_to_ptr(s1);
	} else {
		// Nothing is left of the shortcut: the target hangs in the node.
		n0->slots[rest_slot] = sc->target_node;
		edit->slot_byte_set.p = &target->slot_in_parent;
		edit->slot_byte_set.to = rest_slot;
		edit->backpointer_fixups[0] = &target->parent_ptr;
		edit->backpointer_target = assoc_array_node_to_ptr(n0);
	}

	edit->object_slot = &n0->slots[rest_slot == 0 ? 1 : 0];
	n0->leaf_count = target->leaf_count;
	edit->count_node = assoc_array_node_to_ptr(n0);
	return true;
}

struct collapse_context {
	struct assoc_array_node *node;
	const void *skip;
	int count;
};

int collapse_one(const void *object, void *data)
{
	auto *ctx = static_cast<struct collapse_context *>(data);
	if (object == ctx->skip)
		return 0;
	BUG_ON(ctx->count >= ASSOC_ARRAY_FAN_OUT);
	ctx->node->slots[ctx->count++] = assoc_array_leaf_to_ptr(object);
	return 0;
}

// Places the element in the slot its parent pointer and slot name.
void link_in_parent(struct assoc_array_ptr **root, struct assoc_array_ptr *elem)
{
	struct assoc_array_ptr *parent;
	int slot;

	if (assoc_array_ptr_is_shortcut(elem)) {
		parent = assoc_array_ptr_to_shortcut(elem)->parent_ptr;
		slot = assoc_array_ptr_to_shortcut(elem)->slot_in_parent;
	} else {
		parent = assoc_array_ptr_to_node(elem)->parent_ptr;
		slot = assoc_array_ptr_to_node(elem)->slot_in_parent;
	}
	if (!parent)
		*root = elem;
	else if (assoc_array_ptr_is_shortcut(parent))
		assoc_array_ptr_to_shortcut(parent)->target_node = elem;
	else
		assoc_array_ptr_to_node(parent)->slots[slot] = elem;
}

unsigned long subtree_count(struct assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		ptr = assoc_array_ptr_to_shortcut(ptr)->target_node;
	return assoc_array_ptr_to_node(ptr)->leaf_count;
}

// Finishes a node of a rebuilt tree: counts it, folds small child nodes
// into it and drops shortcuts that no longer save anything.
void gc_finish_node(struct assoc_array_node *nn, struct assoc_array_ptr **new_root)
{
	unsigned long count = 0;

	for (auto *ptr : nn->slots) {
		if (!ptr)
			continue;
		count += assoc_array_ptr_is_leaf(ptr) ? 1 : subtree_count(ptr);
	}
	nn->leaf_count = count;

	while (count <= FAN_OUT) {
		bool kept = false, folded = false;
		int empty = 0;

		for (auto *ptr : nn->slots)
			empty += !ptr;
		for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			struct assoc_array_ptr *ptr = nn->slots[slot];
			if (!ptr || !assoc_array_ptr_is_node(ptr))
				continue;
			struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
			if (child->leaf_count > static_cast<unsigned long>(empty) + 1) {
				kept = true;
				continue;
			}
			BUG_ON(child->parent_ptr != assoc_array_node_to_ptr(nn));
			nn->slots[slot] = nullptr;
			empty++;
			int to = 0;
			for (auto *cptr : child->slots) {
				if (!cptr)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(cptr));
				while (to < ASSOC_ARRAY_FAN_OUT && nn->slots[to])
					to++;
				BUG_ON(to >= ASSOC_ARRAY_FAN_OUT);
				nn->slots[to] = cptr;
				empty--;
			}
			kfree(child);
			folded = true;
		}
		if (!kept || !folded)
			break;
	}

	struct assoc_array_ptr *only = nullptr;
	int occupied = 0;
	for (auto *ptr : nn->slots) {
		if (ptr) {
			occupied++;
			only = ptr;
		}
	}
	struct assoc_array_ptr *parent = nn->parent_ptr;
	if (occupied == 1 && assoc_array_ptr_is_shortcut(only)) {
		// A node that only leads on to a shortcut: the shortcut takes its
		// place, and that of a shortcut in front of it.
		struct assoc_array_shortcut *s2 = assoc_array_ptr_to_shortcut(only);
		int slot = nn->slot_in_parent;
		if (parent && assoc_array_ptr_is_shortcut(parent)) {
			struct assoc_array_shortcut *s1 = assoc_array_ptr_to_shortcut(parent);
			parent = s1->parent_ptr;
			slot = s1->slot_in_parent;
			kfree(s1);
		}
		s2->parent_ptr = parent;
		s2->slot_in_parent = slot;
		link_in_parent(new_root, only);
		kfree(nn);
	} else if (parent && assoc_array_ptr_is_shortcut(parent) && nn->leaf_count <= FAN_OUT) {
		// A shortcut in front of a node that holds only a few objects is
		// not worth keeping.
		struct assoc_array_shortcut *s1 = assoc_array_ptr_to_shortcut(parent);
		nn->parent_ptr = s1->parent_ptr;
		nn->slot_in_parent = s1->slot_in_parent;
		link_in_parent(new_root, assoc_array_node_to_ptr(nn));
		kfree(s1);
	}
}

} // namespace

const void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_key_ops *ops,
			     const void *index_key)
{
	struct walk_result result;

	if (walk(array, ops, index_key, &result) != walk_status::terminal_node)
		return nullptr;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(result.node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			return assoc_array_ptr_to_leaf(ptr);
	}
	return nullptr;
}

int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *data), void *data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);

	if (!root)
		return 0;
	return subtree_iterate(root, iterator, data);
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_key_ops *ops,
					    const void *index_key, void *object)
{
	struct walk_result result;
	bool ok = false;

	// Objects share the slot words with tagged pointers.
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->new_object = assoc_array_leaf_to_ptr(object);
	edit->count_delta = 1;

	switch (walk(array, ops, index_key, &result)) {
	case walk_status::tree_empty:
		ok = insert_in_empty_tree(edit);
		break;
	case walk_status::terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case walk_status::wrong_shortcut:
		ok = insert_mid_shortcut(edit, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit->new_object = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_key_ops *ops,
					    const void *index_key)
{
	struct walk_result result;
	struct assoc_array_node *node;
	int slot;

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->count_delta = -1;

	if (walk(array, ops, index_key, &result) != walk_status::terminal_node)
		goto not_found;
	node = result.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			break;
	}
	if (slot == ASSOC_ARRAY_FAN_OUT)
		goto not_found;

	BUG_ON(array->leaf_count == 0);
	edit->dropped_object = node->slots[slot];
	// Other objects of an excised subtree live on elsewhere.
	edit->ops_for_excised_subtree = nullptr;

	if (array->leaf_count == 1) {
		// The last object: the whole tree goes.
		edit->pointer_sets[0].ptr = &array->root;
		edit->pointer_sets[0].to = nullptr;
		edit->dropped_subtree = array->root;
		return edit;
	}

	edit->object_slot = &node->slots[slot];
	edit->new_object = nullptr;
	edit->count_node = assoc_array_node_to_ptr(node);

	if (node->leaf_count <= COLLAPSE_LIMIT) {
		struct assoc_array_node *top = node;
		bool climbed = false, has_meta = false;

		for (;;) {
			struct assoc_array_ptr *up = top->parent_ptr;
			if (up && assoc_array_ptr_is_shortcut(up))
				up = assoc_array_ptr_to_shortcut(up)->parent_ptr;
			if (!up || assoc_array_ptr_to_node(up)->leaf_count > COLLAPSE_LIMIT)
				break;
			top = assoc_array_ptr_to_node(up);
			climbed = true;
		}
		for (auto *ptr : node->slots)
			if (ptr && assoc_array_ptr_is_meta(ptr))
				has_meta = true;

		if (has_meta || climbed) {
			// Gather what is left of the subtree into one new node.
			struct assoc_array_node *nn = new_node();
			if (!nn) {
				assoc_array_cancel_edit(edit);
				return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
			}
			edit->new_parts[0] = assoc_array_node_to_ptr(nn);
			struct collapse_context ctx = {nn, assoc_array_ptr_to_leaf(edit->dropped_object), 0};
			subtree_iterate(assoc_array_node_to_ptr(top), collapse_one, &ctx);
			BUG_ON(static_cast<unsigned long>(ctx.count) != top->leaf_count - 1);

			nn->parent_ptr = top->parent_ptr;
			nn->slot_in_parent = top->slot_in_parent;
			nn->leaf_count = top->leaf_count;
			edit->pointer_sets[0].ptr = pointer_to(array, top->parent_ptr, top->slot_in_parent);
			edit->pointer_sets[0].to = assoc_array_node_to_ptr(nn);
			edit->dropped_subtree = assoc_array_node_to_ptr(top);
			edit->object_slot = nullptr;
			edit->count_node = assoc_array_node_to_ptr(nn);
		}
	}
	return edit;

not_found:
	kfree(edit);
	return nullptr;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_key_ops *ops)
{
	if (!array->root)
		return nullptr;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<struct assoc_array_edit>(-ENOMEM);
	edit->pointer_sets[0].ptr = &array->root;
	edit->pointer_sets[0].to = nullptr;
	edit->dropped_subtree = array->root;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array *array = edit->array;

	// Storing an object over itself must not free it.
	if (edit->dropped_object && edit->dropped_object == edit->new_object)
		edit->dropped_object = nullptr;
	if (edit->object_slot)
		rcu_assign_pointer(*edit->object_slot, edit->new_object);
	smp_wmb();
	if (edit->slot_byte_set.p)
		WRITE_ONCE(*edit->slot_byte_set.p, edit->slot_byte_set.to);
	smp_wmb();
	for (auto *fixup : edit->backpointer_fixups)
		if (fixup)
			WRITE_ONCE(*fixup, edit->backpointer_target);
	smp_wmb();
	for (auto &set : edit->pointer_sets)
		if (set.ptr)
			rcu_assign_pointer(*set.ptr, set.to);

	if (!array->root) {
		array->leaf_count = 0;
	} else if (edit->count_node) {
		struct assoc_array_ptr *ptr = edit->count_node;
		do {
			struct assoc_array_node *node = assoc_array_ptr_to_node(ptr);
			node->leaf_count += edit->count_delta;
			ptr = node->parent_ptr;
			if (ptr && assoc_array_ptr_is_shortcut(ptr))
				ptr = assoc_array_ptr_to_shortcut(ptr)->parent_ptr;
		} while (ptr);
		array->leaf_count += edit->count_delta;
	}
	call_rcu(&edit->rcu, cleanup_edit);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (auto *part : edit->new_parts)
		if (part)
			kfree(assoc_array_ptr_to_node(part));
	kfree(edit);
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_key_ops *ops)
{
	destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->leaf_count = 0;
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_key_ops *ops,
		   bool (*keep)(void *object, void *data), void *data)
{
	struct assoc_array_ptr *new_root = nullptr;
	struct assoc_array_ptr *new_parent = nullptr;
	struct assoc_array_ptr *cursor = array->root;
	struct assoc_array_node *node, *nn;
	int new_slot = 0;
	int slot;

	if (!cursor)
		return 0;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	// The old tree's objects lose the array's references with it; the
	// keep predicate takes new ones for the objects it keeps.
	edit->dropped_subtree = array->root;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
		size_t size = shortcut_size(sc->target_level);
		auto *copy = static_cast<struct assoc_array_shortcut *>(kmalloc(size, GFP_KERNEL));
		if (!copy)
			goto enomem;
		memcpy(copy, sc, size);
		copy->parent_ptr = new_parent;
		copy->slot_in_parent = new_slot;
		copy->target_node = nullptr;
		link_in_parent(&new_root, assoc_array_shortcut_to_ptr(copy));
		new_parent = assoc_array_shortcut_to_ptr(copy);
		new_slot = 0;
		cursor = sc->target_node;
	}
	node = assoc_array_ptr_to_node(cursor);
	nn = new_node();
	if (!nn)
		goto enomem;
	nn->parent_ptr = new_parent;
	nn->slot_in_parent = new_slot;
	link_in_parent(&new_root, assoc_array_node_to_ptr(nn));
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			new_parent = assoc_array_node_to_ptr(nn);
			new_slot = slot;
			cursor = ptr;
			goto descend;
		}
		if (keep(assoc_array_ptr_to_leaf(ptr), data))
			nn->slots[slot] = ptr;
	}

	{
		// The new node is complete; find the new parent node before
		// finishing can remove a shortcut in front of it.
		struct assoc_array_ptr *new_up = nn->parent_ptr;
		if (new_up && assoc_array_ptr_is_shortcut(new_up))
			new_up = assoc_array_ptr_to_shortcut(new_up)->parent_ptr;
		gc_finish_node(nn, &new_root);

		struct assoc_array_ptr *up = node->parent_ptr;
		slot = node->slot_in_parent;
		if (up && assoc_array_ptr_is_shortcut(up)) {
			slot = assoc_array_ptr_to_shortcut(up)->slot_in_parent;
			up = assoc_array_ptr_to_shortcut(up)->parent_ptr;
		}
		if (!up)
			goto done;
		BUG_ON(!new_up);
		node = assoc_array_ptr_to_node(up);
		nn = assoc_array_ptr_to_node(new_up);
		slot++;
	}
	goto continue_node;

done: {
	unsigned long count = subtree_count(new_root);
	edit->pointer_sets[0].ptr = &array->root;
	edit->pointer_sets[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->leaf_count = count;
	return 0;
}

enomem:
	destroy_subtree(new_root, ops);
	kfree(edit);
	return -ENOMEM;
}
