// Kernel and module parameters: the word parser shared by the boot command
// line, module load arguments and the per-level passes of start-up, and the
// typed set/get operations behind every declared parameter.
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <x86/page.h>

namespace {

// The longest value a text-pointer parameter takes.
constexpr size_t MAX_CHARP_LEN = 1024;

// String values copied at run time, told apart from values that point into
// the preserved command line.
struct kmalloced_param {
	struct list_head list;
	char val[];
};
LIST_HEAD(kmalloced_params);
DEFINE_SPINLOCK(kmalloced_params_lock);

// Lock of the built-in parameters (modules have their own).
DEFINE_MUTEX(param_lock);

void *kmalloc_parameter(size_t size)
{
	auto *p = static_cast<struct kmalloced_param *>(kmalloc(sizeof(struct kmalloced_param) + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	spin_lock(&kmalloced_params_lock);
	list_add(&p->list, &kmalloced_params);
	spin_unlock(&kmalloced_params_lock);
	return p->val;
}

// Releases a value if it was allocated here; others are left alone.
void maybe_kfree_parameter(void *param)
{
	struct kmalloced_param *p, *found = nullptr;

	spin_lock(&kmalloced_params_lock);
	list_for_each_entry(p, &kmalloced_params, list) {
		if (p->val == param) {
			list_del(&p->list);
			found = p;
			break;
		}
	}
	spin_unlock(&kmalloced_params_lock);
	kfree(found);
}

char dash2underscore(char c) { return c == '-' ? '_' : c; }

int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params, unsigned num_params,
	      s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown)
{
	for (unsigned i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		if (params[i].flags & KERNEL_PARAM_FL_UNSAFE) {
			pr_notice("Setting dangerous option %s - tainting kernel\n", param);
			add_taint(TAINT_USER, LOCKDEP_STILL_OK);
		}
		const int err = params[i].ops->set(val, &params[i]);
		kernel_param_unlock(params[i].mod);
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

// Integer parameters: parse in any base, print in the table's format.
template <typename T, int (*strto)(const char *, unsigned int, T *)>
int param_set_num(const char *val, const struct kernel_param *kp)
{
	return strto(val, 0, static_cast<T *>(kp->arg));
}

int param_array_set(const char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
void param_array_free(void *arg);

} // namespace

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num, s16 min_level,
		 s16 max_level, void *arg, parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		// "--" ends the parameters: the rest is someone else's.
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;
		const bool irq_was_disabled = arch_irqs_disabled();
		const int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !arch_irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = ERR_PTR<char>(ret);
	}
	return err;
}

int param_set_byte(const char *val, const struct kernel_param *kp) { return param_set_num<u8, kstrtou8>(val, kp); }
int param_get_byte(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%hhu\n", *static_cast<u8 *>(kp->arg));
}
int param_set_short(const char *val, const struct kernel_param *kp) { return param_set_num<s16, kstrtos16>(val, kp); }
int param_get_short(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%hi\n", *static_cast<short *>(kp->arg));
}
int param_set_ushort(const char *val, const struct kernel_param *kp) { return param_set_num<u16, kstrtou16>(val, kp); }
int param_get_ushort(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%hu\n", *static_cast<unsigned short *>(kp->arg));
}
int param_set_int(const char *val, const struct kernel_param *kp) { return param_set_num<int, kstrtoint>(val, kp); }
int param_get_int(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%i\n", *static_cast<int *>(kp->arg));
}
int param_set_uint(const char *val, const struct kernel_param *kp)
{
	return param_set_num<unsigned int, kstrtouint>(val, kp);
}
int param_get_uint(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%u\n", *static_cast<unsigned int *>(kp->arg));
}
int param_set_long(const char *val, const struct kernel_param *kp) { return param_set_num<long, kstrtol>(val, kp); }
int param_get_long(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%li\n", *static_cast<long *>(kp->arg));
}
int param_set_ulong(const char *val, const struct kernel_param *kp)
{
	return param_set_num<unsigned long, kstrtoul>(val, kp);
}
int param_get_ulong(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%lu\n", *static_cast<unsigned long *>(kp->arg));
}
int param_set_ullong(const char *val, const struct kernel_param *kp)
{
	return param_set_num<unsigned long long, kstrtoull>(val, kp);
}
int param_get_ullong(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%llu\n", *static_cast<unsigned long long *>(kp->arg));
}
int param_set_hexint(const char *val, const struct kernel_param *kp) { return param_set_uint(val, kp); }
int param_get_hexint(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%#08x\n", *static_cast<unsigned int *>(kp->arg));
}

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max)
{
	unsigned int num;

	if (!val)
		return -EINVAL;
	const int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*static_cast<unsigned int *>(kp->arg) = num;
	return 0;
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
	char **slot = static_cast<char **>(kp->arg);

	if (!val)
		return -EINVAL;
	const size_t len = strnlen(val, MAX_CHARP_LEN + 1);
	if (len > MAX_CHARP_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	maybe_kfree_parameter(*slot);
	// Before the allocator is up the value stays in the command line, which
	// is kept for good.
	if (slab_is_available()) {
		char *copy = static_cast<char *>(kmalloc_parameter(len + 1));
		if (!copy) {
			*slot = nullptr;
			return -ENOMEM;
		}
		memcpy(copy, val, len + 1);
		*slot = copy;
	} else {
		*slot = const_cast<char *>(val);
	}
	return 0;
}
int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	const char *s = *static_cast<char **>(kp->arg);
	return scnprintf(buffer, PAGE_SIZE, "%s\n", s ?: "(null)");
}
void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	// No value means true.
	if (!val)
		val = "1";
	return kstrtobool(val, static_cast<bool *>(kp->arg));
}
int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool *orig = static_cast<bool *>(kp->arg);
	bool new_value;
	struct kernel_param dummy = *kp;

	dummy.arg = &new_value;
	const int err = param_set_bool(val, &dummy);
	if (err)
		return err;
	// Once on, it stays on.
	if (!new_value && *orig)
		return -EROFS;
	*orig = new_value;
	return 0;
}

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool boolval;
	struct kernel_param dummy = *kp;

	dummy.arg = &boolval;
	const int err = param_set_bool(val, &dummy);
	if (!err)
		*static_cast<bool *>(kp->arg) = !boolval;
	return err;
}
int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	struct kernel_param dummy = *kp;

	dummy.arg = &v;
	const int err = param_set_bool(val, &dummy);
	if (!err)
		*static_cast<int *>(kp->arg) = v;
	return err;
}

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	if (!val)
		return -EINVAL;
	if (strnlen(val, kps->maxlen) == kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}
