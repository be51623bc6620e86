// Interrupt domains: creation and removal, the reverse map from hardware
// number to line level, flat mappings, allocation through hierarchies,
// activation, and translation of firmware interrupt specifiers.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>

// A firmware node for controllers that firmware does not describe.
struct irqchip_fwnode_record {
	struct list_head link;
	unsigned int type;
	char *name;
	phys_addr_t *pa;
};

namespace {
LIST_HEAD(irqchip_fwnodes);
LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(domain_list_mutex);
struct irq_domain *irq_default_domain;
int unknown_domains;

void irq_domain_set_mapping(struct irq_domain *domain, unsigned long hwirq, struct irq_data *irq_data)
{
	if (hwirq < domain->linear_map_size)
		smp_store_release(&domain->linear_map[hwirq], irq_data);
	else
		radix_tree_insert(&domain->reverse_map_tree, hwirq, irq_data);
}

void irq_domain_clear_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->linear_map_size)
		WRITE_ONCE(domain->linear_map[hwirq], nullptr);
	else
		radix_tree_delete(&domain->reverse_map_tree, hwirq);
}

struct irqchip_fwnode_record *to_irqchip_fwnode(struct fwnode_handle *fwnode)
{
	struct irqchip_fwnode_record *rec;

	list_for_each_entry(rec, &irqchip_fwnodes, link) {
		if (reinterpret_cast<struct fwnode_handle *>(rec) == fwnode)
			return rec;
	}
	return nullptr;
}

// Names the domain after its firmware node; 0 or -12.
int irq_domain_set_name(struct irq_domain *domain, struct fwnode_handle *fwnode, int bus_token)
{
	struct irqchip_fwnode_record *rec = fwnode ? to_irqchip_fwnode(fwnode) : nullptr;

	if (rec && (rec->type == IRQCHIP_FWNODE_NAMED || rec->type == IRQCHIP_FWNODE_NAMED_ID)) {
		if (!bus_token) {
			domain->name = rec->name;
			return 0;
		}
		domain->name = kasprintf(GFP_KERNEL, "%s-%d", rec->name, bus_token);
	} else if (rec) {
		if (!bus_token) {
			domain->name = rec->name;
			return 0;
		}
		domain->name = kasprintf(GFP_KERNEL, "%s-%d", rec->name, bus_token);
	} else {
		if (fwnode)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		mutex_lock(&domain_list_mutex);
		const int id = ++unknown_domains;
		mutex_unlock(&domain_list_mutex);
		domain->name = bus_token ? kasprintf(GFP_KERNEL, "unknown-%d-%d", id, bus_token)
					 : kasprintf(GFP_KERNEL, "unknown-%d", id);
	}
	if (!domain->name)
		return -ENOMEM;
	domain->flags |= DOMAIN_F_NAME_ALLOCATED;
	return 0;
}

struct irq_domain *__irq_domain_create(struct fwnode_handle *fwnode, unsigned int size, unsigned long max_hwirq,
				       const struct domain_operations *ops, void *host_data, int bus_token)
{
	auto *domain = static_cast<struct irq_domain *>(
		kzalloc(sizeof(struct irq_domain) + size * sizeof(struct irq_data *), GFP_KERNEL));
	if (!domain)
		return ERR_PTR<struct irq_domain>(-ENOMEM);
	if (irq_domain_set_name(domain, fwnode, bus_token)) {
		kfree(domain);
		return ERR_PTR<struct irq_domain>(-ENOMEM);
	}
	domain->fwnode = fwnode;
	INIT_RADIX_TREE(&domain->reverse_map_tree, GFP_KERNEL);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->bus_token = bus_token;
	domain->max_hwirq = max_hwirq;
	domain->linear_map_size = size;
	__mutex_init(&domain->mutex, "&domain->mutex", nullptr);
	domain->root = domain;
	if (ops && ops->alloc)
		domain->flags |= DOMAIN_F_HIERARCHY;
	return domain;
}

void irq_domain_publish(struct irq_domain *domain)
{
	mutex_lock(&domain_list_mutex);
	list_add(&domain->link, &irq_domain_list);
	mutex_unlock(&domain_list_mutex);
}

int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (WARN(hwirq >= domain->max_hwirq, "error: hwirq 0x%x is too large for %s\n", static_cast<int>(hwirq),
		 domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
					virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_free_levels(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		if (!irq_data)
			continue;
		struct irq_data *tmp = irq_data->parent;
		irq_data->parent = nullptr;
		irq_data->domain = nullptr;
		while (tmp) {
			struct irq_data *next = tmp->parent;
			kfree(tmp);
			tmp = next;
		}
	}
}

int irq_domain_alloc_levels(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			auto *level = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
			if (!level) {
				irq_domain_free_levels(virq, i + 1);
				return -ENOMEM;
			}
			level->irq = virq + i;
			level->shared = irq_data->shared;
			level->domain = parent;
			level->chip = &irq_chip_none;
			irq_data->parent = level;
			irq_data = level;
		}
	}
	return 0;
}

