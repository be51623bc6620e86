// The taint table and its text forms.
#include <kavro/bug.h>
#include <kavro/panic.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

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
