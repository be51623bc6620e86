# Panic and restart: each boot ends the machine through a restart, which
# ends QEMU (run with -no-reboot) with status 0.
kavro_qemu_test(NAME panic-restarts SUITES panic_boot APPEND "panic=1" EXIT_STATUS 0 TIMEOUT 60
                EXPECT "Kernel panic - not syncing: ktest: deliberate panic"
                       "Rebooting in 1 seconds..")
kavro_qemu_test(NAME reboot-restarts SUITES reboot_boot EXIT_STATUS 0 TIMEOUT 60
                EXPECT "reboot: Restarting system" "reboot: machine restart")
kavro_qemu_test(NAME reboot-triple-fault SUITES reboot_boot_triple EXIT_STATUS 0 TIMEOUT 60
                EXPECT "reboot: Restarting system")
kavro_qemu_test(NAME panic-on-taint SUITES panic_on_taint_boot APPEND "panic_on_taint=200" EXIT_STATUS 0
                TIMEOUT 60
                EXPECT "panic_on_taint: bitmask=0x200 nousertaint_mode=disabled"
                       "Kernel panic - not syncing: panic_on_taint set ..."
                       "Rebooting in 1 seconds..")
kavro_qemu_test(NAME nmi-shootdown-once SUITES nmi_shootdown TIMEOUT 60 EXPECT "WARNING: CPU: 0")
kavro_qemu_test(NAME taint SUITES taint,reboot_syscall)
kavro_qemu_test(NAME reboot-files SUITES reboot_files)
# Without ACPI nothing can power off: the power-off command halts instead.
kavro_qemu_test(NAME reboot-poweroff-fallback SUITES reboot_poweroff_fallback TIMEOUT 60
                QEMU_ARGS -machine pc,acpi=off
                UNTIL "reboot: Power off not available: System halted instead")
