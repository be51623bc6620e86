// The resource trees: which ranges of memory and I/O-port addresses are
// claimed, by whom, and how they nest.
#include <x86/legacy_pc.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/cpu.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/wait.h>

struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO};
struct resource iomem_resource = {0, ~static_cast<resource_size_t>(0), "PCI mem", IORESOURCE_MEM};
int iomem_strict_mode;

namespace {
constexpr unsigned long PAGE_SHIFT_4K = 12;

DEFINE_SPINLOCK(resource_tree_lock);
struct wait_queue_head muxed_region_waiters;
bool muxed_waiters_ready;

struct wait_queue_head *muxed_queue()
{
	if (!__atomic_load_n(&muxed_waiters_ready, __ATOMIC_ACQUIRE)) {
		init_waitqueue_head(&muxed_region_waiters);
		__atomic_store_n(&muxed_waiters_ready, true, __ATOMIC_RELEASE);
	}
	return &muxed_region_waiters;
}

// The next node in pre-order; with skip_children, the subtree of p is left out.
struct resource *next_resource(struct resource *p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

struct resource *__request_resource(struct resource *root, struct resource *new_)
{
	const resource_size_t start = new_->start, end = new_->end;

	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_->sibling = tmp;
			*p = new_;
			new_->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

int __release_resource(struct resource *old, bool release_child)
{
	struct resource **p = &old->parent->child;

	for (struct resource *tmp = *p; tmp; tmp = *p) {
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				struct resource *chd;
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

struct resource *__insert_resource(struct resource *parent, struct resource *new_)
{
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_))
			return first;
		if (first->start > new_->start || first->end < new_->end)
			break;
		if (first->start == new_->start && first->end == new_->end)
			break;
	}
	for (next = first;; next = next->sibling) {
		if (next->start < new_->start || next->end > new_->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_->end)
			break;
	}
	new_->parent = parent;
	new_->sibling = next->sibling;
	new_->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_;
	if (parent->child == first) {
		parent->child = new_;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_;
	}
	return nullptr;
}

bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if ((r1->flags & IORESOURCE_TYPE_BITS) != (r2->flags & IORESOURCE_TYPE_BITS))
		return false;
	if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

int __find_resource_space(struct resource *root, struct resource *old, struct resource *new_,
			  resource_size_t size, struct resource_constraint *constraint)
{
	struct resource *this_ = root->child;
	struct resource tmp = *new_, avail, alloc;

	tmp.start = root->start;
	// Skip past an allocated resource that starts at 0.
	if (this_ && this_->start == root->start) {
		tmp.start = (this_ == old) ? old->start : this_->end + 1;
		this_ = this_->sibling;
	}
	for (;;) {
		if (this_)
			tmp.end = (this_ == old) ? this_->end : this_->start - 1;
		else
			tmp.end = root->end;
		if (tmp.end < tmp.start)
			goto next;
		resource_clip(&tmp, constraint->min, constraint->max);
		arch_remove_reservations(&tmp);
		avail.start = (tmp.start + constraint->align - 1) & ~(constraint->align - 1);
		if (avail.start >= tmp.start) {
			avail.end = tmp.end;
			avail.flags = new_->flags & ~IORESOURCE_UNSET;
			alloc.flags = avail.flags;
			alloc.start = constraint->alignf
					      ? constraint->alignf(constraint->alignf_data, &avail, size, constraint->align)
					      : avail.start;
			alloc.end = alloc.start + size - 1;
			if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
				new_->start = alloc.start;
				new_->end = alloc.end;
				return 0;
			}
		}
next:
		if (!this_ || this_->end == root->end)
			break;
		if (this_ != old)
			tmp.start = this_->end + 1;
		this_ = this_->sibling;
	}
	return -EBUSY;
}

int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint)
{
	struct resource new_ = *old;
	int err;

	spin_lock(&resource_tree_lock);
	err = __find_resource_space(root, old, &new_, newsize, constraint);
	if (err)
		goto out;
	if (resource_contains(&new_, old)) {
		old->start = new_.start;
		old->end = new_.end;
		goto out;
	}
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	if (resource_contains(old, &new_)) {
		old->start = new_.start;
		old->end = new_.end;
	} else {
		__release_resource(old, true);
		*old = new_;
		BUG_ON(__request_resource(root, old));
	}
out:
	spin_unlock(&resource_tree_lock);
	return err;
}

