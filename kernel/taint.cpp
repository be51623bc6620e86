// The taint table and its text forms, and taint asked for from user space.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/panic.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

#include "panic_internal.h"

unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;

// Taint letters and names, by bit; bit 0 is reserved.
const struct taint_flag taint_flags[19] = {
	{' ', false, ""},
	{'F', true, "FORCED_MODULE"},
	{'S', false, "CPU_OUT_OF_SPEC"},
	{'R', false, "FORCED_RMMOD"},
	{'M', false, "MACHINE_CHECK"},
	{'B', false, "BAD_PAGE"},
	{'U', false, "USER"},
	{'D', false, "DIE"},
	{'A', false, "OVERRIDDEN_ACPI_TABLE"},
	{'W', false, "WARN"},
	{'C', true, "CRAP"},
	{'I', false, "FIRMWARE_WORKAROUND"},
	{'O', true, "OOT_MODULE"},
	{'E', true, "UNSIGNED_MODULE"},
	{'L', false, "SOFTLOCKUP"},
	{'K', true, "LIVEPATCH"},
	{'X', true, "AUX"},
	{'T', true, "RANDSTRUCT"},
	{'N', true, "TEST"},
};

const char *format_taint(char *buf, size_t size, unsigned long mask, bool verbose)
{
	mask &= TAINT_DEFINED_MASK;
	if (!mask) {
		strscpy(buf, "Not tainted", size);
		return buf;
	}
	size_t len = scnprintf(buf, size, "Tainted: ");
	bool first = true;
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT; i++) {
		const struct taint_flag *t = &taint_flags[i];
		const bool set = (mask >> i) & 1;
		if (!verbose)
			len += scnprintf(buf + len, size - len, "%c", set ? t->c_true : ' ');
		else if (set) {
			len += scnprintf(buf + len, size - len, "%s[%c]=%s", first ? "" : ", ", t->c_true, t->desc);
			first = false;
		}
	}
	return buf;
}

int taint_from_user(unsigned long value)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (panic_on_taint_nousertaint && (value & panic_on_taint))
		return -EINVAL;
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT; i++)
		if ((value >> i) & 1)
			add_taint(i, LOCKDEP_STILL_OK);
	return 0;
}

int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// A write starts from nothing, so that a write the handler ignores
	// adds nothing.
	unsigned long tmptaint = write ? 0 : get_taint();
	struct ctl_table t = *table;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t.data = &tmptaint;
	t.maxlen = sizeof(tmptaint);
	t.extra1 = t.extra2 = nullptr;
	const int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	return taint_from_user(tmptaint);
}
