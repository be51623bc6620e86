// Architecture set-up during start-up.
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/cpufeature.h>
#include <x86/hypervisor.h>
#include <x86/legacy_pc.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>
#include <x86/tsc.h>
#include <x86/x86_init.h>

namespace {
char command_line[COMMAND_LINE_SIZE];
} // namespace

// Stand-in until the memory map, boot-time allocator and firmware tables
// are built: keeps a copy of the command line, runs the early parameters,
// chooses the I/O delay and claims the standard PC resources.
void setup_arch(char **cmdline_p)
{
	strscpy(command_line, boot_command_line, sizeof(command_line));
	*cmdline_p = command_line;
	// Before memory allocation and code patching.
	early_cpu_init();
	setup_initial_init_mm(_text, _etext, _edata, reinterpret_cast<void *>(_brk_end));
	parse_early_param();
	io_delay_init();
	x86_memory_setup();
	x86_boot_hooks.reserve_resources();
	// After "nopv" and before the clocks are calibrated.
	init_hypervisor_platform();
	x86_boot_hooks.banner();
	// After the early parameters (tsc_early_khz) and with the boot processor identified.
	tsc_early_init();
}


// Stand-in until the microcode loader is built: no early update is applied.
void load_ucode_bsp() {}

// Stand-in until the I/O-APIC code is built.
void setup_ioapic_ids_from_mpc() {}
