// Kernel and module parameters: typed variables that can be set from the
// boot command line, from a module's load arguments and through
// /sys/module/NAME/parameters.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct module;
struct kernel_param;

// The parameter may be given without a value ("name" alone).
constexpr unsigned int KERNEL_PARAM_OPS_FL_NOARG = 1U << 0;

// Bits of kernel_param::flags.
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1U << 0; // setting it taints the kernel
constexpr u8 KERNEL_PARAM_FL_HWPARAM = 1U << 1;

struct kernel_param_ops {
	unsigned int flags;
	// Value text (null when given without value) into the variable:
	// 0 or a negative error.
	int (*set)(const char *val, const struct kernel_param *kp);
	// The value as text into a page-sized buffer: bytes written or an error.
	int (*get)(char *buffer, const struct kernel_param *kp);
	// Releases what set allocated (optional).
	void (*free)(void *arg);
};

// A fixed-size string parameter: capacity including the terminator.
struct kparam_string {
	unsigned int maxlen;
	char *string;
};

// An array parameter: at most max elements of elemsize bytes set with ops;
// num receives the element count (optional).
struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level; // initcall level at which it is applied, -1 for none
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

// The kernel's own table, built by the linker from every declaration.
extern "C" __weak const struct kernel_param __start___param[], __stop___param[];

// A built-in component's version, shown as /sys/module/<name>/version.
struct module_version_attribute {
	const char *module_name;
	const char *version;
};
extern "C" __weak const struct module_version_attribute __start___modver[], __stop___modver[];
#define MODULE_VERSION_OF(name, ver)                                                                   \
	[[gnu::used, gnu::section("__modver"), gnu::aligned(sizeof(void *))]] static const struct         \
	module_version_attribute __modver_##name = {#name, ver}

// Typed operations.
extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int,
	param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_hexint, param_ops_charp,
	param_ops_bool, param_ops_bool_enable_only, param_ops_invbool, param_ops_bint, param_ops_string,
	param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

// The owner's parameter lock (the global one for built-in parameters).
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

// Parameter names compare with "-" and "_" as the same character.
bool parameqn(const char *name1, const char *name2, size_t n);
bool parameq(const char *name1, const char *name2);

// Handler of words no parameter of the table claims: 0 accepts the word.
using parse_unknown_fn = int (*)(char *param, char *val, const char *doing, void *arg);

// Splits args into words and sets the parameters of the table whose level
// lies in [min_level, max_level]. Returns null when everything was taken,
// the text after a "--" word, or an error pointer with the last error.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

// Calls the free operation of each parameter (a module going away).
void module_destroy_params(const struct kernel_param *params, unsigned num);

// What a parameter's file under /sys/module shows and stores.
int param_attr_show(const struct kernel_param *kp, char *buf);
int param_attr_store(const struct kernel_param *kp, const char *buf, size_t len);

// The variable type each typed operation expects.
using param_type_byte = unsigned char;
using param_type_short = short;
using param_type_ushort = unsigned short;
using param_type_int = int;
using param_type_uint = unsigned int;
using param_type_long = long;
using param_type_ulong = unsigned long;
using param_type_ullong = unsigned long long;
using param_type_hexint = unsigned int;
using param_type_charp = char *;
using param_type_bool = bool;
using param_type_bool_enable_only = bool;
using param_type_invbool = bool;
using param_type_bint = int;

// Prefix of the parameters a file declares: a component defines it as its
// name and "." before including this header; the kernel's own have none.
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                                 \
	static const char __param_str_##name[] = prefix #name;                                           \
	static_assert((perm) >= 0 && (perm) <= 0777 && !((perm) & 2), "parameter files are not world-writable"); \
	[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void *))]] static const struct kernel_param \
		__param_##name = {__param_str_##name, nullptr, ops, static_cast<u16>(perm), level, flags,   \
				  {(void *)(arg)}}

#define module_param_cb(name, ops, arg, perm) __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)
#define __level_param_cb(name, ops, arg, perm, level) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 1)
#define subsys_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 4)
#define device_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 6)

#define __param_check(value, type) \
	static_assert(__is_same(decltype(value), param_type_##type), "parameter variable of the wrong type")

#define module_param_named(name, value, type, perm) \
	__param_check(value, type);                  \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param_named_unsafe(name, value, type, perm) \
	__param_check(value, type);                         \
	module_param_cb_unsafe(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

// A kernel parameter without prefix, whatever the file's prefix.
#define core_param(name, var, type, perm) \
	__param_check(var, type);          \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)

#define module_param_string(name, string, len, perm)                                           \
	static const struct kparam_string __param_string_##name = {len, string};               \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, &__param_string_##name, perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)                                      \
	static_assert(__is_same(__typeof__((array)[0]), param_type_##type), "array of the wrong type"); \
	static const struct kparam_array __param_arr_##name = {                                      \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump, &param_ops_##type, (array)}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
