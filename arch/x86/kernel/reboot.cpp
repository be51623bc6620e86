// Restart, halt and power-off of the PC, and the NMI shoot-down that stops
// every other processor on a crash even when it runs with interrupts off.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/irqflags.h>
#include <kavro/mc146818rtc.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/reboot.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <x86/apic.h>
#include <x86/io.h>
#include <x86/irq.h>
#include <x86/nmi.h>
#include <x86/page.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/setup.h>

#include <x86/reboot.h>

namespace {
constexpr unsigned long BIOS_WARM_BOOT_FLAG = 0x472;
constexpr u16 KBD_STATUS_PORT = 0x64;
constexpr u16 PCI_RESET_PORT = 0xcf9;
constexpr int NMI_VECTOR = 0x02;

bool reboot_emergency;
bool port_cf9_safe;

// The BIOS restart code runs from this page of low memory, at the same
// linear and physical address (reboot_realmode.S).
constexpr unsigned long REALMODE_RESTART_BASE = 0x7000;
// The page directory the BIOS restart switches to: the kernel's own
// mapping, and the first 2 MiB at their physical addresses, executable.
u64 restart_pgd[4] __attribute__((aligned(32)));
u64 restart_pmd[PAGE_SIZE / sizeof(u64)] __attribute__((aligned(PAGE_SIZE)));

// The NMI shoot-down.
int crashing_cpu = -1;
nmi_shootdown_cb shootdown_callback;
int waiting_for_crash_ipi;
int crash_ipi_issued;

cpu_emergency_virt_cb *cpu_emergency_virt_callback;

void native_machine_halt_op();

// Waits until the keyboard controller takes a byte.
void kb_wait()
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(KBD_STATUS_PORT) & 0x02) == 0)
			break;
		udelay(2);
	}
}

[[noreturn]] void halt_and_spin()
{
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
	const int cpu = safe_smp_processor_id();

	// The crashing processor itself carries on.
	if (cpu == crashing_cpu)
		return NMI_HANDLED;
	local_irq_disable();
	if (shootdown_callback)
		shootdown_callback(cpu, regs);
	cpu_emergency_disable_virtualization();
	__atomic_sub_fetch(&waiting_for_crash_ipi, 1, __ATOMIC_SEQ_CST);
	halt_and_spin();
}

void native_machine_emergency_restart()
{
	if (reboot_emergency) {
		local_irq_disable();
		if (READ_ONCE(cpu_emergency_virt_callback)) {
			cpu_emergency_virt_callback();
			if (!READ_ONCE(crash_ipi_issued))
				nmi_shootdown_cpus(nullptr);
		}
	}

	// The BIOS warm-boot flag: 0x1234 skips the memory test.
	*__va<volatile u16>(BIOS_WARM_BOOT_FLAG) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	int attempt = 0;
	const enum reboot_type orig_type = reboot_type;
	for (;;) {
		switch (reboot_type) {
		case BOOT_ACPI:
			acpi_reboot();
			reboot_type = BOOT_KBD;
			break;
		case BOOT_KBD:
			mach_reboot_fixups();
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(0xfe, KBD_STATUS_PORT); // pulse the reset line
				udelay(50);
			}
			if (attempt == 0 && orig_type == BOOT_ACPI) {
				attempt = 1;
				reboot_type = BOOT_ACPI;
			} else {
				reboot_type = BOOT_EFI;
			}
			break;
		case BOOT_EFI:
			efi_reboot(reboot_mode, nullptr);
			reboot_type = BOOT_BIOS;
			break;
		case BOOT_BIOS:
			machine_real_restart(MRR_BIOS);
		case BOOT_CF9_FORCE:
			port_cf9_safe = true;
			[[fallthrough]];
		case BOOT_CF9_SAFE:
			if (port_cf9_safe) {
				const u8 reboot_code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
				const u8 cf9 = inb(PCI_RESET_PORT) & ~reboot_code;
				outb(cf9 | 2, PCI_RESET_PORT); // request a hard reset
				udelay(50);
				outb(cf9 | reboot_code, PCI_RESET_PORT);
				udelay(50);
			}
			reboot_type = BOOT_TRIPLE;
			break;
		case BOOT_TRIPLE: {
			// An empty interrupt table and a breakpoint: the processor
			// cannot deliver the exception and shuts down.
			struct {
				u16 limit;
				u32 base;
			} __attribute__((packed)) no_idt = {0, 0};
			asm volatile("lidt %0\n\tint3" : : "m"(no_idt));
			reboot_type = BOOT_KBD;
			break;
		}
		default:
			reboot_type = BOOT_KBD;
			break;
		}
	}
}

