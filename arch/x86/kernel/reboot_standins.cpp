// Services the restart and shutdown code calls whose subsystems are not
// built yet, each with the least behaviour that keeps the system correct.
#include <kavro/compiler.h>
#include <x86/reboot.h>

// Stand-in until the ACPI tables are read: no reset register is known.
__weak void acpi_reboot() {}
// Stand-in until EFI runtime services are mapped: none can reset.
__weak void efi_reboot(enum reboot_mode, const char *) {}
// Stand-in until board quirks exist: no board needs a fix-up.
__weak void mach_reboot_fixups() {}
// Stand-in until the IO-APIC driver exists: no pin to clear.
__weak void clear_IO_APIC() {}
// Stand-in until the other processors are brought up: only this one runs.
__weak void native_stop_other_cpus(int) {}
// Stand-in until the interrupt-mode switch can be undone: nothing to restore.
__weak void restore_boot_irq_mode() {}
// Stand-in until the HPET driver exists: no HPET runs.
__weak void hpet_disable() {}
// Stand-in until the ACPI tables are read: no platform is known to need an EFI reset.
__weak bool efi_reboot_required() { return false; }
// Stand-in until EFI start-up exists: no EFI state flag is set.
__weak bool efi_enabled(int) { return false; }
