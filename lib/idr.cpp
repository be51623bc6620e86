// The IDR (IDs mapped to pointers, on a radix tree whose tag 0 marks free
// slots) and the IDA (IDs alone, in an allocating XArray of 1024-ID chunks).
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// ---- IDR ----

void idr_preload(gfp_t gfp)
{
	// A short pool only means the allocation inside the lock may fail.
	__radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_iter iter;
	void __rcu **slot;
	unsigned int base = idr->base;
	unsigned int id = *nextid;

	if (WARN_ON_ONCE(!(idr->idr_root.flags & ROOT_IS_IDR)))
		idr->idr_root.flags |= IDR_RT_MARKER;
	// A pointer that looks like a node would be walked as one.
	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return -EINVAL;
	if (max < base)
		return -ENOSPC;

	id = (id < base) ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	slot = idr_get_free(&idr->idr_root, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return static_cast<int>(PTR_ERR(slot));

	*nextid = iter.index + base;
	// The slot is counted as used from now on, whatever the pointer.
	radix_tree_iter_replace(&idr->idr_root, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_root, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = static_cast<u32>(start);
	int ret;

	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return static_cast<int>(id);
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->next_id;
	int err, max = end > 0 ? end - 1 : INT_MAX;

	if (static_cast<int>(id) < start)
		id = static_cast<u32>(start);

	err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && id > static_cast<u32>(start)) {
		id = static_cast<u32>(start);
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->next_id = id + 1;
	return static_cast<int>(id);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_root, id - idr->base);
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_root, id - idr->base, nullptr);
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct radix_tree_node *node = nullptr;
	void __rcu **slot = nullptr;
	void *entry;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(ptr)))
		return ERR_PTR(-EINVAL);

	id -= idr->base;
	entry = __radix_tree_lookup(&idr->idr_root, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_root, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_root, node, slot, ptr);
	return entry;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_iter iter;
	void __rcu **slot;
	unsigned int base = idr->base;

	radix_tree_for_each_slot(slot, &idr->idr_root, &iter, 0) {
		unsigned long id = iter.index + base;
		int ret;

		if (WARN_ON_ONCE(id > INT_MAX))
			break;
		ret = fn(static_cast<int>(id), rcu_dereference_raw(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_iter iter;
	void __rcu **slot;
	void *entry = nullptr;
	unsigned long base = idr->base;
	unsigned long id = *nextid;

	id = (id < base) ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_root, &iter, id) {
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		// A node published in the head, or a node on its way out: look again.
		if (slot != &idr->idr_root.head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = static_cast<unsigned int>(*nextid);
	void *entry = idr_get_next_ul(idr, &id);

	if (!entry)
		return nullptr;
	if (WARN_ON_ONCE(id > INT_MAX))
		return nullptr;
	*nextid = static_cast<int>(id);
	return entry;
}

static void idr_node_free(struct radix_tree_node *node)
{
	WARN_ON_ONCE(!list_empty(&node->private_list));
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

void idr_destroy(struct idr *idr)
{
	void *head = rcu_dereference_raw(idr->idr_root.head);

	if (radix_tree_is_internal_node(head)) {
		struct radix_tree_node *top = xa_to_node(head);
		struct radix_tree_node *node = top;
		unsigned int offset = 0;

		// Depth first, without recursion: children before their parent.
		for (;;) {
			void *entry = rcu_dereference_raw(node->slots[offset]);

			if (node->shift && xa_is_node(entry)) {
				node = xa_to_node(entry);
				offset = 0;
				continue;
			}
			offset++;
			while (offset == RADIX_TREE_MAP_SIZE) {
				struct radix_tree_node *done = node;

				offset = node->offset + 1;
				node = node->parent;
				idr_node_free(done);
				if (done == top)
					goto out;
			}
		}
	}
out:
	idr->idr_root.head = nullptr;
	idr->idr_root.flags |= 1u << (ROOT_TAG_SHIFT + IDR_FREE);
}

// ---- IDA ----

// The lowest clear bit at or after start of a bitmap of size bits, or size.
static unsigned int find_next_zero(const unsigned long *map, unsigned int size, unsigned int start)
{
	while (start < size) {
		unsigned long word = ~map[start / BITS_PER_LONG] >> (start % BITS_PER_LONG);
		if (word) {
			start += __builtin_ctzl(word);
			return start < size ? start : size;
		}
		start = (start / BITS_PER_LONG + 1) * BITS_PER_LONG;
	}
	return size;
}

static bool bitmap_is_full(const struct ida_bitmap *bitmap)
{
	for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++) {
		if (bitmap->bitmap[i] != ~0UL)
			return false;
	}
	return true;
}

static bool bitmap_is_empty(const struct ida_bitmap *bitmap)
{
	for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++) {
		if (bitmap->bitmap[i])
			return false;
	}
	return true;
}

// Takes the bitmap in hand, or allocates one without sleeping.
static struct ida_bitmap *ida_take_bitmap(struct ida_bitmap **spare)
{
	struct ida_bitmap *bitmap = *spare;

	*spare = nullptr;
	if (!bitmap)
		bitmap = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
	return bitmap;
}

// After a store of a bitmap that did not happen: the bitmap, cleared, is
// kept in hand for the next attempt.
static void ida_keep_bitmap(struct xa_cursor *xas, struct ida_bitmap *bitmap, struct ida_bitmap **spare)
{
	if (!xas_error(xas))
		return;
	memset(bitmap, 0, sizeof(*bitmap));
	*spare = bitmap;
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *spare = nullptr;
	void *entry;

	if (static_cast<int>(min) < 0)
		return -ENOSPC;
	if (static_cast<int>(max) < 0)
		max = INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = find_next_zero(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		// The value entry is full from bit on: it becomes a bitmap.
		bitmap = ida_take_bitmap(&spare);
		if (!bitmap)
			goto alloc;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			ida_keep_bitmap(&xas, bitmap, &spare);
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = static_cast<struct ida_bitmap *>(entry);
		bit = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;

		bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
		if (bitmap_is_full(bitmap))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else {
		if (bit < BITS_PER_XA_VALUE) {
			xas_store(&xas, xa_mk_value(1UL << bit));
		} else {
			bitmap = ida_take_bitmap(&spare);
			if (!bitmap)
				goto alloc;
			bitmap->bitmap[bit / BITS_PER_LONG] |= 1UL << (bit % BITS_PER_LONG);
			xas_store(&xas, bitmap);
			ida_keep_bitmap(&xas, bitmap, &spare);
		}
	}

out:
	xas_unlock_irqrestore(&xas, flags);
	if (xas_nomem(&xas, gfp)) {
		xas.index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	kfree(spare);
	if (xas_error(&xas))
		return xas_error(&xas);
	return static_cast<int>(xas.index * IDA_BITMAP_BITS + bit);

alloc:
	xas_unlock_irqrestore(&xas, flags);
	spare = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*spare), gfp));
	if (!spare)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;

nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(spare);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	unsigned long flags;
	void *entry;

	if (static_cast<int>(id) < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	entry = xas_load(&xas);

	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);

		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		xas_store(&xas, v ? xa_mk_value(v) : nullptr);
	} else {
		auto *bitmap = static_cast<struct ida_bitmap *>(entry);
		unsigned long mask = 1UL << (bit % BITS_PER_LONG);

		if (!bitmap || !(bitmap->bitmap[bit / BITS_PER_LONG] & mask))
			goto err;
		bitmap->bitmap[bit / BITS_PER_LONG] &= ~mask;
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_is_empty(bitmap)) {
			kfree(bitmap);
			xas_store(&xas, nullptr);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}
