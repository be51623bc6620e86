// Kernel virtual areas: ranges of kernel address space handed out from the
// free tree, kept in per-node busy trees while in use, parked in lazy
// trees when freed and purged in bulk behind one TLB flush.
#include <kavro/bug.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/shrinker.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc_internal.h>
#include <kavro/vmap_tree.h>
#include <kavro/workqueue.h>
#include <x86/pgtable.h>

namespace {
struct rb_list {
	struct vmap_tree t;
	spinlock_t lock;
};

// One node of the area bookkeeping: size pools of ready ranges, and the
// busy and lazy trees of the addresses that map to it.
struct vmap_node {
	struct vmap_pools pools;
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_item purge_work;
	unsigned long nr_purged;
};

DEFINE_SPINLOCK(free_vmap_area_lock);
struct vmap_tree free_vmap_area_tree = {RB_ROOT, LIST_HEAD_INIT(free_vmap_area_tree.head)};

struct vmap_node vmap_nodes[1];
constexpr unsigned int nr_vmap_nodes = 1;
constexpr unsigned long vmap_zone_size = 1;

atomic_long_t vmap_lazy_nr;
DEFINE_MUTEX(vmap_purge_mutex);
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
struct work_item drain_vmap_work;
bool initialized;

// A spare descriptor per CPU for splitting a free range in the middle.
struct vmap_area *ne_fit_preload_node[NR_CPUS];

// Areas registered before vmalloc_init, in address order.
struct vm_struct *vmlist;

struct shrinker *vmap_node_shrinker;

unsigned int addr_to_node_id(unsigned long addr) { return (addr / vmap_zone_size) % nr_vmap_nodes; }
struct vmap_node *addr_to_node(unsigned long addr) { return &vmap_nodes[addr_to_node_id(addr)]; }
struct vmap_node *id_to_node(unsigned int id) { return &vmap_nodes[id % nr_vmap_nodes]; }

unsigned long encode_vn_id(unsigned int node_id)
{
	return node_id < nr_vmap_nodes ? static_cast<unsigned long>(node_id + 1) << VMAP_NODE_ID_SHIFT : 0;
}

// nr_vmap_nodes when the area came from no pool.
unsigned int decode_vn_id(unsigned long val)
{
	const unsigned long id = (val >> VMAP_NODE_ID_SHIFT) - 1;
	return id < nr_vmap_nodes ? static_cast<unsigned int>(id) : nr_vmap_nodes;
}

bool is_vn_id_valid(unsigned int node_id) { return node_id < nr_vmap_nodes; }

struct vmap_area *new_va(gfp_t gfp)
{
	return static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, gfp & GFP_RECLAIM_MASK));
}

// Makes sure this CPU has a spare descriptor, then takes the free lock; a
// failure here is retried under the lock.
void preload_this_cpu_lock()
{
	const unsigned int cpu = smp_processor_id();
	struct vmap_area *va = nullptr;
	if (!READ_ONCE(ne_fit_preload_node[cpu]))
		va = new_va(GFP_NOWAIT);
	spin_lock(&free_vmap_area_lock);
	if (va && __atomic_exchange_n(&ne_fit_preload_node[cpu], va, __ATOMIC_RELAXED))
		kmem_cache_free(vmap_area_cachep, va);
}

unsigned long __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	return va_alloc(&free_vmap_area_tree, size, align, vstart, vend, &ne_fit_preload_node[smp_processor_id()]);
}

// Merges a list of ranges into the free tree.
void reclaim_list_global(struct list_head *head)
{
	if (list_empty(head))
		return;
	spin_lock(&free_vmap_area_lock);
	while (!list_empty(head)) {
		struct vmap_area *va = list_first_entry(head, struct vmap_area, list);
		list_del_init(&va->list);
		merge_or_add_vmap_area_augment(va, &free_vmap_area_tree);
	}
	spin_unlock(&free_vmap_area_lock);
}

// A ready range from this CPU's node pool. Pools serve only requests for
// the whole vmalloc window and only when there is more than one node.
struct vmap_area *node_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
			     unsigned long *addr, unsigned long *vn_id)
{
	*vn_id = 0;
	if (vstart != VMALLOC_START() || vend != VMALLOC_END() || nr_vmap_nodes == 1)
		return nullptr;
	const unsigned int id = smp_processor_id() % nr_vmap_nodes;
	struct vmap_area *va = vmap_pool_take(&id_to_node(id)->pools, size, align, vstart, vend);
	if (!va)
		return nullptr;
	*vn_id = encode_vn_id(id);
	*addr = va->va_start;
	return va;
}

