// The PC's machine operations behind restart, halt and power-off, and the
// NMI shoot-down of the other processors on a crash.
#pragma once

#include <kavro/reboot.h>

struct pt_regs;

struct machine_ops_table {
	void (*restart)(char *cmd);
	void (*halt)();
	void (*power_off)();
	void (*shutdown)();
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)();
};
// Filled with the native operations; hypervisor support may replace entries.
extern struct machine_ops_table machine_ops;

using nmi_shootdown_cb = void (*)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void run_crash_ipi_callback(struct pt_regs *regs);
void nmi_panic_self_stop(struct pt_regs *regs);

// The virtualisation host's hook that turns VMX/SVM off on this processor.
using cpu_emergency_virt_cb = void();
void cpu_emergency_register_virt_callback(cpu_emergency_virt_cb *callback);
void cpu_emergency_unregister_virt_callback(cpu_emergency_virt_cb *callback);
void cpu_emergency_disable_virtualization();

// The real-mode restart through the BIOS.
constexpr unsigned int MRR_BIOS = 0, MRR_APM = 1;
[[noreturn]] void machine_real_restart(unsigned int type);

// Services of other parts of the kernel the restart methods use.
void acpi_reboot();
void efi_reboot(enum reboot_mode mode, const char *data);
void mach_reboot_fixups();
// Enters the low-memory restart code: the firmware's reset vector.
[[noreturn]] void real_mode_restart(unsigned int type);
void clear_IO_APIC();
void native_stop_other_cpus(int wait);
void restore_boot_irq_mode();
void hpet_disable();
void crash_smp_send_stop();
// Whether the firmware must do the restart (ACPI reduced-hardware platforms).
bool efi_reboot_required();
// Whether the EFI state flag is set; EFI_FLAG_RUNTIME: runtime services may be used.
constexpr int EFI_FLAG_RUNTIME = 3;
bool efi_enabled(int flag);

// The start-up choice of the restart method from the firmware's names of
// the machine, and the table it matches against.
struct dmi_system_id;
extern const struct dmi_system_id reboot_dmi_table[];
int reboot_init();
