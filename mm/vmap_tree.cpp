// Address-ordered trees of vmap areas: the free tree augmented with the
// largest free size of each subtree, its lowest-fit search, clipping and
// merging, and the plain busy and lazy trees.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/rbtree_augmented.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/vmap_tree.h>

struct kmem_cache *vmap_area_cachep;

namespace {
inline struct vmap_area *to_va(const struct rb_node *n) { return rb_entry(n, struct vmap_area, rb_node); }

inline unsigned long get_subtree_max_size(const struct rb_node *n) { return n ? to_va(n)->subtree_max_size : 0; }

inline unsigned long compute_subtree_max_size(const struct vmap_area *va)
{
	unsigned long max = va_size(va);
	const unsigned long l = get_subtree_max_size(va->rb_node.left);
	const unsigned long r = get_subtree_max_size(va->rb_node.right);
	if (l > max)
		max = l;
	if (r > max)
		max = r;
	return max;
}

void va_augment_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct vmap_area *va = to_va(rb);
		const unsigned long max = compute_subtree_max_size(va);
		if (va->subtree_max_size == max)
			break;
		va->subtree_max_size = max;
		rb = rb_parent(rb);
	}
}

void va_augment_copy(struct rb_node *old_node, struct rb_node *new_node)
{
	to_va(new_node)->subtree_max_size = to_va(old_node)->subtree_max_size;
}

void va_augment_rotate(struct rb_node *old_node, struct rb_node *new_node)
{
	to_va(new_node)->subtree_max_size = to_va(old_node)->subtree_max_size;
	to_va(old_node)->subtree_max_size = compute_subtree_max_size(to_va(old_node));
}

constexpr struct rb_augment_callbacks free_vmap_area_rb_augment_cb = {
	.propagate = va_augment_propagate,
	.copy = va_augment_copy,
	.rotate = va_augment_rotate,
};

// The link where va belongs, with its parent; null when va overlaps a
// range of the tree.
struct rb_node **find_va_links(struct vmap_area *va, struct vmap_tree *t, struct rb_node **parent)
{
	struct rb_node **link = &t->root.rb_node;
	*parent = nullptr;
	while (*link) {
		struct vmap_area *tmp = to_va(*link);
		*parent = *link;
		if (va->va_end <= tmp->va_start) {
			link = &(*link)->left;
		} else if (va->va_start >= tmp->va_end) {
			link = &(*link)->right;
		} else {
			pr_err("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
			       tmp->va_start, tmp->va_end);
			return nullptr;
		}
	}
	return link;
}

// The list entry va must precede once linked at link below parent.
struct list_head *get_va_next_sibling(struct vmap_tree *t, struct rb_node *parent, struct rb_node **link)
{
	if (!parent)
		return &t->head;
	struct list_head *list = &to_va(parent)->list;
	return &parent->right == link ? list->next : list;
}

void link_va(struct vmap_area *va, struct vmap_tree *t, struct rb_node *parent, struct rb_node **link,
	     bool augment)
{
	struct list_head *next = get_va_next_sibling(t, parent, link);
	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		va->subtree_max_size = va_size(va);
		va_augment_propagate(parent, nullptr);
		rb_insert_augmented(&va->rb_node, &t->root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, &t->root);
	}
	list_add_tail(&va->list, next);
}

void unlink_va(struct vmap_area *va, struct vmap_tree *t, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, &t->root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, &t->root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

struct vmap_area *merge_or_add(struct vmap_area *va, struct vmap_tree *t, bool augment)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, t, &parent);
	if (!link) {
		kmem_cache_free(vmap_area_cachep, va);
		return nullptr;
	}
	struct list_head *next = get_va_next_sibling(t, parent, link);
	bool merged = false;
	// The next free range starts where va ends: it grows downwards.
	if (next != &t->head) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	// The previous one ends where va starts: it grows upwards and takes
	// over a node that was merged already.
	if (next->prev != &t->head) {
		struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			if (merged)
				unlink_va(va, t, augment);
			sibling->va_end = va->va_end;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (!merged)
		link_va(va, t, parent, link, augment);
	return va;
}

// Whether va holds size bytes aligned to align at or above vstart.
bool is_within_this_va(const struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart)
{
	const unsigned long from = va->va_start > vstart ? va->va_start : vstart;
	const unsigned long nva_start = (from + align - 1) & ~(align - 1);
	if (nva_start < from || nva_start + size < nva_start)
		return false;
	return nva_start + size <= va->va_end;
}
} // namespace