int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	int ret = 0;

	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;
		if (irqd->parent)
			ret = __irq_domain_activate_irq(irqd->parent, reserve);
		if (!ret && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			if (ret && irqd->parent && irqd->parent->domain && irqd->parent->domain->ops->deactivate) {
				// Undo the inner levels again.
				for (struct irq_data *p = irqd->parent; p && p->domain; p = p->parent)
					if (p->domain->ops->deactivate)
						p->domain->ops->deactivate(p->domain, p);
			}
		}
	}
	return ret;
}

void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
		if (irq_data->parent)
			__irq_domain_deactivate_irq(irq_data->parent);
	}
}

// Checks the levels of a fresh hierarchy and cuts it at a disconnected
// level: 0 or -22.
int irq_domain_trim_hierarchy(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	struct irq_data *tail = nullptr;

	if (!irq_data->chip || irq_data->chip == &irq_chip_none || IS_ERR(irq_data->chip))
		return -EINVAL;
	bool chipless = false;
	for (struct irq_data *d = irq_data->parent, *prev = irq_data; d; prev = d, d = d->parent) {
		const bool disconnected = IS_ERR(d->chip);
		if (disconnected && PTR_ERR(d->chip) != -ENOTCONN)
			return -EINVAL;
		if (!tail && !disconnected && (!d->chip || d->chip == &irq_chip_none))
			chipless = true;
		if (!tail && disconnected) {
			if (chipless)
				return -EINVAL;
			tail = prev;
		}
		else if (tail && !disconnected && d->chip && d->chip != &irq_chip_none)
			return -EINVAL;
	}
	if (!tail)
		return 0;
	pr_info("irq: IRQ%d: trimming hierarchy from %s\n", virq, tail->parent->domain->name);
	struct irq_data *cut = tail->parent;
	tail->parent = nullptr;
	while (cut) {
		struct irq_data *next = cut->parent;
		kfree(cut);
		cut = next;
	}
	return 0;
}

void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
	}
}
} // namespace

struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
					    const struct domain_operations *ops, void *host_data)
{
	struct irq_domain *d = __irq_domain_create(fwnode, size, size, ops, host_data, 0);
	if (IS_ERR(d))
		return nullptr;
	irq_domain_publish(d);
	return d;
}

struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    const struct domain_operations *ops, void *host_data)
{
	struct irq_domain *domain = irq_domain_create_linear(fwnode, size, ops, host_data);
	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		if (irq_alloc_descs(first_irq, first_irq, size, -1) < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, size);
	}
	return domain;
}

struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    unsigned long first_hwirq, const struct domain_operations *ops,
					    void *host_data)
{
	struct irq_domain *domain = irq_domain_create_linear(fwnode, first_hwirq + size, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, size);
	return domain;
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct domain_operations *ops,
					       void *host_data)
{
	struct irq_domain *d = __irq_domain_create(fwnode, size, size ? size : ~0UL, ops, host_data, 0);
	if (IS_ERR(d))
		return nullptr;
	d->flags |= flags;
	if (parent) {
		d->root = parent->root;
		d->parent = parent;
	}
	irq_domain_publish(d);
	return d;
}