// Gives a quarter of every pool (all of it with full decay) back to the
// free tree.
void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	LIST_HEAD(decay_list);
	vmap_pools_decay(&vn->pools, full_decay, &decay_list);
	reclaim_list_global(&decay_list);
}

void purge_vmap_node(struct work_item *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	LIST_HEAD(local_list);
	vn->nr_purged = 0;
	while (!list_empty(&vn->purge_list)) {
		struct vmap_area *va = list_first_entry(&vn->purge_list, struct vmap_area, list);
		const unsigned int vn_id = decode_vn_id(va->flags);
		list_del_init(&va->list);
		nr_purged_pages += va_size(va) >> PAGE_SHIFT;
		vn->nr_purged++;
		if (is_vn_id_valid(vn_id) && !vn->skip_populate && vmap_pool_add(&vn->pools, va))
			continue;
		list_add(&va->list, &local_list);
	}
	atomic_long_sub(static_cast<long>(nr_purged_pages), &vmap_lazy_nr);
	reclaim_list_global(&local_list);
}

void drain_vmap_area_work(struct work_item *)
{
	mutex_lock(&vmap_purge_mutex);
	__purge_vmap_area_lazy(~0UL, 0, false);
	mutex_unlock(&vmap_purge_mutex);
}

void reclaim_and_purge_vmap_areas()
{
	mutex_lock(&vmap_purge_mutex);
	purge_fragmented_blocks_allcpus();
	__purge_vmap_area_lazy(~0UL, 0, true);
	mutex_unlock(&vmap_purge_mutex);
}

void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller)
{
	vm->flags = flags;
	vm->addr = reinterpret_cast<void *>(va->va_start);
	vm->size = va_size(va);
	vm->caller = caller;
	va->vm = vm;
}

// The busy area holding addr; with unlink it leaves its tree, unless
// need_vm and it has no descriptor.
struct vmap_area *find_busy(unsigned long addr, bool unlink, bool need_vm = false)
{
	// The node of the address first, then the others.
	const unsigned int first = addr_to_node_id(addr);
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[(first + i) % nr_vmap_nodes];
		spin_lock(&vn->busy.lock);
		struct vmap_area *va = vmap_tree_find(&vn->busy.t, addr);
		if (va && need_vm && !va->vm)
			va = nullptr;
		if (va && unlink)
			unlink_vmap_area(va, &vn->busy.t);
		spin_unlock(&vn->busy.lock);
		if (va)
			return va;
	}
	return nullptr;
}

unsigned long vmap_node_shrink_count(struct shrinker *, struct shrink_request *)
{
	unsigned long count = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		count += vmap_pools_count(&vmap_nodes[i].pools);
	return count ? count : count_empty;
}

unsigned long vmap_node_shrink_scan(struct shrinker *, struct shrink_request *)
{
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		decay_va_pool_node(&vmap_nodes[i], true);
	return scan_stop;
}
} // namespace

bool vmap_initialized() { return initialized; }
unsigned long vmap_lazy_pages() { return static_cast<unsigned long>(atomic_long_read(&vmap_lazy_nr)); }

unsigned long lazy_max_pages()
{
	unsigned int cpus = num_online_cpus(), fls = 0;
	while (cpus) {
		fls++;
		cpus >>= 1;
	}
	return (fls ? fls : 1) * 8192UL;
}

bool is_vmalloc_addr(const void *x)
{
	const unsigned long a = reinterpret_cast<unsigned long>(x);
	return vmalloc_start_known && a >= VMALLOC_START() && a < VMALLOC_END();
}

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