bool is_type_match(struct resource *p, unsigned long flags, unsigned long desc)
{
	return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

// The first node in pre-order overlapping [start, end] that matches;
// copied and clipped into res.
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			struct resource *res)
{
	if (start >= end)
		return -EINVAL;
	spin_lock(&resource_tree_lock);
	struct resource *p;
	for (p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start)
			continue;
		if (is_type_match(p, flags, desc))
			break;
	}
	if (p) {
		*res = {};
		res->start = p->start > start ? p->start : start;
		res->end = p->end < end ? p->end : end;
		res->flags = p->flags;
		res->desc = p->desc;
		res->parent = p->parent;
	}
	spin_unlock(&resource_tree_lock);
	return p ? 0 : -ENODEV;
}

int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			  void *arg, int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		ret = (*func)(&res, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

// The next node of top's subtree in pre-order, or null at its end.
struct resource *next_in_subtree(struct resource *p, struct resource *top)
{
	if (p->child)
		return p->child;
	while (!p->sibling) {
		p = p->parent;
		if (!p || p == top)
			return nullptr;
	}
	return p->sibling;
}

bool resource_overlaps(const struct resource *r, resource_size_t start, resource_size_t end)
{
	return r->start <= end && r->end >= start;
}

int __region_intersects(struct resource *parent, resource_size_t start, size_t size, unsigned long flags,
			unsigned long desc)
{
	const resource_size_t end = start + size - 1;
	int type = 0, other = 0;

	for (struct resource *p = parent->child; p; p = p->sibling) {
		if (!resource_overlaps(p, start, end))
			continue;
		if (is_type_match(p, flags, desc)) {
			type++;
			continue;
		}
		// Matching descendants may cover the overlap without a hole.
		resource_size_t ostart = p->start > start ? p->start : start;
		const resource_size_t oend = p->end < end ? p->end : end;
		bool covered = false;
		for (struct resource *dp = p->child; dp; dp = next_in_subtree(dp, p)) {
			if (!resource_overlaps(dp, ostart, oend) || !is_type_match(dp, flags, desc))
				continue;
			type++;
			if (dp->start > ostart)
				break;
			if (dp->end >= oend) {
				covered = true;
				break;
			}
			ostart = dp->end + 1;
		}
		if (!covered)
			other++;
	}
	if (type == 0)
		return REGION_DISJOINT;
	if (other == 0)
		return REGION_INTERSECTS;
	return REGION_MIXED;
}
} // namespace

struct resource *request_resource_conflict(struct resource *root, struct resource *new_)
{
	spin_lock(&resource_tree_lock);
	struct resource *conflict = __request_resource(root, new_);
	spin_unlock(&resource_tree_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *new_)
{
	return request_resource_conflict(root, new_) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	spin_lock(&resource_tree_lock);
	int retval = old->parent ? __release_resource(old, true) : -EINVAL;
	spin_unlock(&resource_tree_lock);
	return retval;
}

int remove_resource(struct resource *old)
{
	spin_lock(&resource_tree_lock);
	int retval = old->parent ? __release_resource(old, false) : -EINVAL;
	spin_unlock(&resource_tree_lock);
	return retval;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_)
{
	spin_lock(&resource_tree_lock);
	struct resource *conflict = __insert_resource(parent, new_);
	spin_unlock(&resource_tree_lock);
	return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_)
{
	return insert_resource_conflict(parent, new_) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_)
{
	if (new_->parent)
		return;
	spin_lock(&resource_tree_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < new_->start)
			new_->start = conflict->start;
		if (conflict->end > new_->end)
			new_->end = conflict->end;
		pr_info("resource: Expanded resource %s due to conflict with %s\n", new_->name, conflict->name);
	}
	spin_unlock(&resource_tree_lock);
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	const resource_size_t end = start + size - 1;
	int result = -EBUSY;

	spin_lock(&resource_tree_lock);
	if (!parent)
		goto skip;
	if (start < parent->start || end > parent->end)
		goto out;
	if (res->sibling && res->sibling->start <= end)
		goto out;
	tmp = parent->child;
	if (tmp != res) {
		while (tmp->sibling != res)
			tmp = tmp->sibling;
		if (start <= tmp->end)
			goto out;
	}
skip:
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			goto out;
	res->start = start;
	res->end = end;
	result = 0;
out:
	spin_unlock(&resource_tree_lock);
	return result;
}

