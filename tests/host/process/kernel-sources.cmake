# Process creation's argument rules and the pid number maps, on the host.
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/clone_args.cpp kernel/pid_nr.cpp)