void vmap_purge_lock() { mutex_lock(&vmap_purge_mutex); }
void vmap_purge_unlock() { mutex_unlock(&vmap_purge_mutex); }

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
	bool marked[nr_vmap_nodes] = {};
	unsigned int nr_purge_nodes = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];
		INIT_LIST_HEAD(&vn->purge_list);
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);
		if (RB_EMPTY_ROOT(&vn->lazy.t.root))
			continue;
		spin_lock(&vn->lazy.lock);
		WRITE_ONCE(vn->lazy.t.root.rb_node, nullptr);
		if (!list_empty(&vn->lazy.t.head)) {
			vn->purge_list.next = vn->lazy.t.head.next;
			vn->purge_list.prev = vn->lazy.t.head.prev;
			vn->purge_list.next->prev = &vn->purge_list;
			vn->purge_list.prev->next = &vn->purge_list;
			INIT_LIST_HEAD(&vn->lazy.t.head);
		}
		spin_unlock(&vn->lazy.lock);
		if (list_empty(&vn->purge_list))
			continue;
		const unsigned long s = list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start;
		const unsigned long e = list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end;
		if (s < start)
			start = s;
		if (e > end)
			end = e;
		marked[i] = true;
		nr_purge_nodes++;
	}
	if (!nr_purge_nodes)
		return false;
	flush_tlb_kernel_range(start, end);

	// Helpers take nodes in parallel when far more than the threshold
	// waits; the rest is purged here.
	unsigned long helpers = vmap_lazy_pages() / lazy_max_pages();
	if (helpers < 1)
		helpers = 1;
	if (helpers > nr_purge_nodes)
		helpers = nr_purge_nodes;
	helpers--;
	bool queued[nr_vmap_nodes] = {};
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		if (!marked[i])
			continue;
		struct vmap_node *vn = &vmap_nodes[i];
		if (helpers) {
			INIT_WORK(&vn->purge_work, purge_vmap_node);
			if (i < nr_cpu_ids && cpu_online(i))
				queue_work_on(static_cast<int>(i), system_wq, &vn->purge_work);
			else
				queue_work(system_unbound_wq, &vn->purge_work);
			queued[i] = true;
			helpers--;
		} else {
			purge_vmap_node(&vn->purge_work);
		}
	}
	unsigned long nr_purged_areas = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		if (!marked[i])
			continue;
		if (queued[i])
			flush_work(&vmap_nodes[i].purge_work);
		nr_purged_areas += vmap_nodes[i].nr_purged;
	}
	return nr_purged_areas > 0;
}

