// /sys/module: one directory per built-in component that has parameters
// with a mode or a version, with its "uevent" file, its "version" and
// "parameters" with one file per such parameter, read and written through
// the parameter's own operations.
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

// A file of a component's own directory, with its own show and store.
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk, const char *buf, size_t count);
};

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *mattr = container_of(attr, struct module_attribute, attr);
	if (!mattr->show)
		return -EIO;
	return mattr->show(mattr, container_of(kobj, struct module_kobject, kobj), buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *mattr = container_of(attr, struct module_attribute, attr);
	if (!mattr->store)
		return -EIO;
	return mattr->store(mattr, container_of(kobj, struct module_kobject, kobj), buf, count);
}

const struct sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store};

// "uevent": writing asks for a synthetic event about the component.
ssize_t uevent_store(struct module_attribute *, struct module_kobject *mk, const char *buf, size_t count)
{
	const int err = kobject_synth_uevent(&mk->kobj, buf, count);
	return err ? err : static_cast<ssize_t>(count);
}
struct module_attribute module_uevent = {{"uevent", 0200}, nullptr, uevent_store};

// "version" of a component that declares one.
struct module_version_file {
	struct module_attribute mattr;
	const char *version;
};
ssize_t version_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	return sysfs_emit(buf, "%s\n", container_of(mattr, struct module_version_file, mattr)->version);
}

// Built-in components live for ever.
void module_kobj_release(struct kobject *) {}
const struct kobject_type module_ktype = {module_kobj_release, &module_sysfs_ops};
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
	if (sysfs_create_file_ns(&mk->kobj, &module_uevent.attr, nullptr)) {
		pr_crit("Adding module '%.*s' to sysfs failed (%d), the system may be unstable.\n", static_cast<int>(len),
			name, -ENOMEM);
		kobject_put(&mk->kobj);
		return nullptr;
	}
	list_add_tail(&mk->link, &module_kobjects);
	return mk;
}

// Gives each built-in component that declares a version its "version" file.
void version_sysfs_builtin(void)
{
	for (const struct module_version_attribute *vattr = __start___modver; vattr < __stop___modver; vattr++) {
		struct module_kobject *mk = locate_module_kobject(vattr->module_name, strlen(vattr->module_name));
		if (!mk)
			continue;
		auto *vf = static_cast<struct module_version_file *>(kzalloc(sizeof(struct module_version_file), GFP_KERNEL));
		if (vf) {
			vf->mattr.attr.name = "version";
			vf->mattr.attr.mode = 0444;
			vf->mattr.show = version_show;
			vf->version = vattr->version;
		}
		if (!vf || sysfs_create_file_ns(&mk->kobj, &vf->mattr.attr, nullptr)) {
			WARN_ONCE(1, "version_sysfs_builtin: cannot add version of %s\n", vattr->module_name);
			kfree(vf);
		}
	}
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
	version_sysfs_builtin();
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
