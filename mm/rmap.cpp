// Anonymous reverse-map records: every mapping with anonymous pages links
// to the anon_vma its pages are filed under, and, after a fork, to the
// parent's records whose pages it still shares.
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/slab.h>

namespace {
struct anon_vma *anon_vma_alloc()
{
	auto *av = static_cast<struct anon_vma *>(kzalloc(sizeof(struct anon_vma), GFP_KERNEL));
	if (!av)
		return nullptr;
	av->root = av;
	atomic_set(&av->refcount, 1);
	return av;
}

void put_anon_vma(struct anon_vma *av)
{
	if (!atomic_dec_and_test(&av->refcount))
		return;
	struct anon_vma *root = av->root;
	kfree(av);
	if (root != av)
		put_anon_vma(root);
}

bool link_anon(struct vm_area_struct *vma, struct anon_vma *av)
{
	auto *avc = static_cast<struct anon_vma_chain *>(kzalloc(sizeof(struct anon_vma_chain), GFP_KERNEL));
	if (!avc)
		return false;
	avc->vma = vma;
	avc->anon_vma = av;
	atomic_inc(&av->refcount);
	av->num_children++;
	list_add_tail(&avc->same_vma, &vma->anon_chain_head);
	return true;
}
} // namespace

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->owner_mm;
	struct anon_vma *av = anon_vma_alloc();
	if (!av)
		return -ENOMEM;
	if (!link_anon(vma, av)) {
		put_anon_vma(av);
		return -ENOMEM;
	}
	spin_lock(&mm->table_lock);
	vma->anon_vma = av;
	spin_unlock(&mm->table_lock);
	// The chain link holds the record now.
	put_anon_vma(av);
	return 0;
}

bool anon_chain_is_single(const struct vm_area_struct *vma)
{
	return !list_empty(&vma->anon_chain_head) && vma->anon_chain_head.next->next == &vma->anon_chain_head;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *pavc;
	list_for_each_entry(pavc, &src->anon_chain_head, same_vma) {
		if (!link_anon(dst, pavc->anon_vma)) {
			unlink_anon_vmas(dst);
			return -ENOMEM;
		}
	}
	return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	vma->anon_vma = nullptr;
	if (!pvma->anon_vma)
		return 0;
	if (anon_vma_clone(vma, pvma))
		return -ENOMEM;
	struct anon_vma *av = anon_vma_alloc();
	if (!av)
		goto fail;
	av->root = pvma->anon_vma->root;
	atomic_inc(&av->root->refcount);
	if (!link_anon(vma, av)) {
		put_anon_vma(av);
		goto fail;
	}
	vma->anon_vma = av;
	put_anon_vma(av);
	return 0;
fail:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *n;
	list_for_each_entry_safe(avc, n, &vma->anon_chain_head, same_vma) {
		list_del(&avc->same_vma);
		avc->anon_vma->num_children--;
		put_anon_vma(avc->anon_vma);
		kfree(avc);
	}
	vma->anon_vma = nullptr;
}
