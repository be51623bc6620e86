// Anonymous reverse-map records. Every mapping with anonymous pages has an
// anon_vma its new pages are filed under, and links (anon_vma_chain) to
// that record and to every ancestor record it inherited at fork: a page
// filed under a record may be mapped by any mapping linked to it. A
// family's records share the root's rwsem.
#include <kavro/bug.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/mm_util.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>

namespace {
struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *data)
{
	auto *av = static_cast<struct anon_vma *>(data);
	init_rwsem(&av->rwsem);
	atomic_set(&av->refcount, 0);
	av->chain_tree = RB_ROOT_CACHED;
}

struct anon_vma *anon_vma_alloc()
{
	auto *av = static_cast<struct anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
	if (!av)
		return nullptr;
	atomic_set(&av->refcount, 1);
	av->active_vma_count = 0;
	av->child_count = 0;
	av->root = av;
	av->parent = av;
	return av;
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return static_cast<struct anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *av)
{
	avc->vma = vma;
	avc->anon_vma = av;
	list_add(&avc->vma_list_node, &vma->anon_chain_head);
	anon_vma_interval_tree_insert(avc, &av->chain_tree);
}

// While walking a mapping's links, the family lock held is switched when a
// link of another family comes (which should not happen).
struct anon_vma *lock_anon_vma_root(struct anon_vma *held, struct anon_vma *root)
{
	if (root != held) {
		if (WARN_ON_ONCE(held))
			up_write(&held->rwsem);
		held = root;
		down_write(&held->rwsem);
	}
	return held;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

// A neighbour's record may be shared when the two mappings could merge
// later: they touch, map the same object contiguously, differ at most in
// access flags, and the neighbour's chain holds its own record only.
struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a, struct vm_area_struct *b)
{
	constexpr unsigned long access = VM_READ | VM_WRITE | VM_EXEC;
	if (a->end_addr == b->start_addr && a->file == b->file && !((a->vm_flags ^ b->vm_flags) & ~access) &&
	    b->page_offset == a->page_offset + vma_pages(a)) {
		struct anon_vma *av = READ_ONCE(old->anon_vma);
		if (av && anon_chain_is_single(old))
			return av;
	}
	return nullptr;
}
} // namespace

void __init anon_vma_init()
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
	anon_vma_chain_cachep =
		kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->owner_mm;
	struct vm_area_struct *prev = nullptr;
	struct vm_area_struct *next = vma->end_addr < TASK_SIZE ? find_vma(mm, vma->end_addr) : nullptr;
	struct anon_vma *av = next ? reusable_anon_vma(next, vma, next) : nullptr;
	if (av)
		return av;
	find_vma_prev(mm, vma->start_addr, &prev);
	return prev ? reusable_anon_vma(prev, prev, vma) : nullptr;
}

bool anon_chain_is_single(const struct vm_area_struct *vma)
{
	return !list_empty(&vma->anon_chain_head) && vma->anon_chain_head.next->next == &vma->anon_chain_head;
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->owner_mm;
	WARN_ON_ONCE(!mmap_lock_is_held(mm));
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *av = find_mergeable_anon_vma(vma), *allocated = nullptr;
	if (!av) {
		av = anon_vma_alloc();
		if (!av) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		av->child_count = 1; // a root's link to itself
		allocated = av;
	}
	anon_vma_lock_write(av);
	spin_lock(&mm->table_lock);
	if (!vma->anon_vma) {
		vma->anon_vma = av;
		anon_vma_chain_link(vma, avc, av);
		av->active_vma_count++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->table_lock);
	anon_vma_unlock_write(av);
	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;
	// Oldest first, so that the oldest reusable record wins below.
	list_for_each_entry_reverse(pavc, &src->anon_chain_head, vma_list_node) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *av = pavc->anon_vma;
		root = lock_anon_vma_root(root, av->root);
		anon_vma_chain_link(dst, avc, av);
		// A record no mapping files pages under any more, with at most
		// one child, can take the new mapping's pages: this keeps
		// families from growing without bound across repeated forks.
		if (!dst->anon_vma && src->anon_vma && av->child_count < 2 && av->active_vma_count == 0)
			dst->anon_vma = av;
	}
	if (dst->anon_vma)
		dst->anon_vma->active_vma_count++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	if (anon_vma_clone(vma, pvma))
		return -ENOMEM;
	if (vma->anon_vma)
		return 0;
	struct anon_vma *av = anon_vma_alloc();
	struct anon_vma_chain *avc = av ? anon_vma_chain_alloc(GFP_KERNEL) : nullptr;
	if (!avc) {
		if (av)
			put_anon_vma(av);
		unlink_anon_vmas(vma);
		return -ENOMEM;
	}
	av->active_vma_count = 1;
	av->root = pvma->anon_vma->root;
	av->parent = pvma->anon_vma;
	atomic_inc(&av->root->refcount);
	vma->anon_vma = av;
	anon_vma_lock_write(av);
	anon_vma_chain_link(vma, avc, av);
	av->parent->child_count++;
	anon_vma_unlock_write(av);
	return 0;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *avc, *next;
	// Newest first: links whose records empty stay on the list for the
	// second pass, which frees the records outside the lock.
	list_for_each_entry_safe(avc, next, &vma->anon_chain_head, vma_list_node) {
		struct anon_vma *av = avc->anon_vma;
		root = lock_anon_vma_root(root, av->root);
		anon_vma_interval_tree_remove(avc, &av->chain_tree);
		if (RB_EMPTY_ROOT(&av->chain_tree.rb_root)) {
			av->parent->child_count--;
			continue;
		}
		list_del(&avc->vma_list_node);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma) {
		vma->anon_vma->active_vma_count--;
		vma->anon_vma = nullptr;
	}
	unlock_anon_vma_root(root);
	list_for_each_entry_safe(avc, next, &vma->anon_chain_head, vma_list_node) {
		struct anon_vma *av = avc->anon_vma;
		WARN_ON_ONCE(av->child_count);
		WARN_ON_ONCE(av->active_vma_count);
		put_anon_vma(av);
		list_del(&avc->vma_list_node);
		anon_vma_chain_free(avc);
	}
}

namespace {
void anon_vma_free(struct anon_vma *av)
{
	WARN_ON_ONCE(atomic_read(&av->refcount));
	// A reader that locked the family under RCU (folio_lock_anon_vma_read)
	// may still hold the root's lock: let it finish first.
	if (rwsem_is_locked(&av->root->rwsem)) {
		anon_vma_lock_write(av);
		anon_vma_unlock_write(av);
	}
	kmem_cache_free(anon_vma_cachep, av);
}
} // namespace

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}
