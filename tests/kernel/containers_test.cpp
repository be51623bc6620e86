// The library's node-based containers in the booted kernel, over the
// kernel's own allocator and locks.
#include <kavro/idr.h>
#include <kavro/ktest.h>
#include <kavro/maple_tree.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/xarray.h>

KTEST(containers, xarray_stores_and_erases)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 300; i += 3)
		KEXPECT_EQ(xa_store(&xa, i * 97, xa_mk_value(i), GFP_KERNEL), nullptr);
	for (unsigned long i = 0; i < 300; i += 3)
		KEXPECT_EQ(xa_load(&xa, i * 97), xa_mk_value(i));
	KEXPECT_EQ(xa_load(&xa, 97), nullptr);
	KEXPECT_EQ(xa_erase(&xa, 3 * 97), xa_mk_value(3));
	KEXPECT_EQ(xa_load(&xa, 3 * 97), nullptr);
	xa_destroy(&xa);
	KEXPECT_TRUE(xa_empty(&xa));
	synchronize_rcu();
}

KTEST(containers, maple_tree_ranges)
{
	DEFINE_MTREE(mt);
	static int a, b;
	KEXPECT_EQ(mtree_store_range(&mt, 0x1000, 0x1fff, &a, GFP_KERNEL), 0);
	KEXPECT_EQ(mtree_store_range(&mt, 0x3000, 0x3fff, &b, GFP_KERNEL), 0);
	for (unsigned long i = 0; i < 200; i++)
		KEXPECT_EQ(mtree_store_range(&mt, 0x10000 + i * 0x100, 0x10000 + i * 0x100 + 0x7f, &b, GFP_KERNEL), 0);
	KEXPECT_EQ(mtree_load(&mt, 0x1800), static_cast<void *>(&a));
	KEXPECT_EQ(mtree_load(&mt, 0x2000), nullptr);
	KEXPECT_EQ(mtree_load(&mt, 0x3fff), static_cast<void *>(&b));
	KEXPECT_EQ(mtree_load(&mt, 0x10000 + 50 * 0x100 + 0x80), nullptr);
	mtree_destroy(&mt);
	KEXPECT_EQ(mtree_load(&mt, 0x1800), nullptr);
	synchronize_rcu();
}

KTEST(containers, idr_hands_out_ids)
{
	DEFINE_IDR(idr);
	static int obj;
	int first = idr_alloc(&idr, &obj, 0, 0, GFP_KERNEL);
	int second = idr_alloc(&idr, &obj, 0, 0, GFP_KERNEL);
	KEXPECT_EQ(first, 0);
	KEXPECT_EQ(second, 1);
	KEXPECT_EQ(idr_find(&idr, 1), static_cast<void *>(&obj));
	idr_remove(&idr, 0);
	KEXPECT_EQ(idr_find(&idr, 0), nullptr);
	idr_destroy(&idr);
}

// The containers encode flags in the low bits of node pointers: the
// allocator must honour a cache's alignment in the address itself.
KTEST(containers, cache_objects_are_aligned)
{
	struct kmem_cache *s = kmem_cache_create("ktest_align", 200, 256, 0, nullptr);
	KEXPECT_NE(s, nullptr);
	void *small = kmalloc(24, GFP_KERNEL);
	KEXPECT_NE(small, nullptr);
	for (int i = 0; i < 4; i++) {
		void *obj = kmem_cache_alloc(s, GFP_KERNEL);
		KEXPECT_NE(obj, nullptr);
		KEXPECT_EQ(reinterpret_cast<unsigned long>(obj) % 256, 0UL);
		kmem_cache_free(s, obj);
	}
	kfree(small);
	kmem_cache_destroy(s);
}