bool purge_vmap_area_lazy()
{
	mutex_lock(&vmap_purge_mutex);
	const bool purged = __purge_vmap_area_lazy(~0UL, 0, false);
	mutex_unlock(&vmap_purge_mutex);
	return purged;
}

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  int node, gfp_t gfp, unsigned long va_flags, struct vm_struct *vm)
{
	(void)node;
	if (!size || (size & ~PAGE_MASK) || !align || (align & (align - 1)))
		return ERR_PTR<struct vmap_area>(-EINVAL);
	if (!initialized)
		return ERR_PTR<struct vmap_area>(-EBUSY);

	unsigned long addr = 0, vn_id = 0;
	struct vmap_area *va = node_alloc(size, align, vstart, vend, &addr, &vn_id);
	if (!va) {
		va = new_va(gfp);
		if (!va)
			return ERR_PTR<struct vmap_area>(-ENOMEM);
		bool purged = false;
		for (;;) {
			preload_this_cpu_lock();
			addr = __alloc_vmap_area(size, align, vstart, vend);
			spin_unlock(&free_vmap_area_lock);
			if (addr != VA_ALLOC_FAILED)
				break;
			if (!purged) {
				reclaim_and_purge_vmap_areas();
				purged = true;
				continue;
			}
			unsigned long freed = 0;
			blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
			if (freed) {
				purged = false;
				continue;
			}
			static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
			if (!(gfp & __GFP_NOWARN) && ___ratelimit(&rs, "alloc_vmap_area"))
				pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
					size, vstart, vend);
			kmem_cache_free(vmap_area_cachep, va);
			return ERR_PTR<struct vmap_area>(-EBUSY);
		}
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags | vn_id;
	if (vm) {
		vm->addr = reinterpret_cast<void *>(addr);
		vm->size = size;
		va->vm = vm;
	}
	struct vmap_node *vn = addr_to_node(va->va_start);
	spin_lock(&vn->busy.lock);
	const bool inserted = insert_vmap_area(va, &vn->busy.t);
	spin_unlock(&vn->busy.lock);
	BUG_ON(!inserted);
	BUG_ON(va->va_start & (align - 1));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;
	atomic_long_add(static_cast<long>(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);

	// The node the range was pooled for, else the node of its address.
	unsigned int vn_id = decode_vn_id(va->flags);
	if (va->flags >> VMAP_NODE_ID_SHIFT && !is_vn_id_valid(vn_id))
		WARN_ONCE(1, "Decode wrong node id (%d)\n", static_cast<int>(va->flags >> VMAP_NODE_ID_SHIFT) - 1);
	struct vmap_node *vn = is_vn_id_valid(vn_id) ? id_to_node(vn_id) : addr_to_node(va->va_start);
	spin_lock(&vn->lazy.lock);
	const bool inserted = insert_vmap_area(va, &vn->lazy.t);
	spin_unlock(&vn->lazy.lock);
	if (!inserted) {
		atomic_long_sub(static_cast<long>(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);
		return;
	}
	if (vmap_lazy_pages() > lazy_max_pages()) {
		// Before the work queues exist the purge runs here.
		if (system_wq)
			queue_work(system_wq, &drain_vmap_work);
		else
			purge_vmap_area_lazy();
	}
}

void free_vmap_area(struct vmap_area *va)
{
	struct vmap_node *vn = addr_to_node(va->va_start);
	spin_lock(&vn->busy.lock);
	unlink_vmap_area(va, &vn->busy.t);
	spin_unlock(&vn->busy.lock);
	spin_lock(&free_vmap_area_lock);
	merge_or_add_vmap_area_augment(va, &free_vmap_area_tree);
	spin_unlock(&free_vmap_area_lock);
}

void free_unmap_vmap_area(struct vmap_area *va)
{
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

struct vmap_area *find_vmap_area(unsigned long addr) { return find_busy(addr, false); }

spinlock_t *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va)
{
	for (;;) {
		// The lowest such area over every node, then that node locked
		// again; an area freed in between sends the search round again.
		struct vmap_node *found = nullptr;
		unsigned long lowest = 0;
		for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
			struct vmap_node *vn = &vmap_nodes[i];
			spin_lock(&vn->busy.lock);
			struct vmap_area *v = vmap_tree_find_exceed(&vn->busy.t, addr);
			if (v && (!found || v->va_start < lowest)) {
				found = vn;
				lowest = v->va_start;
			}
			spin_unlock(&vn->busy.lock);
		}
		if (!found)
			return nullptr;
		spin_lock(&found->busy.lock);
		*va = vmap_tree_find(&found->busy.t, lowest);
		if (*va && (*va)->va_start == lowest)
			return &found->busy.lock;
		spin_unlock(&found->busy.lock);
	}
}
struct vmap_area *find_unlink_vmap_area(unsigned long addr) { return find_busy(addr, true); }

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp, const void *caller)
{
	BUG_ON(in_interrupt());
	const unsigned long requested_size = size;
	const unsigned long granule = 1UL << shift;
	size = (size + granule - 1) & ~(granule - 1);
	if (!size || size < requested_size)
		return nullptr;
	if (flags & VM_IOREMAP) {
		unsigned int order = 12;
		while ((1UL << order) < size && order < 21)
			order++;
		align = 1UL << order;
	}
	auto *area = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), gfp & GFP_RECLAIM_MASK));
	if (!area)
		return nullptr;
	if (!(flags & VM_NO_GUARD)) {
		if (size + PAGE_SIZE < size) {
			kfree(area);
			return nullptr;
		}
		size += PAGE_SIZE;
	}
	area->flags = flags;
	area->caller = caller;
	area->requested_size = requested_size;
	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, -1, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START(), VMALLOC_END(), -1, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_caller(size, flags, __builtin_return_address(0));
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	const unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (WARN(a & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;
	// A range without a descriptor (vm_map_ram) stays where it is.
	struct vmap_area *va = find_busy(a, true, true);
	if (!va)
		return nullptr;
	struct vm_struct *vm = va->vm;
	va->vm = nullptr;
	free_unmap_vmap_area(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(initialized);
	struct vm_struct **p = &vmlist;
	for (; *p; p = &(*p)->next) {
		if (reinterpret_cast<unsigned long>((*p)->addr) >= reinterpret_cast<unsigned long>(vm->addr)) {
			BUG_ON(reinterpret_cast<unsigned long>((*p)->addr) <
			       reinterpret_cast<unsigned long>(vm->addr) + vm->size);
			break;
		}
		BUG_ON(reinterpret_cast<unsigned long>((*p)->addr) + (*p)->size >
		       reinterpret_cast<unsigned long>(vm->addr));
	}
	vm->next = *p;
	*p = vm;
}

int register_vmap_purge_notifier(struct notifier_entry *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

bool vmalloc_dump_obj(void *object)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(object) & PAGE_MASK;
	struct vmap_node *vn = addr_to_node(addr);
	if (!spin_trylock(&vn->busy.lock))
		return false;
	struct vmap_area *va = vmap_tree_find(&vn->busy.t, addr);
	if (!va || !va->vm) {
		spin_unlock(&vn->busy.lock);
		return false;
	}
	const unsigned int nr_pages = va->vm->nr_pages;
	const void *caller = va->vm->caller;
	const unsigned long start = reinterpret_cast<unsigned long>(va->vm->addr);
	spin_unlock(&vn->busy.lock);
	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, start, caller);
	return true;
}

unsigned long vmap_free_space(unsigned long start, unsigned long end, unsigned long *nr_ranges)
{
	unsigned long total = 0, n = 0;
	struct vmap_area *va;
	spin_lock(&free_vmap_area_lock);
	list_for_each_entry(va, &free_vmap_area_tree.head, list) {
		const unsigned long s = va->va_start > start ? va->va_start : start;
		const unsigned long e = va->va_end < end ? va->va_end : end;
		if (s < e) {
			total += e - s;
			n++;
		}
	}
	spin_unlock(&free_vmap_area_lock);
	if (nr_ranges)
		*nr_ranges = n;
	return total;
}

namespace {
// The highest end at or below the window's aligned end of a free range at
// or below *va, walking down the free list; 0 when there is none.
unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align)
{
	const unsigned long vmalloc_end = VMALLOC_END() & ~(align - 1);
	for (struct vmap_area *p = *va; p;) {
		*va = p;
		unsigned long addr = p->va_end & ~(align - 1);
		if (addr > vmalloc_end)
			addr = vmalloc_end;
		if (p->va_start < addr)
			return addr;
		p = p->list.prev != &free_vmap_area_tree.head ? list_prev_entry(p, list) : nullptr;
	}
	*va = nullptr;
	return 0;
}

struct vmap_area *prev_free(struct vmap_area *va)
{
	return va->list.prev != &free_vmap_area_tree.head ? list_prev_entry(va, list) : nullptr;
}
} // namespace

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = (VMALLOC_START() + align - 1) & ~(align - 1);
	const unsigned long vmalloc_end = VMALLOC_END() & ~(align - 1);
	BUG_ON(align & ~PAGE_MASK || !align || (align & (align - 1)));
	BUG_ON(nr_vms <= 0);

	int last_area = 0;
	for (int area = 0; area < nr_vms; area++) {
		const unsigned long start = offsets[area], end = start + sizes[area];
		BUG_ON(start & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			const unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	const unsigned long last_end = offsets[last_area] + sizes[last_area];
	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	auto **vms = static_cast<struct vm_struct **>(kzalloc(nr_vms * sizeof(struct vm_struct *), GFP_KERNEL));
	auto **vas = static_cast<struct vmap_area **>(kzalloc(nr_vms * sizeof(struct vmap_area *), GFP_KERNEL));
	bool purged = false;
	if (!vas || !vms)
		goto err_free2;
	for (int area = 0; area < nr_vms; area++) {
		vas[area] = new_va(GFP_KERNEL);
		vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&free_vmap_area_lock);
	{
		// Scan from the top, starting with the last area; base + offset
		// of every area must land in one free range.
		int area = last_area, term_area = last_area;
		unsigned long start = offsets[area], end = start + sizes[area];
		struct vmap_area *va = find_va_enclose_addr(&free_vmap_area_tree, vmalloc_end);
		unsigned long base = pvm_determine_end_from_reverse(&va, align) - end;
		for (;;) {
			// base may have wrapped below zero: compare with last_end added.
			if (base + last_end < vmalloc_start + last_end || !va)
				goto overflow;
			if (base + end > va->va_end) {
				base = pvm_determine_end_from_reverse(&va, align) - end;
				term_area = area;
				continue;
			}
			if (base + start < va->va_start) {
				va = prev_free(va);
				base = pvm_determine_end_from_reverse(&va, align) - end;
				term_area = area;
				continue;
			}
			area = (area + nr_vms - 1) % nr_vms;
			if (area == term_area)
				break;
			start = offsets[area];
			end = start + sizes[area];
			va = find_va_enclose_addr(&free_vmap_area_tree, base + end);
		}
		for (area = 0; area < nr_vms; area++) {
			start = base + offsets[area];
			va = find_va_enclose_addr(&free_vmap_area_tree, start);
			if (WARN_ON_ONCE(!va) ||
			    WARN_ON_ONCE(va_clip(&free_vmap_area_tree, va, start, sizes[area],
						 &ne_fit_preload_node[smp_processor_id()])))
				goto recovery;
			vas[area]->va_start = start;
			vas[area]->va_end = start + sizes[area];
		}
	}
	spin_unlock(&free_vmap_area_lock);
	for (int area = 0; area < nr_vms; area++) {
		struct vmap_node *vn = addr_to_node(vas[area]->va_start);
		spin_lock(&vn->busy.lock);
		insert_vmap_area(vas[area], &vn->busy.t);
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void *>(pcpu_get_vm_areas));
		vms[area]->requested_size = sizes[area];
		spin_unlock(&vn->busy.lock);
	}
	kfree(vas);
	return vms;

recovery:
	// Give the ranges clipped so far back and fail.
	for (int area = 0; area < nr_vms; area++) {
		if (!vas[area]->va_end)
			continue;
		merge_or_add_vmap_area_augment(vas[area], &free_vmap_area_tree);
		vas[area] = nullptr;
	}
	spin_unlock(&free_vmap_area_lock);
	goto err_free;
overflow:
	spin_unlock(&free_vmap_area_lock);
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;
		goto retry;
	}
