// The files of a slab cache's /sys/kernel/slab directory: what each shows
// and what writing to it changes, the directory's name, and how caches
// and their further names get into /sys/kernel/slab.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/slab_internal.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {
constexpr size_t PAGE_BUF = 4096;

unsigned int per_slab(const struct kmem_cache *s) { return s->geometry & 0xffff; }

long show_u(char *buf, unsigned int v) { return snprintf(buf, PAGE_BUF, "%u\n", v); }
long show_flag(char *buf, const struct kmem_cache *s, slab_flags_t f)
{
	return snprintf(buf, PAGE_BUF, "%d\n", (s->flags & f) ? 1 : 0);
}

long slab_size_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->size); }
long object_size_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->object_size); }
long objs_per_slab_show(struct kmem_cache *s, char *buf) { return show_u(buf, per_slab(s)); }
long order_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->geometry >> 16); }
long align_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->align); }
long usersize_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->usersize); }
long hwcache_align_show(struct kmem_cache *s, char *buf) { return show_flag(buf, s, KMC_HWCACHE_ALIGN); }
long reclaim_account_show(struct kmem_cache *s, char *buf) { return show_flag(buf, s, KMC_RECLAIM_ACCOUNT); }
long destroy_by_rcu_show(struct kmem_cache *s, char *buf) { return show_flag(buf, s, KMC_DESTROY_BY_RCU); }
long cache_dma_show(struct kmem_cache *s, char *buf) { return show_flag(buf, s, KMC_CACHE_DMA); }

long min_partial_show(struct kmem_cache *s, char *buf) { return snprintf(buf, PAGE_BUF, "%lu\n", s->min_partial); }
long min_partial_store(struct kmem_cache *s, const char *buf, size_t len)
{
	unsigned long v;
	const int err = kstrtoul(buf, 10, &v);
	if (err)
		return err;
	WRITE_ONCE(s->min_partial, v);
	return static_cast<long>(len);
}

long cpu_partial_show(struct kmem_cache *s, char *buf) { return show_u(buf, s->cpu_partial); }
long cpu_partial_store(struct kmem_cache *s, const char *buf, size_t len)
{
	unsigned int v;
	const int err = kstrtouint(buf, 10, &v);
	if (err)
		return err;
	slab_set_cpu_partial(s, v);
	flush_all_cpu_slabs(s);
	return static_cast<long>(len);
}

// The node partial list, counted under its lock.
long node_count(struct kmem_cache *s, char *buf, bool objects)
{
	unsigned long total = 0, flags;
	spin_lock_irqsave(&s->node.list_lock, flags);
	struct page *slab;
	list_for_each_entry(slab, &s->node.partial, slab_list)
		total += objects ? slab_inuse_of(slab) : 1;
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	return snprintf(buf, PAGE_BUF, "%lu\n", total);
}
long partial_show(struct kmem_cache *s, char *buf) { return node_count(s, buf, false); }
long objects_partial_show(struct kmem_cache *s, char *buf) { return node_count(s, buf, true); }

long cpu_slabs_show(struct kmem_cache *s, char *buf)
{
	unsigned long total = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		const struct kmem_cache_percpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		if (!READ_ONCE(c->slab))
			continue;
		total++;
		const struct page *chain = READ_ONCE(c->partial);
		if (chain)
			total += slab_chain_slabs(chain);
	}
	return snprintf(buf, PAGE_BUF, "%lu\n", total);
}

long slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	int slabs = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const struct page *chain = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);
		if (chain)
			slabs += slab_chain_slabs(chain);
	}
	const int objs = slabs * static_cast<int>(per_slab(s)) / 2;
	long len = snprintf(buf, PAGE_BUF, "%d(%d)", objs, slabs);
	for_each_online_cpu(cpu) {
		const struct page *chain = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);
		if (!chain)
			continue;
		const int n = slab_chain_slabs(chain);
		len += snprintf(buf + len, PAGE_BUF - len, " C%d=%d(%d)", cpu, n * static_cast<int>(per_slab(s)) / 2, n);
	}
	len += snprintf(buf + len, PAGE_BUF - len, "\n");
	return len;
}

long ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return snprintf(buf, PAGE_BUF, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

long aliases_show(struct kmem_cache *s, char *buf)
{
	return snprintf(buf, PAGE_BUF, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}

long shrink_show(struct kmem_cache *s, char *buf) { return 0; }
long shrink_store(struct kmem_cache *s, const char *buf, size_t len)
{
	if (buf[0] != '1')
		return -EINVAL;
	slab_shrink(s);
	return static_cast<long>(len);
}
} // namespace

struct slab_attribute slab_attributes[] = {
	{{"slab_size", 0400}, slab_size_show, nullptr},
	{{"object_size", 0400}, object_size_show, nullptr},
	{{"objs_per_slab", 0400}, objs_per_slab_show, nullptr},
	{{"order", 0400}, order_show, nullptr},
	{{"min_partial", 0600}, min_partial_show, min_partial_store},
	{{"cpu_partial", 0600}, cpu_partial_show, cpu_partial_store},
	{{"objects_partial", 0400}, objects_partial_show, nullptr},
	{{"partial", 0400}, partial_show, nullptr},
	{{"cpu_slabs", 0400}, cpu_slabs_show, nullptr},
	{{"ctor", 0400}, ctor_show, nullptr},
	{{"aliases", 0400}, aliases_show, nullptr},
	{{"align", 0400}, align_show, nullptr},
	{{"hwcache_align", 0400}, hwcache_align_show, nullptr},
	{{"reclaim_account", 0400}, reclaim_account_show, nullptr},
	{{"destroy_by_rcu", 0400}, destroy_by_rcu_show, nullptr},
	{{"shrink", 0600}, shrink_show, shrink_store},
	{{"slabs_cpu_partial", 0400}, slabs_cpu_partial_show, nullptr},
	{{"cache_dma", 0400}, cache_dma_show, nullptr},
	{{"usersize", 0400}, usersize_show, nullptr},
};
const unsigned int nr_slab_attributes = sizeof(slab_attributes) / sizeof(slab_attributes[0]);

const struct slab_attribute *slab_attribute_find(const char *name)
{
	for (const auto &a : slab_attributes)
		if (!strcmp(a.attr.name, name))
			return &a;
	return nullptr;
}

long slab_attr_show(struct kmem_cache *s, const char *name, char *buf)
{
	const struct slab_attribute *a = slab_attribute_find(name);
	if (!a || !a->show)
		return -EIO;
	return a->show(s, buf);
}

long slab_attr_store(struct kmem_cache *s, const char *name, const char *buf, size_t len)
{
	const struct slab_attribute *a = slab_attribute_find(name);
	if (!a || !a->store)
		return -EIO;
	return a->store(s, buf, len);
}

// A cache that can never be merged is named after itself; a mergeable one
// gets a name built from its kind and slot size, shared by every cache
// merged into it (":" then d, D, a, F as they apply, "-", slot size).
int slab_sysfs_name(const struct kmem_cache *s, char *buf, unsigned int len)
{
	if (slab_unmergeable(s)) {
		if (strlen(s->name) >= len)
			return -EINVAL;
		strcpy(buf, s->name);
		return 0;
	}
	char kinds[6];
	unsigned int k = 0;
	if (s->flags & KMC_CACHE_DMA)
		kinds[k++] = 'd';
	if (s->flags & KMC_CACHE_DMA32)
		kinds[k++] = 'D';
	if (s->flags & KMC_RECLAIM_ACCOUNT)
		kinds[k++] = 'a';
	if (s->flags & 0x1)
		kinds[k++] = 'F';
	if (k)
		kinds[k++] = '-';
	kinds[k] = '\0';
	const int n = snprintf(buf, len, ":%s%07u", kinds, s->size);
	if (n < 0 || static_cast<unsigned int>(n) >= len)
		return -EINVAL;
	return 0;
}

namespace {
constexpr unsigned int NR_ATTRS = sizeof(slab_attributes) / sizeof(slab_attributes[0]);
struct attr_list {
	struct attribute *attrs[NR_ATTRS + 1];
};
constexpr attr_list list_attributes()
{
	attr_list l{};
	for (unsigned int i = 0; i < NR_ATTRS; i++)
		l.attrs[i] = &slab_attributes[i].attr;
	return l;
}
constinit attr_list slab_attr_list = list_attributes();
const struct attribute_group slab_attr_group = {slab_attr_list.attrs};

struct kmem_cache *to_cache(struct kobject *kobj) { return container_of(kobj, struct kmem_cache, kobj); }
const struct slab_attribute *to_slab_attr(struct attribute *attr) { return container_of(attr, struct slab_attribute, attr); }

ssize_t slab_attr_dispatch_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	const struct slab_attribute *a = to_slab_attr(attr);
	if (!a->show)
		return -EIO;
	return static_cast<ssize_t>(a->show(to_cache(kobj), buf));
}

ssize_t slab_attr_dispatch_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	const struct slab_attribute *a = to_slab_attr(attr);
	if (!a->store)
		return -EIO;
	return static_cast<ssize_t>(a->store(to_cache(kobj), buf, len));
}

