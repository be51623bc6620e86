# The file-system calls of a shell: attribute calls by name and descriptor.
kavro_qemu_test(NAME fsattr SUITES fsattr)
# select and poll, with sleeps and wake-ups.
kavro_qemu_test(NAME poll SUITES poll SMP 2)
# mount(2) and umount2.
kavro_qemu_test(NAME mount SUITES mount)
# Mount namespaces: unshare, clone, propagation between them, limits, setns.
kavro_qemu_test(NAME mntns SUITES mntns)
# Extended attributes and POSIX ACLs on tmpfs.
kavro_qemu_test(NAME xattr SUITES xattr)
