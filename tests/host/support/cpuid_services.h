// The host model of the processor that identification reads: CPUID answers
// from a recorded table, the EFLAGS toggle test, RDRAND and CR4.
#pragma once

#include <stddef.h>
#include <kavro/types.h>

namespace host {

// One recorded CPUID answer.
struct cpuid_row {
	u32 leaf, subleaf;
	u32 eax, ebx, ecx, edx;
};

// CPUID answers from rows (count of them); a leaf or sub-leaf the table
// lacks answers zeros. The table is used in place, not copied.
void cpuid_set_table(const cpuid_row *rows, size_t count);
// Changes one answer of a private copy of the current table (adding the row
// when missing); the copy lives until the next cpuid_set_table.
void cpuid_patch(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx);
// Whether the ID flag (CPUID present) and the AC flag toggle; both by default.
void cpuid_set_flags(bool id_toggles, bool ac_toggles);
// Counts CPUID executions since the last table change.
int cpuid_calls();

// RDRAND behaviour: fresh values each time (default), one constant value,
// or failing the given number of attempts before each success (-1: always).
enum class rdrand_mode { fresh, constant };
void rdrand_set(rdrand_mode mode, int failures_before_success = 0);
// Successful reads whose value changes only on the first `changes` reads
// after the first one, and stays the same from then on.
void rdrand_set_changes(int changes);

unsigned long cr4_value();
void cr4_set(unsigned long v);
void eflags_ac_set(bool on);

} // namespace host
