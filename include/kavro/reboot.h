// Reboot, halt and power-off, the reboot notifier chain and the sys-off
// handler lists through which drivers and firmware take part.
#pragma once

#include <kavro/notifier.h>
#include <kavro/types.h>

struct delayed_work_item;
struct device;
struct pid;

enum reboot_mode : int {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};
extern enum reboot_mode reboot_mode;

// How the architecture restarts the machine ("reboot=" letters).
enum reboot_type : int {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;

// Reboot notifier events.
constexpr unsigned long SYS_DOWN = 0x0001, SYS_RESTART = SYS_DOWN, SYS_HALT = 0x0002, SYS_POWER_OFF = 0x0003;

// The reboot system call's magic words and commands.
constexpr unsigned int LINUX_REBOOT_MAGIC1 = 0xfee1dead;
constexpr unsigned int LINUX_REBOOT_MAGIC2 = 0x28121969;
constexpr unsigned int LINUX_REBOOT_MAGIC2A = 0x05121996;
constexpr unsigned int LINUX_REBOOT_MAGIC2B = 0x16041998;
constexpr unsigned int LINUX_REBOOT_MAGIC2C = 0x20112000;
constexpr unsigned int LINUX_REBOOT_CMD_RESTART = 0x01234567;
constexpr unsigned int LINUX_REBOOT_CMD_HALT = 0xCDEF0123;
constexpr unsigned int LINUX_REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr unsigned int LINUX_REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr unsigned int LINUX_REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr unsigned int LINUX_REBOOT_CMD_RESTART2 = 0xA1B2C3D4;
constexpr unsigned int LINUX_REBOOT_CMD_KEXEC = 0x45584543;

// Whether the two magic words open the reboot system call.
bool reboot_magic_ok(unsigned int magic1, unsigned int magic2);
// arg: the user address of the restart command text.
long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);
extern int C_A_D;
// The process Ctrl-Alt-Del signals when C_A_D is 0 (process 1 at start-up).
extern struct pid *cad_pid;
int kill_cad_pid(int sig, int priv);
// Set when power-off was asked for but nothing can power off: halting
// says so.
extern bool poweroff_fallback_to_halt;
// The forced power-off of a hardware-protection shutdown, queued when the
// orderly one takes longer than the given delay (none for 0 or less).
extern struct delayed_work_item hw_failure_emergency_poweroff_work;
void hw_failure_emergency_poweroff(int poweroff_delay_ms);

int register_reboot_notifier(struct notifier_entry *nb);
int unregister_reboot_notifier(struct notifier_entry *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_entry *nb);
int register_restart_handler(struct notifier_entry *nb);
int unregister_restart_handler(struct notifier_entry *nb);
void do_kernel_restart(char *cmd);

void migrate_to_reboot_cpu();
void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt();
void kernel_power_off();
void emergency_restart();
bool kernel_can_power_off();
void do_kernel_power_off();
void ctrl_alt_del();
int orderly_poweroff(bool force);
int orderly_reboot();
void __hw_protection_shutdown(const char *reason, int ms_until_forced, bool shutdown);
// "reboot=" handler.
int reboot_setup(char *str);

// The legacy power-off hook.
extern void (*pm_power_off)(void);

// Sys-off handlers.
enum sys_off_mode : int {
	SYS_OFF_MODE_POWER_OFF_PREPARE = 0,
	SYS_OFF_MODE_POWER_OFF = 1,
	SYS_OFF_MODE_RESTART_PREPARE = 2,
	SYS_OFF_MODE_RESTART = 3,
};
constexpr int SYS_OFF_PRIO_PLATFORM = -256;
constexpr int SYS_OFF_PRIO_LOW = -128;
constexpr int SYS_OFF_PRIO_DEFAULT = 0;
constexpr int SYS_OFF_PRIO_HIGH = 192;
constexpr int SYS_OFF_PRIO_FIRMWARE = 224;

struct sys_off_data {
	int mode;
	void *cb_data;
	const char *cmd;
	struct device *dev;
};

struct sys_off_record;
struct sys_off_record *register_sys_off_handler(enum sys_off_mode mode, int priority,
						int (*callback)(struct sys_off_data *data), void *cb_data);
void unregister_sys_off_handler(struct sys_off_record *handler);
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data);
int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));

// The architecture's final steps.
void machine_restart(char *cmd);
void machine_halt();
void machine_power_off();
void machine_shutdown();
void machine_emergency_restart();
struct pt_regs;
void machine_crash_shutdown(struct pt_regs *regs);