void irq_domain_remove(struct irq_domain *domain)
{
	if (domain->exit)
		domain->exit(domain);
	mutex_lock(&domain_list_mutex);
	WARN_ON(!radix_tree_empty(&domain->reverse_map_tree));
	list_del(&domain->link);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	mutex_unlock(&domain_list_mutex);
	if (domain->flags & DOMAIN_F_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

void irq_set_default_host(struct irq_domain *domain) { irq_default_domain = domain; }
struct irq_domain *irq_get_default_host(void) { return irq_default_domain; }

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq)
{
	mutex_lock(&domain->root->mutex);
	int ret = irq_domain_associate_locked(domain, irq, hwirq);
	mutex_unlock(&domain->root->mutex);
	return ret;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_request *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
	unsigned int hint = hwirq % nr_irqs;
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
	struct irq_data *data;

	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return nullptr;
	if (hwirq < domain->linear_map_size)
		data = smp_load_acquire(&domain->linear_map[hwirq]);
	else
		data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->reverse_map_tree, hwirq));
	if (!data)
		return nullptr;
	if (irq)
		*irq = data->irq;
	return irq_data_to_desc(data);
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq = 0;

	return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_request *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", hwirq);
		return 0;
	}
	mutex_lock(&domain->root->mutex);
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (!virq) {
		int ret = irq_domain_alloc_descs(-1, 1, hwirq, -1, affinity);
		if (ret <= 0) {
			virq = 0;
		} else {
			virq = ret;
			if (irq_domain_associate_locked(domain, virq, hwirq)) {
				irq_free_descs(virq, 1);
				virq = 0;
			}
		}
	}
	mutex_unlock(&domain->root->mutex);
	return virq;
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain = irq_default_domain;
	unsigned long hwirq;
	unsigned int type = IRQ_TRIGGER_NONE;

	if (fwspec->fwnode) {
		mutex_lock(&domain_list_mutex);
		domain = nullptr;
		struct irq_domain *h;
		list_for_each_entry(h, &irq_domain_list, link) {
			if (h->fwnode == fwspec->fwnode) {
				domain = h;
				break;
			}
		}
		mutex_unlock(&domain_list_mutex);
	}
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	if (domain->ops->translate) {
		if (domain->ops->translate(domain, fwspec, &hwirq, &type))
			return 0;
	} else if (domain->ops->xlate) {
		if (domain->ops->xlate(domain, nullptr, fwspec->param, fwspec->param_count, &hwirq, &type))
			return 0;
	} else {
		hwirq = fwspec->param[0];
	}
	if (WARN_ON(type & ~IRQ_TRIGGER_SENSE_MASK))
		type &= IRQ_TRIGGER_SENSE_MASK;

	mutex_lock(&domain->root->mutex);
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		struct irq_data *d = irq_get_irq_data(virq);
		const unsigned int cur = d->shared->state & IRQLS_TRIGGER_MASK;
		if (type == IRQ_TRIGGER_NONE || type == cur)
			goto out;
		if (!(d->shared->state & IRQLS_TRIGGER_SET) || cur == IRQ_TRIGGER_NONE) {
			d->shared->state = (d->shared->state & ~IRQLS_TRIGGER_MASK) | type | IRQLS_TRIGGER_SET;
			goto out;
		}
		pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
		virq = 0;
		goto out;
	}
	if (domain->flags & DOMAIN_F_HIERARCHY) {
		mutex_unlock(&domain->root->mutex);
		int ret = irq_domain_alloc_irqs(domain, 1, -1, fwspec);
		mutex_lock(&domain->root->mutex);
		virq = ret > 0 ? ret : 0;
	} else {
		int ret = irq_domain_alloc_descs(-1, 1, hwirq, -1, nullptr);
		virq = ret > 0 ? ret : 0;
		if (virq && irq_domain_associate_locked(domain, virq, hwirq)) {
			irq_free_descs(virq, 1);
			virq = 0;
		}
	}
	if (virq) {
		struct irq_data *d = irq_get_irq_data(virq);
		if (WARN_ON(!d))
			virq = 0;
		else
			d->shared->state = (d->shared->state & ~IRQLS_TRIGGER_MASK) | type | IRQLS_TRIGGER_SET;
	}
out:
	mutex_unlock(&domain->root->mutex);
	return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	if (domain->flags & DOMAIN_F_HIERARCHY) {
		irq_domain_free_irqs(virq, 1);
		return;
	}
	mutex_lock(&domain->root->mutex);
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler_name(virq, nullptr, nullptr, nullptr);
	synchronize_irq(virq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, virq);
	const unsigned long hwirq = irq_data->hwirq;
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
	mutex_unlock(&domain->root->mutex);
	irq_free_descs(virq, 1);
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent) {
		if (d->domain == domain)
			return d;
	}
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  struct irq_chip *chip, void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);

	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	irq_data->chip = chip ? chip : &irq_chip_none;
	irq_data->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq, struct irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &irq_chip_none;
	irq_data->chip_data = nullptr;
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
	if (!domain->parent || !domain->parent->ops->alloc)
		return -ENOSYS;
	return domain->parent->ops->alloc(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		__irq_set_handler(virq + i, nullptr, 0, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_request *affinity)
{
	int virq, ret;

	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;
	mutex_lock(&domain->root->mutex);
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			ret = virq;
			goto out;
		}
	}
	ret = irq_domain_alloc_levels(domain, virq, nr_irqs);
	if (ret)
		goto out_free_desc;
	ret = domain->ops->alloc ? domain->ops->alloc(domain, virq, nr_irqs, arg) : -ENOSYS;
	if (ret < 0)
		goto out_free_levels;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = irq_domain_trim_hierarchy(virq + i);
		if (ret) {
			irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
			goto out_free_levels;
		}
	}
	for (unsigned int i = 0; i < nr_irqs; i++) {
		for (struct irq_data *d = irq_get_irq_data(virq + i); d; d = d->parent) {
			d->domain->mapcount++;
			irq_domain_set_mapping(d->domain, d->hwirq, d);
		}
		irq_clear_status_flags(virq + i, IRQ_NOREQUEST);
	}
	ret = virq;
	goto out;
