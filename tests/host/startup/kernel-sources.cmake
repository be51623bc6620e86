# Start-up services and their handlers: the system's names and the
# "hostname" word, the taint and SysRq sysctl handlers, the restart-method
# choice from the firmware's machine names, and the services these call
# whose owners are not built yet.
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/utsname.cpp
  arch/x86/kernel/reboot_quirks.cpp arch/x86/kernel/reboot_standins.cpp)
