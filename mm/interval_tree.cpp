// The two interval trees of the reverse map: a file's mappings (i_mmap) and
// an anon_vma's chain links, both keyed by the mapping's page range
// [page_offset, page_offset + pages - 1], read from the mapping each time.
#include <kavro/interval_tree_generic.h>
#include <kavro/mm.h>

namespace {
unsigned long vma_first(const struct vm_area_struct *vma) { return vma->page_offset; }
unsigned long vma_last(const struct vm_area_struct *vma) { return vma->page_offset + vma_pages(vma) - 1; }

struct file_tree_traits {
	static struct rb_node *node(struct vm_area_struct *v) { return &v->file_tree_node; }
	static struct vm_area_struct *of(struct rb_node *rb)
	{
		return rb_entry(rb, struct vm_area_struct, file_tree_node);
	}
	static unsigned long &summary(struct vm_area_struct *v) { return v->file_tree_last; }
	static unsigned long first(const struct vm_area_struct *v) { return vma_first(v); }
	static unsigned long last(const struct vm_area_struct *v) { return vma_last(v); }
};
using file_tree = interval_tree_of<struct vm_area_struct, file_tree_traits>;

struct anon_tree_traits {
	static struct rb_node *node(struct anon_vma_chain *c) { return &c->tree_node; }
	static struct anon_vma_chain *of(struct rb_node *rb) { return rb_entry(rb, struct anon_vma_chain, tree_node); }
	static unsigned long &summary(struct anon_vma_chain *c) { return c->tree_last; }
	static unsigned long first(const struct anon_vma_chain *c) { return vma_first(c->vma); }
	static unsigned long last(const struct anon_vma_chain *c) { return vma_last(c->vma); }
};
using anon_tree = interval_tree_of<struct anon_vma_chain, anon_tree_traits>;
} // namespace

void vma_interval_tree_insert(struct vm_area_struct *vma, struct rb_tree_cached *root) { file_tree::insert(vma, root); }

void vma_interval_tree_insert_after(struct vm_area_struct *vma, struct vm_area_struct *prev,
				    struct rb_tree_cached *root)
{
	file_tree::insert_after(vma, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *vma, struct rb_tree_cached *root) { file_tree::remove(vma, root); }

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_tree_cached *root, unsigned long first,
						    unsigned long last)
{
	return file_tree::iter_first(root, first, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *vma, unsigned long first,
						   unsigned long last)
{
	return file_tree::iter_next(vma, first, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *avc, struct rb_tree_cached *root)
{
	anon_tree::insert(avc, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *avc, struct rb_tree_cached *root)
{
	anon_tree::remove(avc, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_tree_cached *root, unsigned long first,
							 unsigned long last)
{
	return anon_tree::iter_first(root, first, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *avc, unsigned long first,
							unsigned long last)
{
	return anon_tree::iter_next(avc, first, last);
}

void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_chain_head, vma_list_node)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->chain_tree);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_chain_head, vma_list_node)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->chain_tree);
}