bool insert_vmap_area(struct vmap_area *va, struct vmap_tree *t)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, t, &parent);
	if (!link)
		return false;
	link_va(va, t, parent, link, false);
	return true;
}

void unlink_vmap_area(struct vmap_area *va, struct vmap_tree *t) { unlink_va(va, t, false); }

bool insert_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, t, &parent);
	if (!link)
		return false;
	link_va(va, t, parent, link, true);
	return true;
}

void unlink_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t) { unlink_va(va, t, true); }

void augment_tree_propagate_from(struct vmap_area *va) { va_augment_propagate(&va->rb_node, nullptr); }

struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct vmap_tree *t)
{
	va = merge_or_add(va, t, true);
	if (va)
		augment_tree_propagate_from(va);
	return va;
}

struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct vmap_tree *t)
{
	return merge_or_add(va, t, false);
}

struct vmap_area *vmap_tree_find(struct vmap_tree *t, unsigned long addr)
{
	struct rb_node *n = t->root.rb_node;
	while (n) {
		struct vmap_area *va = to_va(n);
		if (addr < va->va_start)
			n = n->left;
		else if (addr >= va->va_end)
			n = n->right;
		else
			return va;
	}
	return nullptr;
}

struct vmap_area *vmap_tree_find_exceed(struct vmap_tree *t, unsigned long addr)
{
	struct vmap_area *found = nullptr;
	struct rb_node *n = t->root.rb_node;
	while (n) {
		struct vmap_area *va = to_va(n);
		if (va->va_end > addr) {
			found = va;
			if (va->va_start <= addr)
				break;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return found;
}

struct vmap_area *find_va_enclose_addr(struct vmap_tree *t, unsigned long addr)
{
	struct vmap_area *found = nullptr;
	struct rb_node *n = t->root.rb_node;
	while (n) {
		struct vmap_area *va = to_va(n);
		if (va->va_start <= addr) {
			found = va;
			if (va->va_end >= addr)
				break;
			n = n->right;
		} else {
			n = n->left;
		}
	}
	return found;
}

struct vmap_area *find_vmap_lowest_match(struct vmap_tree *t, unsigned long size, unsigned long align,
					 unsigned long vstart, bool adjust_search_size)
{
	const unsigned long length = adjust_search_size ? size + align - 1 : size;
	if (length < size)
		return nullptr;
	struct rb_node *node = t->root.rb_node;
	while (node) {
		struct vmap_area *va = to_va(node);
		if (get_subtree_max_size(node->left) >= length && vstart < va->va_start) {
			node = node->left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		// Nothing on the left (or below vstart there) and not here:
		// everything on the right starts higher.
		if (get_subtree_max_size(node->right) >= length) {
			node = node->right;
			continue;
		}
		// Climb back to the first parent that fits itself or whose
		// right subtree is large enough and not yet searched; raising
		// vstart past the parent keeps the search from entering that
		// subtree twice.
		while ((node = rb_parent(node))) {
			va = to_va(node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->right) >= length && vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->right;
				break;
			}
		}
	}
	return nullptr;
}

int va_clip(struct vmap_tree *t, struct vmap_area *va, unsigned long nva_start, unsigned long size,
	    struct vmap_area **spare)
{
	const unsigned long nva_end = nva_start + size;
	if (nva_start < va->va_start || nva_end > va->va_end || nva_end < nva_start)
		return -EINVAL;
	if (va->va_start == nva_start && va->va_end == nva_end) {
		// Exactly the whole range: the node goes.
		unlink_va(va, t, true);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	}
	if (va->va_start == nva_start) {
		va->va_start = nva_end;
	} else if (va->va_end == nva_end) {
		va->va_end = nva_start;
	} else {
		// In the middle: va keeps the right part, a new node the left.
		struct vmap_area *lva = *spare;
		*spare = nullptr;
		if (!lva)
			lva = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
		if (!lva)
			return -ENOMEM;
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_end;
		augment_tree_propagate_from(va);
		if (!insert_vmap_area_augment(lva, t)) {
			kmem_cache_free(vmap_area_cachep, lva);
			return -EINVAL;
		}
		return 0;
	}
	augment_tree_propagate_from(va);
	return 0;
}

unsigned long va_alloc(struct vmap_tree *t, unsigned long size, unsigned long align, unsigned long vstart,
		       unsigned long vend, struct vmap_area **spare)
{
	// Alignment beyond a page may need the extra align - 1 bytes, unless
	// the whole window is exactly the size asked for.
	const bool adjust = align > 4096 && vend - vstart != size;
	struct vmap_area *va = find_vmap_lowest_match(t, size, align, vstart, adjust);
	if (!va)
		return VA_ALLOC_FAILED;
	const unsigned long from = va->va_start > vstart ? va->va_start : vstart;
	const unsigned long nva_start = (from + align - 1) & ~(align - 1);
	if (nva_start + size < nva_start || nva_start + size > vend)
		return VA_ALLOC_FAILED;
	if (va_clip(t, va, nva_start, size, spare))
		return VA_ALLOC_FAILED;
	return nva_start;
}

namespace {
struct vmap_pool *size_to_va_pool(struct vmap_pools *p, unsigned long size)
{
	if (!size)
		return nullptr;
	const unsigned long idx = (size - 1) / 4096;
	return idx < MAX_VA_SIZE_PAGES ? &p->pool[idx] : nullptr;
}
} // namespace

void vmap_pools_init(struct vmap_pools *p)
{
	for (auto &vp : p->pool) {
		INIT_LIST_HEAD(&vp.head);
		vp.len = 0;
	}
	spin_lock_init(&p->lock);
}

bool vmap_pool_add(struct vmap_pools *p, struct vmap_area *va)
{
	struct vmap_pool *vp = size_to_va_pool(p, va_size(va));
	if (!vp || va_size(va) & 4095)
		return false;
	spin_lock(&p->lock);
	list_add(&va->list, &vp->head);
	WRITE_ONCE(vp->len, vp->len + 1);
	spin_unlock(&p->lock);
	return true;
}

struct vmap_area *vmap_pool_take(struct vmap_pools *p, unsigned long size, unsigned long align,
				 unsigned long vstart, unsigned long vend)
{
	struct vmap_pool *vp = size_to_va_pool(p, size);
	if (!vp || list_empty(&vp->head))
		return nullptr;
	struct vmap_area *va = nullptr;
	spin_lock(&p->lock);
	if (!list_empty(&vp->head)) {
		struct vmap_area *first = list_first_entry(&vp->head, struct vmap_area, list);
		if (!(first->va_start & (align - 1)) && first->va_start >= vstart && first->va_end <= vend &&
		    va_size(first) == size) {
			list_del_init(&first->list);
			WRITE_ONCE(vp->len, vp->len - 1);
			va = first;
		}
	}
	spin_unlock(&p->lock);
	return va;
}

void vmap_pools_decay(struct vmap_pools *p, bool full_decay, struct list_head *batch)
{
	for (auto &vp : p->pool) {
		if (list_empty(&vp.head))
			continue;
		// Detach the pool, take its share from the head without the
		// lock, and put the rest back after whatever came meanwhile.
		LIST_HEAD(tmp_list);
		spin_lock(&p->lock);
		unsigned long pool_len = vp.len;
		tmp_list.next = vp.head.next;
		tmp_list.prev = vp.head.prev;
		tmp_list.next->prev = &tmp_list;
		tmp_list.prev->next = &tmp_list;
		INIT_LIST_HEAD(&vp.head);
		WRITE_ONCE(vp.len, 0);
		spin_unlock(&p->lock);
		unsigned long n_decay = pool_len;
		if (!full_decay && n_decay >= 4)
			n_decay >>= 2;
		pool_len -= n_decay;
		while (n_decay-- && !list_empty(&tmp_list)) {
			struct vmap_area *va = list_first_entry(&tmp_list, struct vmap_area, list);
			list_del_init(&va->list);
			list_add_tail(&va->list, batch);
		}
		if (list_empty(&tmp_list))
			continue;
		spin_lock(&p->lock);
		while (!list_empty(&tmp_list)) {
			struct vmap_area *va = list_first_entry(&tmp_list, struct vmap_area, list);
			list_del_init(&va->list);
			list_add_tail(&va->list, &vp.head);
		}
		WRITE_ONCE(vp.len, vp.len + pool_len);
		spin_unlock(&p->lock);
	}
}

unsigned long vmap_pools_count(struct vmap_pools *p)
{
	unsigned long count = 0;
	for (auto &vp : p->pool)
		count += READ_ONCE(vp.len);
	return count;
}
