# Process creation's argument rules, the pid number maps, the per-user
# counts and the capability rules, on the host.
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/clone_args.cpp kernel/pid_nr.cpp kernel/ucount.cpp
  security-keys/commoncap.cpp)
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/signal_info.cpp)