int find_resource_space(struct resource *root, struct resource *new_, resource_size_t size,
			struct resource_constraint *constraint)
{
	spin_lock(&resource_tree_lock);
	int ret = __find_resource_space(root, nullptr, new_, size, constraint);
	spin_unlock(&resource_tree_lock);
	return ret;
}

int allocate_resource(struct resource *root, struct resource *new_, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint constraint = {min, max, align ? align : 1, alignf, alignf_data};

	if (new_->parent)
		return reallocate_resource(root, new_, size, &constraint);
	spin_lock(&resource_tree_lock);
	int err = __find_resource_space(root, nullptr, new_, size, &constraint);
	if (err >= 0 && __request_resource(root, new_))
		err = -EBUSY;
	spin_unlock(&resource_tree_lock);
	return err;
}

namespace {
void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;

	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		const resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}
} // namespace

void release_child_resources(struct resource *r)
{
	spin_lock(&resource_tree_lock);
	__release_child_resources(r);
	spin_unlock(&resource_tree_lock);
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	spin_lock(&resource_tree_lock);
	struct resource *res;
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	spin_unlock(&resource_tree_lock);
	return res;
}

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
			       const char *name)
{
	spin_lock(&resource_tree_lock);
	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), root);
		dump_stack();
		if (start > root->end || end < root->start)
			goto out;
		if (end > root->end)
			end = root->end;
		if (start < root->start)
			start = root->start;
		pr_err("resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
		       static_cast<unsigned long long>(end));
		dump_stack();
	}
	{
		auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_ATOMIC));
		struct resource *next_res = nullptr;
		if (!res)
			goto out;
		res->name = name;
		res->start = start;
		res->end = end;
		res->flags = (root->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY;
		while (res) {
			struct resource *conflict = __request_resource(root, res);
			if (!conflict) {
				res = next_res;
				next_res = nullptr;
				continue;
			}
			if (conflict->start <= res->start && conflict->end >= res->end) {
				kfree(res);
				res = next_res;
				next_res = nullptr;
				continue;
			}
			if (conflict->start > res->start) {
				const resource_size_t old_end = res->end;
				res->end = conflict->start - 1;
				if (conflict->end < old_end && !next_res) {
					next_res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_ATOMIC));
					if (next_res) {
						next_res->name = name;
						next_res->start = conflict->end + 1;
						next_res->end = old_end;
						next_res->flags = res->flags;
					}
				}
			} else {
				res->start = conflict->end + 1;
			}
		}
	}
out:
	spin_unlock(&resource_tree_lock);
}

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags)
{
	auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	spin_lock(&resource_tree_lock);
	for (;;) {
		res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_SYSRAM)) | IORESOURCE_BUSY |
			     static_cast<unsigned int>(flags);
		res->desc = parent->desc;
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name, conflict,
				res);
		}
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		if ((conflict->flags & flags & IORESOURCE_MUXED) && !in_interrupt()) {
			struct wait_entry wait;
			init_wait_entry(&wait, 0);
			prepare_to_wait_event(muxed_queue(), &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&resource_tree_lock);
			schedule();
			finish_wait(muxed_queue(), &wait);
			spin_lock(&resource_tree_lock);
			continue;
		}
		spin_unlock(&resource_tree_lock);
		kfree(res);
		return nullptr;
	}
	spin_unlock(&resource_tree_lock);
	return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	const resource_size_t end = start + n - 1;
	struct resource **p = &parent->child;

	spin_lock(&resource_tree_lock);
	for (;;) {
		struct resource *res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			spin_unlock(&resource_tree_lock);
			if (res->flags & IORESOURCE_MUXED)
				wake_up_all(muxed_queue());
			kfree(res);
			return;
		}
		p = &res->sibling;
	}
	spin_unlock(&resource_tree_lock);
	pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_MEM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	const resource_size_t start = static_cast<resource_size_t>(start_pfn) << PAGE_SHIFT_4K;
	const resource_size_t end = (static_cast<resource_size_t>(start_pfn + nr_pages) << PAGE_SHIFT_4K) - 1;
	const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	struct resource res;
	int ret = -EINVAL;
	resource_size_t pos = start;

	while (pos < end && !find_next_iomem_res(pos, end, flags, IORES_DESC_NONE, &res)) {
		const unsigned long pfn = (res.start + 4095) >> PAGE_SHIFT_4K;
		const unsigned long end_pfn = (res.end + 1) >> PAGE_SHIFT_4K;
		if (end_pfn > pfn)
			ret = (*func)(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		pos = res.end + 1;
	}
	return ret;
}

