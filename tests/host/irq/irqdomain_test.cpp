// Interrupt domains: flat mappings through the linear map and the tree,
// firmware specifiers, hierarchies with a disconnected level, and names.
#include <string>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/irqdesc.h>
#include <kavro/irqdomain.h>
#include <kavro/radix-tree.h>
#include "host_layer.h"

namespace {
int map_result;
int map_calls;

int fake_map(struct irq_domain *d, unsigned int virq, unsigned long hw)
{
	map_calls++;
	if (map_result)
		return map_result;
	irq_set_chip_and_handler_name(virq, &dummy_irq_chip, handle_simple_irq, nullptr);
	return 0;
}

const struct domain_operations flat_ops = {.map = fake_map, .xlate = irq_domain_xlate_onetwocell};

// The reverse map's tree needs the radix-tree node cache, as in the kernel.
class IrqDomain : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool ready;
		if (!ready) {
			radix_tree_init();
			ready = true;
		}
	}
};

TEST_F(IrqDomain, FlatMappingsResolveThroughMapAndTree)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr);
	ASSERT_NE(d, nullptr);
	// A linear map of 4 entries: larger hardware numbers use the tree, up
	// to the domain's limit.
	d->max_hwirq = 64;
	map_result = 0;
	map_calls = 0;
	unsigned int a = irq_create_mapping(d, 2);
	unsigned int b = irq_create_mapping(d, 40);
	ASSERT_NE(a, 0u);
	ASSERT_NE(b, 0u);
	EXPECT_EQ(irq_create_mapping(d, 2), a);
	EXPECT_EQ(map_calls, 2);
	EXPECT_EQ(irq_find_mapping(d, 2), a);
	EXPECT_EQ(irq_find_mapping(d, 40), b);
	EXPECT_EQ(irq_find_mapping(d, 3), 0u);
	EXPECT_EQ(irq_resolve_mapping(d, 40), irq_to_desc(b));
	EXPECT_FALSE(irq_check_status_bit(a, IRQ_NOREQUEST));

	// A reserved line stays unmapped silently; other refusals are logged.
	host::printk_clear();
	map_result = -EPERM;
	EXPECT_EQ(irq_create_mapping(d, 3), 0u);
	EXPECT_EQ(std::string(host::printk_log()), "");
	map_result = -EINVAL;
	EXPECT_EQ(irq_create_mapping(d, 3), 0u);
	EXPECT_NE(std::string(host::printk_log()).find("didn't like hwirq-0x3"), std::string::npos);
	map_result = 0;

	irq_dispose_mapping(a);
	irq_dispose_mapping(b);
	EXPECT_EQ(irq_find_mapping(d, 2), 0u);
	EXPECT_EQ(irq_to_desc(a), nullptr);
	irq_domain_remove(d);
}

TEST_F(IrqDomain, FirmwareSpecifierTypeMismatch)
{
	struct fwnode_handle *node = irq_domain_alloc_named_fwnode("FAKE-PIC");
	ASSERT_NE(node, nullptr);
	EXPECT_STREQ(irqchip_fwnode_get_name(node), "FAKE-PIC");
	struct irq_domain *d = irq_domain_create_linear(node, 16, &flat_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->name, "FAKE-PIC");
	EXPECT_EQ(irq_find_matching_fwnode(node, DOMAIN_BUS_ANY), d);
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = node;
	fwspec.param_count = 2;
	fwspec.param[0] = 5;
	fwspec.param[1] = IRQ_TRIGGER_LEVEL_HIGH;
	unsigned int virq = irq_create_fwspec_mapping(&fwspec);
	ASSERT_NE(virq, 0u);
	EXPECT_EQ(irq_get_irq_data(virq)->shared->state & IRQLS_TRIGGER_MASK, IRQ_TRIGGER_LEVEL_HIGH);
	// The same line with the same type: the same number.
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), virq);
	host::printk_clear();
	fwspec.param[1] = IRQ_TRIGGER_EDGE_RISING;
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u);
	EXPECT_NE(std::string(host::printk_log()).find("irq: type mismatch, failed to map hwirq-5 for <no-node>!"),
		  std::string::npos);
	irq_domain_update_bus_token(d, DOMAIN_BUS_WIRED);
	EXPECT_STREQ(d->name, "FAKE-PIC-1");
	irq_dispose_mapping(virq);
	irq_domain_remove(d);
	irq_domain_free_fwnode(node);
}

// A two-level hierarchy whose inner level disconnects itself.
struct irq_chip outer_chip = {.name = "outer"};
struct irq_chip inner_chip = {.name = "inner"};
bool disconnect_inner;

int inner_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++) {
		if (disconnect_inner)
			irq_domain_disconnect_hierarchy(d, virq + i);
		else
			irq_domain_set_hwirq_and_chip(d, virq + i, 100 + i, &inner_chip, nullptr);
	}
	return 0;
}

int outer_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 7 + i, &outer_chip, nullptr);
	return 0;
}

void common_free(struct irq_domain *d, unsigned int virq, unsigned int nr) { irq_domain_free_irqs_common(d, virq, nr); }
void inner_free(struct irq_domain *d, unsigned int virq, unsigned int nr) {}

const struct domain_operations inner_ops = {.alloc = inner_alloc, .free = inner_free};
const struct domain_operations outer_ops = {.alloc = outer_alloc, .free = common_free};

TEST_F(IrqDomain, HierarchyIsTrimmedAtADisconnectedLevel)
{
	struct irq_domain *inner = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &inner_ops, nullptr);
	struct irq_domain *outer = irq_domain_create_hierarchy(inner, 0, 16, nullptr, &outer_ops, nullptr);
	ASSERT_NE(inner, nullptr);
	ASSERT_NE(outer, nullptr);
	EXPECT_EQ(outer->root, inner);

	disconnect_inner = false;
	int virq = irq_domain_alloc_irqs(outer, 2, -1, nullptr);
	ASSERT_GT(virq, 0);
	struct irq_data *d = irq_get_irq_data(virq);
	ASSERT_NE(d->parent, nullptr);
	EXPECT_EQ(d->parent->chip, &inner_chip);
	EXPECT_EQ(irq_domain_get_irq_data(inner, virq + 1)->hwirq, 101u);
	EXPECT_EQ(irq_find_mapping(inner, 101), static_cast<unsigned int>(virq + 1));
	irq_domain_free_irqs(virq, 2);
	EXPECT_EQ(irq_to_desc(virq), nullptr);

	disconnect_inner = true;
	host::printk_clear();
	virq = irq_domain_alloc_irqs(outer, 1, -1, nullptr);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(irq_get_irq_data(virq)->parent, nullptr);
	EXPECT_NE(std::string(host::printk_log()).find("trimming hierarchy from " + std::string(inner->name)),
		  std::string::npos);
	irq_domain_free_irqs(virq, 1);
	irq_domain_remove(outer);
	irq_domain_remove(inner);
}

} // namespace
