# The clocks, with the clocksource chosen by rating and by the command line.
# The best-rated source wins (tsc-early once the TSC is calibrated, else pit).
kavro_qemu_test(NAME time SUITES time EXPECT "clocksource: Switched to clocksource ")
kavro_qemu_test(NAME time-clocksource-override SUITES time APPEND "clocksource=jiffies"
                EXPECT "clocksource: jiffies: mask: 0xffffffff")
kavro_qemu_test(NAME time-clocksource-pit SUITES time APPEND "clocksource=pit"
                EXPECT "clocksource: Switched to clocksource pit")
# The PM timer's rate is measured against PIT channel 2 over 30 ms by polling.
# Both follow QEMU's virtual clock, which runs with the host's clock: a vCPU
# descheduled on a loaded host sees the PIT run out late and the rate check
# fails. Counting instructions makes the emulated time, and so the check,
# independent of the host's load.
kavro_qemu_test(NAME time-acpi-pm SUITES time APPEND "pmtmr=608 clocksource=acpi_pm"
                EXPECT "clocksource: Switched to clocksource acpi_pm"
                QEMU_ARGS -icount shift=5,sleep=off)
# Sleeping on the running tick, from process 1.
# Emulated time counts instructions: a descheduled vCPU cannot make the
# tick and the clock disagree.
kavro_qemu_test(NAME time-tick SUITES time_tick QEMU_ARGS -icount shift=5,sleep=off)
# Setting the clocks from process 1: the time system calls, the timezone
# warp, real-time timers and sleeps across a clock change, cross-timestamps.
kavro_qemu_test(NAME time-set SUITES time_set)
# The POSIX clocks and timers and the interval timers, from process 1.
# Instruction-counted time: timer expiries and their re-arming keep pace
# with the clock whatever the host's load.
kavro_qemu_test(NAME posix-timers SUITES posix_timers QEMU_ARGS -icount shift=5,sleep=off)
# The local APIC timer: the PM-timer check of its calibration; on a
# processor without the TSC-deadline timer and without a PM timer (no
# ACPI) the calibration is verified against the running tick (virtual time, so the tick and the APIC timer
# agree however loaded the host is).
kavro_qemu_test(NAME apic-timer SUITES apic_timer)
kavro_qemu_test(NAME apic-timer-verify SUITES apic_timer CPU qemu32 APPEND "apic=verbose"
                EXPECT "... verify APIC timer" "... jiffies result ok"
                QEMU_ARGS -machine pc,acpi=off -icount shift=5,sleep=off)
# Alarm timers; timing in emulated instructions.
kavro_qemu_test(NAME alarmtimer SUITES alarmtimer QEMU_ARGS -icount shift=5,sleep=off)