namespace {
int __is_ram(unsigned long, unsigned long, void *) { return 1; }
} // namespace

int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1; }

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	spin_lock(&resource_tree_lock);
	int ret = __region_intersects(&iomem_resource, start, size, flags, desc);
	spin_unlock(&resource_tree_lock);
	return ret;
}

resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	const resource_size_t first = addr >> PAGE_SHIFT_4K;
	const resource_size_t last = (addr + size - 1) >> PAGE_SHIFT_4K;
	int err = 0;

	spin_lock(&resource_tree_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start > addr + size - 1 || p->end < addr)
			continue;
		if ((p->start >> PAGE_SHIFT_4K) <= first && (p->end >> PAGE_SHIFT_4K) >= last)
			continue;
		if (p->flags & IORESOURCE_BUSY)
			continue;
		resource_size_t range_end = addr + size - 1;
		pr_warn("resource: resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &range_end, p->name, p);
		err = -1;
		break;
	}
	spin_unlock(&resource_tree_lock);
	return err;
}

bool iomem_is_exclusive(u64 addr)
{
	const unsigned long exclusive_system_ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
	bool skip_children = false, err = false;
	const u64 start = addr & ~static_cast<u64>(4095);
	const u64 end = start + 4095;

	spin_lock(&resource_tree_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, skip_children)) {
		if (p->start > end)
			break;
		if (p->end < start) {
			skip_children = true;
			continue;
		}
		skip_children = false;
		if ((p->flags & exclusive_system_ram) == exclusive_system_ram) {
			err = true;
			break;
		}
		if (!iomem_strict_mode)
			continue;
		if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
			err = true;
			break;
		}
	}
	spin_unlock(&resource_tree_lock);
	return err;
}

namespace {
int strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		iomem_strict_mode = 0;
	if (strstr(str, "strict"))
		iomem_strict_mode = 1;
	return 1;
}

struct resource reserve_slots[4];

int reserve_setup(char *str)
{
	static int reserved;
	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;
		if (get_option(&str, reinterpret_cast<int *>(&io_start)) != 2)
			break;
		if (get_option(&str, reinterpret_cast<int *>(&io_num)) == 0)
			break;
		if (x < 4) {
			struct resource *res = &reserve_slots[x];
			struct resource *parent = &iomem_resource;
			res->name = "reserved";
			res->start = io_start;
			res->end = io_start + io_num - 1;
			res->flags = IORESOURCE_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			if (res->start <= 0xffff && res->end <= 0xffff) {
				parent = &ioport_resource;
				res->flags |= IORESOURCE_IO;
			} else {
				res->flags |= IORESOURCE_MEM;
			}
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
} // namespace
__setup("iomem=", strict_iomem);
__setup("reserve=", reserve_setup);

// Busy system RAM in reverse address order: the pieces are collected first
// (in a growing array of 16 entries at a time), then passed on from the top.
int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	struct resource res, *rams = nullptr;
	int count = 0, room = 0, ret = -1;
	const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;

	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
		if (count >= room) {
			auto *bigger = static_cast<struct resource *>(kzalloc((room + 16) * sizeof(struct resource), GFP_KERNEL));
			if (!bigger) {
				kfree(rams);
				return -1;
			}
			if (rams)
				memcpy(bigger, rams, count * sizeof(struct resource));
			kfree(rams);
			rams = bigger;
			room += 16;
		}
		rams[count++] = res;
		start = res.end + 1;
	}
	for (int i = count - 1; i >= 0; i--) {
		ret = (*func)(&rams[i], arg);
		if (ret)
			break;
	}
	kfree(rams);
	return ret;
}

struct resource_list_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	auto *entry = static_cast<struct resource_list_entry *>(
		kzalloc(sizeof(struct resource_list_entry) + extra_size, GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(struct list_head *head)
{
	struct resource_list_entry *entry, *tmp;

	list_for_each_entry_safe(entry, tmp, head, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}
