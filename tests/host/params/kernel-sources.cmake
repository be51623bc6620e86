# Boot and kernel parameters, sysctl value handlers and symbol-table lookups:
# text in, values and text out.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/modules/params.cpp kernel/modules/kallsyms_table.cpp
  kernel/init/boot_params.cpp
  kernel/sysctl_handlers.cpp)
