// The reboot settings user space reaches: the Ctrl-Alt-Del process and
// its cad_pid sysctl, and the /sys/kernel/reboot files.
#include <kavro/capability.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/kstrtox.h>
#include <kavro/pid.h>
#include <kavro/rcupdate.h>
#include <kavro/reboot.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/sysfs.h>
#include <kavro/task_struct.h>

#include "init/init_steps.h"

struct pid *cad_pid;

int kill_cad_pid(int sig, int priv) { return kill_pid(READ_ONCE(cad_pid), sig, priv); }

void set_cad_pid_to_current(void) { cad_pid = get_pid(task_pid(current)); }

namespace {
// The cad_pid sysctl: the process's number in the reader's name space.
int proc_do_cad_pid(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int tmp = pid_vnr(READ_ONCE(cad_pid));
	struct ctl_table number = *table;
	number.data = &tmp;
	number.maxlen = sizeof(tmp);
	const int r = proc_dointvec(&number, write, buffer, lenp, ppos);
	if (write && !r) {
		struct pid *new_pid = find_get_pid(tmp);
		if (!new_pid)
			return -ESRCH;
		struct pid *old = __atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_ACQ_REL);
		// Readers may still hold the old one under RCU.
		synchronize_rcu();
		put_pid(old);
	}
	return r;
}

const struct ctl_table kern_cad_table[] = {
	{"cad_pid", nullptr, sizeof(int), 0600, proc_do_cad_pid, nullptr, nullptr, nullptr},
};

int __init kernel_cad_sysctl_init()
{
	__register_sysctl_init("kernel", kern_cad_table, "kern_cad_table", ARRAY_SIZE(kern_cad_table));
	return 0;
}
} // namespace
late_initcall(kernel_cad_sysctl_init);

// /sys/kernel/reboot: mode, type, cpu and force. Reading shows the setting;
// writing needs the boot capability, and an accepted write means the
// architecture's built-in defaults no longer apply.
namespace {
struct reboot_word {
	const char *name;
	int value;
};
constexpr struct reboot_word mode_words[] = {
	{"cold", REBOOT_COLD}, {"warm", REBOOT_WARM}, {"hard", REBOOT_HARD},
	{"soft", REBOOT_SOFT}, {"gpio", REBOOT_GPIO},
};
constexpr struct reboot_word type_words[] = {
	{"triple", BOOT_TRIPLE}, {"kbd", BOOT_KBD}, {"bios", BOOT_BIOS},
	{"acpi", BOOT_ACPI},	 {"efi", BOOT_EFI}, {"pci", BOOT_CF9_FORCE},
};

template <size_t N>
const char *word_name(const struct reboot_word (&words)[N], int value)
{
	for (const auto &w : words)
		if (w.value == value)
			return w.name;
	return "undefined";
}

// A word matches when the text starts with it.
template <size_t N>
int word_value(const struct reboot_word (&words)[N], const char *buf, int *value)
{
	for (const auto &w : words) {
		if (!strncmp(buf, w.name, strlen(w.name))) {
			*value = w.value;
			return 0;
		}
	}
	return -EINVAL;
}

struct attribute reboot_mode_attr = {"mode", 0644};
struct attribute reboot_type_attr = {"type", 0644};
struct attribute reboot_cpu_attr = {"cpu", 0644};
struct attribute reboot_force_attr = {"force", 0644};
struct attribute *reboot_attrs[] = {&reboot_mode_attr, &reboot_type_attr, &reboot_cpu_attr, &reboot_force_attr,
				    nullptr};
const struct attribute_group reboot_attr_group = {reboot_attrs};

ssize_t reboot_show(struct kobject *, struct attribute *attr, char *buf)
{
	if (attr == &reboot_mode_attr)
		return sysfs_emit(buf, "%s\n", word_name(mode_words, reboot_mode));
	if (attr == &reboot_type_attr)
		return sysfs_emit(buf, "%s\n", word_name(type_words, reboot_type));
	if (attr == &reboot_cpu_attr)
		return sysfs_emit(buf, "%d\n", reboot_cpu);
	return sysfs_emit(buf, "%d\n", reboot_force);
}

ssize_t reboot_store(struct kobject *, struct attribute *attr, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	int value;
	if (attr == &reboot_mode_attr) {
		if (word_value(mode_words, buf, &value))
			return -EINVAL;
		reboot_mode = static_cast<enum reboot_mode>(value);
	} else if (attr == &reboot_type_attr) {
		if (word_value(type_words, buf, &value))
			return -EINVAL;
		reboot_type = static_cast<enum reboot_type>(value);
	} else if (attr == &reboot_cpu_attr) {
		unsigned int cpu;
		if (kstrtouint(buf, 0, &cpu))
			return -EINVAL;
		if (cpu >= nr_cpu_ids)
			return -ERANGE;
		reboot_cpu = static_cast<int>(cpu);
	} else {
		bool res;
		if (kstrtobool(buf, &res))
			return -EINVAL;
		reboot_force = res;
	}
	reboot_default = 0;
	return static_cast<ssize_t>(count);
}

const struct sysfs_ops reboot_sysfs_ops = {reboot_show, reboot_store};
void reboot_kobj_release(struct kobject *) {}
const struct kobject_type reboot_ktype = {reboot_kobj_release, &reboot_sysfs_ops};
struct kobject reboot_kobj;

int __init reboot_ksysfs_init()
{
	int ret = kobject_init_and_add(&reboot_kobj, &reboot_ktype, kernel_kobj, "reboot");
	if (ret) {
		kobject_put(&reboot_kobj);
		return ret;
	}
	ret = sysfs_create_group(&reboot_kobj, &reboot_attr_group);
	if (ret)
		kobject_put(&reboot_kobj);
	return ret;
}
} // namespace
late_initcall(reboot_ksysfs_init);