out_free_levels:
	irq_domain_free_levels(virq, nr_irqs);
out_free_desc:
	irq_free_descs(virq, nr_irqs);
out:
	mutex_unlock(&domain->root->mutex);
	return ret;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);

	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;
	mutex_lock(&domain->root->mutex);
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_status_flags(virq + i, IRQ_NOREQUEST);
		irq_set_chip_and_handler_name(virq + i, nullptr, nullptr, nullptr);
		synchronize_irq(virq + i);
		for (struct irq_data *d = irq_get_irq_data(virq + i); d; d = d->parent) {
			if (!d->domain)
				continue;
			d->domain->mapcount--;
			irq_domain_clear_mapping(d->domain, d->hwirq);
		}
	}
	irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
	mutex_unlock(&domain->root->mutex);
	irq_domain_free_levels(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irq_data->shared->state & IRQLS_ACTIVATED)
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irq_data->shared->state |= IRQLS_ACTIVATED;
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irq_data->shared->state & IRQLS_ACTIVATED) {
		__irq_domain_deactivate_irq(irq_data);
		irq_data->shared->state &= ~IRQLS_ACTIVATED;
	}
}

int irq_domain_xlate_onecell(struct irq_domain *, void *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TRIGGER_NONE;
	return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *, void *, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? (intspec[1] & IRQ_TRIGGER_SENSE_MASK) : IRQ_TRIGGER_NONE;
	return 0;
}

int irq_domain_translate_twocell(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TRIGGER_SENSE_MASK;
	return 0;
}

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	auto *rec = static_cast<struct irqchip_fwnode_record *>(kzalloc(sizeof(struct irqchip_fwnode_record), GFP_KERNEL));
	if (!rec)
		return nullptr;
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!n) {
		kfree(rec);
		return nullptr;
	}
	rec->type = type;
	rec->name = n;
	rec->pa = pa;
	mutex_lock(&domain_list_mutex);
	list_add(&rec->link, &irqchip_fwnodes);
	mutex_unlock(&domain_list_mutex);
	return reinterpret_cast<struct fwnode_handle *>(rec);
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	mutex_lock(&domain_list_mutex);
	struct irqchip_fwnode_record *rec = to_irqchip_fwnode(fwnode);
	if (WARN_ON(!rec)) {
		mutex_unlock(&domain_list_mutex);
		return;
	}
	list_del(&rec->link);
	mutex_unlock(&domain_list_mutex);
	kfree(rec->name);
	kfree(rec);
}

const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	struct irqchip_fwnode_record *rec = to_irqchip_fwnode(const_cast<struct fwnode_handle *>(fwnode));
	return rec ? rec->name : nullptr;
}

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, int bus_token)
{
	struct irq_domain *h, *found = nullptr;

	mutex_lock(&domain_list_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		bool rc;
		if (h->ops->select && bus_token != DOMAIN_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwspec->fwnode && h->fwnode == fwspec->fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc) {
			found = h;
			break;
		}
	}
	mutex_unlock(&domain_list_mutex);
	return found;
}

struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, int bus_token)
{
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}

void irq_domain_update_bus_token(struct irq_domain *domain, int bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	mutex_lock(&domain_list_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (name) {
		if (domain->flags & DOMAIN_F_NAME_ALLOCATED)
			kfree(domain->name);
		domain->name = name;
		domain->flags |= DOMAIN_F_NAME_ALLOCATED;
	}
	mutex_unlock(&domain_list_mutex);
}

int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *irqd = irq_domain_get_irq_data(domain, virq);

	if (!irqd)
		return -EINVAL;
	irqd->chip = ERR_PTR<struct irq_chip>(-ENOTCONN);
	return 0;
}

int irq_domain_translate_onecell(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TRIGGER_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, void *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	struct irq_fwspec fwspec = {};
	fwspec.param_count = static_cast<int>(intsize > 16 ? 16 : intsize);
	for (int i = 0; i < fwspec.param_count; i++)
		fwspec.param[i] = intspec[i];
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}