err_free:
	for (int area = 0; area < nr_vms; area++) {
		if (vas[area])
			kmem_cache_free(vmap_area_cachep, vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

namespace {
// The free tree starts as the whole address space from 1 up without the
// areas registered before start-up.
void vmap_init_free_space()
{
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ~0UL;
	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		const unsigned long a = reinterpret_cast<unsigned long>(busy->addr);
		if (a > vmap_start) {
			struct vmap_area *free = new_va(GFP_NOWAIT);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = a;
				insert_vmap_area_augment(free, &free_vmap_area_tree);
			}
		}
		vmap_start = a + busy->size;
	}
	if (vmap_end > vmap_start) {
		struct vmap_area *free = new_va(GFP_NOWAIT);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, &free_vmap_area_tree);
		}
	}
}

void vmap_init_nodes()
{
	for (unsigned int n = 0; n < nr_vmap_nodes; n++) {
		struct vmap_node *vn = &vmap_nodes[n];
		vmap_tree_init(&vn->busy.t);
		spin_lock_init(&vn->busy.lock);
		vmap_tree_init(&vn->lazy.t);
		spin_lock_init(&vn->lazy.lock);
		vmap_pools_init(&vn->pools);
		INIT_LIST_HEAD(&vn->purge_list);
		INIT_WORK(&vn->purge_work, purge_vmap_node);
	}
}
} // namespace

void vmalloc_init()
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 4, SLAB_PANIC, nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		vmap_block_queue_init(cpu);
		vfree_deferred_init(cpu);
	}
	vmap_init_nodes();
	INIT_WORK(&drain_vmap_work, drain_vmap_area_work);

	// Areas registered early become busy areas.
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = new_va(GFP_NOWAIT);
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		struct vmap_node *vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.t);
	}
	vmap_init_free_space();
	initialized = true;

	vmap_node_shrinker = shrinker_alloc(0, "vmap-node");
	if (!vmap_node_shrinker) {
		pr_err("Failed to allocate vmap-node shrinker!\n");
		return;
	}
	vmap_node_shrinker->count_fn = vmap_node_shrink_count;
	vmap_node_shrinker->scan_fn = vmap_node_shrink_scan;
	shrinker_register(vmap_node_shrinker);
}
