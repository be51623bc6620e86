// Host model of the processor identification seam.
#include <kavro/init.h>
#include <kavro/bootparam.h>
#include <x86/cpuid_access.h>
#include "cpuid_services.h"

// The command line early processor set-up parses.
extern "C" {
__weak char boot_command_line[COMMAND_LINE_SIZE];
}

namespace {
const host::cpuid_row *table;
size_t table_count;
constexpr size_t PATCH_MAX = 96;
host::cpuid_row patched[PATCH_MAX];
bool id_toggles = true, ac_toggles = true;
int calls;
host::rdrand_mode rd_mode = host::rdrand_mode::fresh;
int rd_failures, rd_failed;
int rd_changes = -1; // -1: the mode decides
bool rd_started;
unsigned long rd_next = 0x1234567;
unsigned long cr4;
bool eflags_ac;
} // namespace

namespace host {
void cpuid_set_table(const cpuid_row *rows, size_t count)
{
	table = rows;
	table_count = count;
	calls = 0;
}

void cpuid_patch(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx)
{
	if (table != patched) {
		size_t n = 0;
		for (; n < table_count && n < PATCH_MAX; n++)
			patched[n] = table[n];
		table = patched;
		table_count = n;
	}
	for (size_t i = 0; i < table_count; i++) {
		if (patched[i].leaf == leaf && patched[i].subleaf == subleaf) {
			patched[i] = {leaf, subleaf, eax, ebx, ecx, edx};
			return;
		}
	}
	if (table_count < PATCH_MAX)
		patched[table_count++] = {leaf, subleaf, eax, ebx, ecx, edx};
}

void cpuid_set_flags(bool id, bool ac)
{
	id_toggles = id;
	ac_toggles = ac;
}
int cpuid_calls() { return calls; }

void rdrand_set(rdrand_mode mode, int failures_before_success)
{
	rd_mode = mode;
	rd_failures = failures_before_success;
	rd_failed = 0;
	rd_changes = -1;
}

void rdrand_set_changes(int changes)
{
	rdrand_set(rdrand_mode::fresh);
	rd_changes = changes;
	rd_started = false;
}

unsigned long cr4_value() { return cr4; }
void cr4_set(unsigned long v) { cr4 = v; }
void eflags_ac_set(bool on) { eflags_ac = on; }
} // namespace host

void cpuid_access(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	calls++;
	*eax = *ebx = *ecx = *edx = 0;
	for (size_t i = 0; i < table_count; i++) {
		if (table[i].leaf == leaf && table[i].subleaf == subleaf) {
			*eax = table[i].eax;
			*ebx = table[i].ebx;
			*ecx = table[i].ecx;
			*edx = table[i].edx;
			return;
		}
	}
}

bool cpuid_access_flags_toggle(u32 mask)
{
	if ((mask & 0x200000) && !id_toggles)
		return false;
	if ((mask & 0x40000) && !ac_toggles)
		return false;
	return true;
}

bool cpuid_access_rdrand(unsigned long *v)
{
	if (rd_failures < 0 || rd_failed < rd_failures) {
		rd_failed++;
		*v = 0;
		return false;
	}
	rd_failed = 0;
	if (rd_mode == host::rdrand_mode::constant) {
		*v = 0xdeadbeef;
	} else if (rd_changes >= 0) {
		if (rd_started && rd_changes > 0) {
			rd_changes--;
			rd_next++;
		}
		rd_started = true;
		*v = rd_next;
	} else {
		rd_next = rd_next * 1103515245UL + 12345UL;
		*v = rd_next;
	}
	return true;
}

bool cpuid_access_eflags_ac() { return eflags_ac; }
unsigned long cpuid_access_read_cr4() { return cr4; }
void cpuid_access_write_cr4(unsigned long v) { cr4 = v; }
