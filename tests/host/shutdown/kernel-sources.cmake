# Notifier chains, the taint table and the reboot code (sys-off handlers,
# the reboot system call, "reboot=" parsing), run against the host's
# semaphore, SRCU and machine-operation stand-ins.
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/notifier.cpp kernel/taint.cpp kernel/reboot.cpp
  kernel/panic_standins.cpp kernel/init/system_state.cpp)
