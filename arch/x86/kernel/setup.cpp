// Architecture set-up during start-up.
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/processor.h>
#include <x86/setup.h>

namespace {
char command_line[COMMAND_LINE_SIZE];
unsigned long cr4_shadow;
} // namespace

// Stand-in until the memory map, boot-time allocator and firmware tables
// are built: keeps a copy of the command line and runs the early parameters.
void setup_arch(char **cmdline_p)
{
	strscpy(command_line, boot_command_line, sizeof(command_line));
	*cmdline_p = command_line;
	parse_early_param();
}

// Stand-in until processor set-up keeps per-processor CR4 shadows.
void cr4_init_shadow() { cr4_shadow = read_cr4(); }

void __flush_tlb_all()
{
	// Without global pages, reloading CR3 flushes every translation.
	write_cr3(read_cr3());
}

// Stand-in until the microcode loader is built: no early update is applied.
void load_ucode_bsp() {}

// Stand-in until the platform hooks are built: a normal PC needs no quirks.
void x86_early_init_platform_quirks() {}

// Stand-in until the legacy PC resources are claimed by their own code.
void i386_reserve_resources() {}

// Stand-in until the I/O-APIC code is built.
void setup_ioapic_ids_from_mpc() {}