int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n", kp->str->string);
}

namespace {

int param_array(struct module *mod, const char *name, const char *val, unsigned int min, unsigned int max,
		void *elem, int elemsize, int (*set)(const char *, const struct kernel_param *), s16 level,
		unsigned int *num)
{
	struct kernel_param kp = {};
	char save;
	int len;

	// Elements are set through a copy that points at each slot in turn.
	kp.name = name;
	kp.arg = elem;
	kp.level = level;
	*num = 0;
	// Split the text at each comma, in place.
	do {
		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		len = static_cast<int>(strcspn(val, ","));
		save = val[len];
		const_cast<char *>(val)[len] = '\0';
		WARN_ON(!mutex_is_locked(&param_lock));
		const int ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = static_cast<char *>(kp.arg) + elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		pr_err("%s: needs at least %i arguments\n", name, min);
		return -EINVAL;
	}
	return 0;
}

int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;

	if (!val)
		return -EINVAL;
	return param_array(kp->mod, kp->name, val, 1, arr->max, arr->elem, static_cast<int>(arr->elemsize),
			   arr->ops->set, kp->level, arr->num ?: &temp_num);
}

int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	struct kernel_param p = *kp;
	int off = 0;

	for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
		// The previous element's new line becomes the separator.
		if (i)
			buffer[off - 1] = ',';
		p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
		WARN_ON(!mutex_is_locked(&param_lock));
		const int ret = arr->ops->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

void param_array_free(void *arg)
{
	const auto *arr = static_cast<const struct kparam_array *>(arg);

	if (arr->ops->free)
		for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

} // namespace

#define DEFINE_PARAM_OPS(type, fl)                                                              \
	const struct kernel_param_ops param_ops_##type = {fl, param_set_##type, param_get_##type, nullptr}

DEFINE_PARAM_OPS(byte, 0);
DEFINE_PARAM_OPS(short, 0);
DEFINE_PARAM_OPS(ushort, 0);
DEFINE_PARAM_OPS(int, 0);
DEFINE_PARAM_OPS(uint, 0);
DEFINE_PARAM_OPS(long, 0);
DEFINE_PARAM_OPS(ulong, 0);
DEFINE_PARAM_OPS(ullong, 0);
DEFINE_PARAM_OPS(hexint, 0);
DEFINE_PARAM_OPS(bool, KERNEL_PARAM_OPS_FL_NOARG);
DEFINE_PARAM_OPS(invbool, 0);
const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};
const struct kernel_param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
							    param_get_bool, nullptr};
const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};
const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};
const struct kernel_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

void kernel_param_lock(struct module *mod)
{
	// Modules carry their own lock once the loader exists; until then every
	// parameter is a built-in one.
	mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod) { mutex_unlock(&param_lock); }

void module_destroy_params(const struct kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

int param_attr_show(const struct kernel_param *kp, char *buf)
{
	if (!kp->ops->get)
		return -EPERM;
	kernel_param_lock(kp->mod);
	const int count = kp->ops->get(buf, kp);
	kernel_param_unlock(kp->mod);
	return count;
}

int param_attr_store(const struct kernel_param *kp, const char *buf, size_t len)
{
	if (!kp->ops->set)
		return -EPERM;
	kernel_param_lock(kp->mod);
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	const int err = kp->ops->set(buf, kp);
	kernel_param_unlock(kp->mod);
	return err ? err : static_cast<int>(len);
}
