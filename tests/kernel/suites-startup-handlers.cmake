# Start-up services: the names of the system, the sysctl handlers of taint
# and SysRq, and what the initcall levels set up.
kavro_qemu_test(NAME startup-handlers SUITES startup_handlers)
# The start-up functions registered as initcalls run, each at its level.
kavro_qemu_test(NAME startup-initcalls SUITES startup_handlers APPEND "debug initcall_debug"
                EXPECT "calling  cpufreq_register_tsc_scaling+0x0/" "calling  percpu_counter_startup+0x0/"
                       "calling  reboot_init+0x0/" "calling  sg_pool_init+0x0/" "calling  umwait_init+0x0/")
kavro_qemu_test(NAME hostname-truncated SUITES utsname_boot
                APPEND "hostname=kavro-test-host-0123456789-abcdefghijklmnopqrstuvwxyz-0123456789-ABCDE"
                EXPECT "hostname parameter exceeds 64 characters and will be truncated")

# The BIOS restart: "reboot=bios" makes a restart leave protected mode and
# enter the firmware at its reset vector. The firmware's debug port (shown
# in the log) tells the reset vector was reached with the normal-reset
# status, rather than a reset the processor or the chipset made itself.
kavro_qemu_test(NAME reboot-bios SUITES reboot_boot APPEND "reboot=bios" EXIT_STATUS 0 TIMEOUT 60
                EXPECT "reboot: Restarting system" "In resume (status=0)" "Attempting a hard reboot"
                QEMU_ARGS -chardev file,id=fwdebug,path=/dev/stdout -device isa-debugcon,iobase=0x402,chardev=fwdebug)
