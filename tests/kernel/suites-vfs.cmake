# The name space on the rootfs: path walks, name-space operations, mounts.
kavro_qemu_test(NAME vfs SUITES vfs)
# Tasks changing one directory while others walk it, on two processors.
kavro_qemu_test(NAME vfs-stress SUITES vfs_stress SMP 2 TIMEOUT 120)
