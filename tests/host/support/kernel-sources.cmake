# Stand-ins that serve the host tests exactly as they serve the kernel.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/random_seq_standins.cpp)
