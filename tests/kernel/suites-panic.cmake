# Panic and restart: each boot ends the machine through a restart, which
# ends QEMU (run with -no-reboot) with status 0.
kavro_qemu_test(NAME panic-restarts SUITES panic_boot APPEND "panic=1" EXIT_STATUS 0 TIMEOUT 60
                EXPECT "Kernel panic - not syncing: ktest: deliberate panic"
                       "Rebooting in 1 seconds..")
kavro_qemu_test(NAME reboot-restarts SUITES reboot_boot EXIT_STATUS 0 TIMEOUT 60
                EXPECT "reboot: Restarting system" "reboot: machine restart")
kavro_qemu_test(NAME reboot-triple-fault SUITES reboot_boot_triple EXIT_STATUS 0 TIMEOUT 60
                EXPECT "reboot: Restarting system")
