// Interrupt domains: the translation of one controller's hardware numbers
// into interrupt numbers, flat or stacked into hierarchies.
#pragma once

#include <kavro/irq.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/radix-tree.h>

struct fwnode_handle;
struct device;
struct irq_desc;

struct irq_fwspec {
	struct fwnode_handle *fwnode;
	int param_count;
	u32 param[16];
};
using fwspec_record = struct irq_fwspec;

struct domain_operations {
	int (*match)(struct irq_domain *d, void *node, int bus_token);
	int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, int bus_token);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type);
	int (*alloc)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(struct irq_domain *d, struct irq_data *irqd, bool reserve);
	void (*deactivate)(struct irq_domain *d, struct irq_data *irq_data);
	int (*translate)(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
			 unsigned int *out_type);
};

constexpr unsigned int DOMAIN_F_HIERARCHY = 0x1;
constexpr unsigned int DOMAIN_F_NAME_ALLOCATED = 0x2;
constexpr unsigned int DOMAIN_F_NO_MAP = 0x40;
constexpr unsigned int DOMAIN_F_MSI_DEVICE = 0x200;

constexpr int DOMAIN_BUS_ANY = 0;
constexpr int DOMAIN_BUS_WIRED = 1;

struct irq_domain {
	struct list_head link;
	const char *name;
	const struct domain_operations *ops;
	void *host_data;
	unsigned int flags;
	unsigned int mapcount;
	struct mutex mutex;
	struct irq_domain *root;
	struct fwnode_handle *fwnode;
	int bus_token;
	void *gc;
	struct device *dev;
	struct device *pm_dev;
	struct irq_domain *parent;
	const void *msi_parent_operations;
	void (*exit)(struct irq_domain *d);
	unsigned long max_hwirq;
	unsigned int linear_map_size;
	radix_tree_root reverse_map_tree;
	struct irq_data *linear_map[];
};

struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, const struct domain_operations *ops,
					    void *host_data);
struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
					    const struct domain_operations *ops, void *host_data);
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, unsigned long first_hwirq,
					    const struct domain_operations *ops, void *host_data);
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct domain_operations *ops,
					       void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_get_default_host(void);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count);
unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_request *affinity);
inline unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
void irq_dispose_mapping(unsigned int virq);
struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq, unsigned int *irq);
inline struct irq_desc *irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	return __irq_resolve_mapping(domain, hwirq, nullptr);
}
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_request *affinity);
inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				 void *arg);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  struct irq_chip *chip, void *chip_data);
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq, struct irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(struct irq_data *irq_data);
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);
int irq_domain_alloc_descs(int virq, unsigned int nr_irqs, unsigned long hwirq, int node,
			   const struct irq_affinity_request *affinity);

int irq_domain_xlate_onecell(struct irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);

// Firmware nodes for controllers that firmware does not describe.
constexpr unsigned int IRQCHIP_FWNODE_REAL = 0;
constexpr unsigned int IRQCHIP_FWNODE_NAMED = 1;
constexpr unsigned int IRQCHIP_FWNODE_NAMED_ID = 2;
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
inline struct fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);
const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode);
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, int bus_token);
struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, int bus_token);
void irq_domain_update_bus_token(struct irq_domain *domain, int bus_token);
int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq);
int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
