# The name space on the rootfs: path walks, name-space operations, mounts.
kavro_qemu_test(NAME vfs SUITES vfs)
