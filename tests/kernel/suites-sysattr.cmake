# The process attribute calls (names, limits, groups and sessions,
# priorities, usage, ids and supplementary groups) and task work, from
# process 1.
kavro_qemu_test(NAME sysattr SUITES sysattr)
# prctl: thread, process and address-space controls.
kavro_qemu_test(NAME prctl SUITES prctl)
# Namespace sets: UTS namespaces, unshare and setns.
kavro_qemu_test(NAME nsproxy SUITES nsproxy)
# User namespaces and id maps.
kavro_qemu_test(NAME userns SUITES userns)
