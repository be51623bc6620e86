# Neither a local APIC nor a TSC: the PIT's interrupt through the legacy
# controller drives the tick, so the delay loop calibrates and start-up ends.
kavro_qemu_test(NAME picmode IMAGE vmkavro CPU qemu32,-apic,-tsc TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "APIC: Keep in PIC mode(8259)" "Calibrating delay loop... " "BogoMIPS")
kavro_qemu_test(NAME picmode-nolapic IMAGE vmkavro CPU max APPEND "nolapic clearcpuid=tsc" TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "APIC disabled via kernel command line" "APIC: Keep in PIC mode(8259)"
                       "Calibrating delay loop... ")
# Kernel threads, sleeping locks and timed waits on that tick.
kavro_qemu_test(NAME picmode-threads SUITES task_state,sched,sched_threads CPU qemu32,-apic,-tsc)
# The early delay estimate against the loop calibration, on the instruction
# count clock.
kavro_qemu_test(NAME early-delay SUITES early_delay CPU qemu32,-apic,-tsc QEMU_ARGS -icount shift=4)
