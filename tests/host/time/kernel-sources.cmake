# Time: conversions, the clocksource registry, NTP arithmetic, the
# timekeeper arithmetic of setting the clocks and cross-timestamps, the timer
# wheel, hrtimers, clock event devices, the tick and the PIT driver, run
# against a modelled clock (the host ktime) and a modelled PIT.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/timekeeping/time_conv.cpp kernel/timekeeping/clocksource.cpp kernel/timekeeping/ntp.cpp
  kernel/timekeeping/timer.cpp kernel/timekeeping/hrtimer.cpp kernel/timekeeping/clockevents.cpp
  kernel/timekeeping/jiffies.cpp kernel/timekeeping/tick.cpp kernel/timekeeping/tick_broadcast.cpp
  kernel/timekeeping/i8253.cpp kernel/timekeeping/acpi_pm.cpp kernel/timekeeping/sleep.cpp
  kernel/timekeeping/tick_broadcast_hrtimer.cpp kernel/timekeeping/nanosleep.cpp
  kernel/timekeeping/time_standins.cpp kernel/timekeeping/timekeeper_calc.cpp
  kernel/timekeeping/timekeeping_debug.cpp kernel/timekeeping/scx200_hrt.cpp kernel/resource.cpp)
