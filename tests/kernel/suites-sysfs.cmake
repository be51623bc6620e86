# sysfs and kernfs: objects, attribute files, links, removal while open.
kavro_qemu_test(NAME sysfs SUITES sysfs)