// The last reference to a cache's directory frees the cache.
void kmem_cache_kobj_release(struct kobject *kobj) { slab_kmem_cache_release(to_cache(kobj)); }

const struct sysfs_ops slab_sysfs_ops = {slab_attr_dispatch_show, slab_attr_dispatch_store};
const struct kobject_type slab_ktype = {kmem_cache_kobj_release, &slab_sysfs_ops};

// /sys/kernel/slab, once start-up has made it.
struct kset *slab_kset;

// Names merged into a cache before /sys/kernel/slab exists, oldest first,
// so that the newest of two equal names gets the link.
struct pending_alias {
	struct kmem_cache *s;
	const char *name;
	struct pending_alias *next;
};
struct pending_alias *alias_list;
} // namespace

int sysfs_slab_add(struct kmem_cache *s)
{
	const bool unmergeable = slab_unmergeable(s);
	char *unique = nullptr;
	const char *name = s->name;
	if (unmergeable) {
		// A link left by an earlier cache of this name would take the name.
		sysfs_remove_link(&slab_kset->kobj, s->name);
	} else {
		unique = static_cast<char *>(kmalloc(32, GFP_KERNEL));
		if (!unique)
			return -ENOMEM;
		if (WARN_ON(slab_sysfs_name(s, unique, 32))) {
			kfree(unique);
			return -EINVAL;
		}
		name = unique;
	}
	s->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (!err) {
		err = sysfs_create_group(&s->kobj, &slab_attr_group);
		if (err)
			kobject_del(&s->kobj);
	}
	kfree(unique);
	// The cache's own name leads to the shared directory; without the
	// link the cache still works and is reached by its directory's name.
	if (!err && !unmergeable)
		sysfs_slab_alias(s, s->name);
	return err;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	if (slab_state >= 3) {
		sysfs_remove_link(&slab_kset->kobj, name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}
	// The name may be the caller's own buffer: the record keeps a copy.
	auto *al = static_cast<struct pending_alias *>(kmalloc(sizeof(struct pending_alias), GFP_KERNEL));
	const char *copy = al ? kstrdup_const(name, GFP_KERNEL) : nullptr;
	if (!copy) {
		kfree(al);
		return -ENOMEM;
	}
	al->s = s;
	al->name = copy;
	al->next = nullptr;
	struct pending_alias **at = &alias_list;
	while (*at)
		at = &(*at)->next;
	*at = al;
	return 0;
}

void sysfs_slab_forget_aliases(struct kmem_cache *s)
{
	for (struct pending_alias **at = &alias_list; *at;) {
		struct pending_alias *al = *at;
		if (al->s != s) {
			at = &al->next;
			continue;
		}
		*at = al->next;
		kfree_const(al->name);
		kfree(al);
	}
}

void sysfs_slab_unlink(struct kmem_cache *s)
{
	if (s->kobj.state_in_sysfs)
		kobject_del(&s->kobj);
}

void sysfs_slab_release(struct kmem_cache *s)
{
	if (s->kobj.state_initialized)
		kobject_put(&s->kobj);
	else
		slab_kmem_cache_release(s);
}

namespace {
// Late in start-up: /sys/kernel/slab, a directory for every cache made so
// far, and the names merged into them meanwhile.
int __init slab_late_init()
{
	mutex_lock(&cache_mutex);
	slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&cache_mutex);
		pr_err("Cannot register slab subsystem.\n");
		return -ENOMEM;
	}
	slab_state = 3;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		if (sysfs_slab_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	while (alias_list) {
		struct pending_alias *al = alias_list;
		alias_list = al->next;
		if (sysfs_slab_alias(al->s, al->name))
			pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree_const(al->name);
		kfree(al);
	}
	mutex_unlock(&cache_mutex);
	return 0;
}
} // namespace
late_initcall(slab_late_init);
