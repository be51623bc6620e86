# Stand-ins that serve the host tests exactly as they serve the kernel.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/seq_printf_standins.cpp)
