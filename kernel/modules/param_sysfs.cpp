// /sys/module: one directory per built-in component that has parameters
// with a mode, and in it "parameters" with one file per such parameter,
// read and written through the parameter's own operations.
#include <kavro/container_of.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/moduleparam.h>
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {
struct kset *module_kset;

// A component's directory and its "parameters" directory.
struct module_kobject {
	struct kobject kobj;
	struct kobject params;
	bool params_added;
	struct list_head link;
};

// One parameter file.
struct param_attribute {
	struct attribute attr;
	const struct kernel_param *param;
};

LIST_HEAD(module_kobjects);

ssize_t param_show(struct kobject *, struct attribute *attr, char *buf)
{
	return param_attr_show(container_of(attr, struct param_attribute, attr)->param, buf);
}

ssize_t param_store(struct kobject *, struct attribute *attr, const char *buf, size_t count)
{
	return param_attr_store(container_of(attr, struct param_attribute, attr)->param, buf, count);
}

const struct sysfs_ops param_sysfs_ops = {param_show, param_store};

// Built-in components live for ever.
void module_kobj_release(struct kobject *) {}
const struct kobject_type module_ktype = {module_kobj_release, nullptr};
const struct kobject_type module_params_ktype = {module_kobj_release, &param_sysfs_ops};

// The component's directory, made on first use; null when it cannot be.
struct module_kobject *locate_module_kobject(const char *name, size_t len)
{
	struct module_kobject *mk;
	list_for_each_entry(mk, &module_kobjects, link) {
		if (strlen(mk->kobj.name) == len && !memcmp(mk->kobj.name, name, len))
			return mk;
	}
	mk = static_cast<struct module_kobject *>(kzalloc(sizeof(*mk), GFP_KERNEL));
	if (!mk)
		return nullptr;
	mk->kobj.kset = module_kset;
	const int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%.*s", static_cast<int>(len), name);
	if (err) {
		pr_crit("Adding module '%.*s' to sysfs failed (%d), the system may be unstable.\n", static_cast<int>(len),
			name, err);
		kobject_put(&mk->kobj);
		return nullptr;
	}
	list_add_tail(&mk->link, &module_kobjects);
	return mk;
}

// Adds the parameter's file to the component's "parameters" directory.
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	if (!mk->params_added) {
		const int err = kobject_init_and_add(&mk->params, &module_params_ktype, &mk->kobj, "parameters");
		if (err)
			return err;
		mk->params_added = true;
	}
	auto *pattr = static_cast<struct param_attribute *>(kzalloc(sizeof(struct param_attribute), GFP_KERNEL));
	if (!pattr)
		return -ENOMEM;
	pattr->attr.name = name;
	pattr->attr.mode = kp->perm;
	pattr->param = kp;
	const int err = sysfs_create_file_ns(&mk->params, &pattr->attr, nullptr);
	if (err)
		kfree(pattr);
	return err;
}

int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", nullptr, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", "kernel/params", __LINE__);
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(param_sysfs_init);

// Every built-in parameter with a mode gets its file: "component.name" in
// the component's directory as "name", names without a component in
// "kernel".
int __init param_sysfs_builtin_init(void)
{
	if (!module_kset)
		return -ENOMEM;
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (!kp->perm)
			continue;
		const char *dot = strchr(kp->name, '.');
		const char *module = dot ? kp->name : "kernel";
		const size_t len = dot ? static_cast<size_t>(dot - kp->name) : strlen("kernel");
		struct module_kobject *mk = locate_module_kobject(module, len);
		if (!mk)
			continue;
		const int err = add_sysfs_param(mk, kp, dot ? dot + 1 : kp->name);
		if (err)
			panic("param_sysfs_builtin_init: cannot add %s (%d)\n", kp->name, err);
	}
	return 0;
}
late_initcall(param_sysfs_builtin_init);
} // namespace