void native_machine_shutdown()
{
	// The IO-APIC pins first, so that no interrupt targets a local APIC
	// that is being switched off.
	clear_IO_APIC();
	local_irq_disable();
	native_stop_other_cpus(1);
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
}

void native_machine_restart(char *)
{
	pr_notice("reboot: machine restart\n");
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = false;
	native_machine_emergency_restart();
}

void native_machine_halt_op()
{
	machine_shutdown();
	stop_this_cpu();
}

void native_machine_power_off()
{
	if (kernel_can_power_off()) {
		if (!reboot_force)
			machine_shutdown();
		do_kernel_power_off();
	}
}

void native_machine_crash_shutdown(struct pt_regs *)
{
	local_irq_disable();
	crash_smp_send_stop();
	cpu_emergency_disable_virtualization();
	clear_IO_APIC();
	lapic_shutdown();
	restore_boot_irq_mode();
	hpet_disable();
}
} // namespace

struct machine_ops_table machine_ops = {
	native_machine_restart,	       native_machine_halt_op,	 native_machine_power_off,
	native_machine_shutdown,       native_machine_crash_shutdown, native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt() { machine_ops.halt(); }
void machine_power_off() { machine_ops.power_off(); }
void machine_shutdown() { machine_ops.shutdown(); }
void machine_crash_shutdown(struct pt_regs *regs) { machine_ops.crash_shutdown(regs); }

void machine_emergency_restart()
{
	reboot_emergency = true;
	machine_ops.emergency_restart();
}

void machine_real_restart(unsigned int type)
{
	local_irq_disable();
	// CMOS shutdown status: normal reset (with NMIs kept off while indexed).
	spin_lock(&rtc_lock);
	outb(0x8f, 0x70);
	outb(0x00, 0x71);
	spin_unlock(&rtc_lock);
	real_mode_restart(type);
}

extern "C" const char realmode_restart_code[], realmode_restart_code_end[];

void real_mode_restart(unsigned int type)
{
	const size_t size = static_cast<size_t>(realmode_restart_code_end - realmode_restart_code);

	memcpy(__va<char>(REALMODE_RESTART_BASE), realmode_restart_code, size);
	restart_pmd[0] = _PAGE_PRESENT | _PAGE_RW | _PAGE_PSE | _PAGE_ACCESSED | _PAGE_DIRTY;
	restart_pgd[0] = __pa(restart_pmd) | _PAGE_PRESENT;
	restart_pgd[3] = swapper_pg_dir[3];
	write_cr3(__pa(restart_pgd));
	__flush_tlb_all();
	// The copy takes the type in %eax and never comes back.
	asm volatile("jmp *%1" : : "a"(type), "r"(REALMODE_RESTART_BASE) : "memory");
	__builtin_unreachable();
}

void cpu_emergency_register_virt_callback(cpu_emergency_virt_cb *callback)
{
	if (WARN_ON_ONCE(READ_ONCE(cpu_emergency_virt_callback)))
		return;
	WRITE_ONCE(cpu_emergency_virt_callback, callback);
}

void cpu_emergency_unregister_virt_callback(cpu_emergency_virt_cb *callback)
{
	if (WARN_ON_ONCE(READ_ONCE(cpu_emergency_virt_callback) != callback))
		return;
	WRITE_ONCE(cpu_emergency_virt_callback, nullptr);
	synchronize_rcu();
}

void cpu_emergency_disable_virtualization()
{
	cpu_emergency_virt_cb *callback = READ_ONCE(cpu_emergency_virt_callback);
	if (callback)
		callback();
}

void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	local_irq_disable();
	// One shoot-down per boot.
	if (WARN_ON_ONCE(crash_ipi_issued))
		return;
	crashing_cpu = safe_smp_processor_id();
	shootdown_callback = callback;
	__atomic_store_n(&waiting_for_crash_ipi, static_cast<int>(num_online_cpus()) - 1, __ATOMIC_SEQ_CST);

	set_emergency_nmi_handler(NMI_LOCAL, crash_nmi_callback);
	apic_send_IPI_allbutself(NMI_VECTOR);
	WRITE_ONCE(crash_ipi_issued, 1);

	for (int msecs = 1000; __atomic_load_n(&waiting_for_crash_ipi, __ATOMIC_SEQ_CST) > 0 && msecs; msecs--)
		mdelay(1);
	// The handler stays: nothing may run on the stopped processors again.
}

void run_crash_ipi_callback(struct pt_regs *regs)
{
	if (READ_ONCE(crash_ipi_issued))
		crash_nmi_callback(0, regs);
}

void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}
}

int reboot_emergency_state() { return reboot_emergency; }
