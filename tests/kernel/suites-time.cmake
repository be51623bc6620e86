# The clocks, with the clocksource chosen by rating and by the command line.
# The best-rated source wins (tsc-early once the TSC is calibrated, else pit).
kavro_qemu_test(NAME time SUITES time EXPECT "clocksource: Switched to clocksource ")
kavro_qemu_test(NAME time-clocksource-override SUITES time APPEND "clocksource=jiffies"
                EXPECT "clocksource: jiffies: mask: 0xffffffff")
kavro_qemu_test(NAME time-clocksource-pit SUITES time APPEND "clocksource=pit"
                EXPECT "clocksource: Switched to clocksource pit")
kavro_qemu_test(NAME time-acpi-pm SUITES time APPEND "pmtmr=608 clocksource=acpi_pm"
                EXPECT "clocksource: Switched to clocksource acpi_pm")
# Sleeping on the running tick, from process 1.
kavro_qemu_test(NAME time-tick SUITES time_tick)
