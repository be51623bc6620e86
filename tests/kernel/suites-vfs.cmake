# The name space on the rootfs: path walks, name-space operations, mounts.
kavro_qemu_test(NAME vfs SUITES vfs)
# Tasks changing one directory while others walk it, on two processors.
kavro_qemu_test(NAME vfs-stress SUITES vfs_stress SMP 2 TIMEOUT 120)
# A file system that looks its names up through the inode cache: caching,
# the LRUs and their shrinker, parallel lookups, shutdown.
kavro_qemu_test(NAME vfs-testfs SUITES vfs_testfs)
