# The process attribute calls (names, limits, groups and sessions,
# priorities, usage, ids and supplementary groups) and task work, from
# process 1.
kavro_qemu_test(NAME sysattr SUITES sysattr)
# prctl: thread, process and address-space controls.
kavro_qemu_test(NAME prctl SUITES prctl)
