# The initial RAM file system and the road to the first program.
kavro_qemu_test(NAME initramfs SUITES initramfs,chrdev,memdev,umh)
# No initial RAM disk: no /init, no root device, and no file system that
# could mount one.
kavro_qemu_test(NAME initramfs-none IMAGE vmkavro TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "No filesystem could mount root, tried: " "unknown-block(0,0)")
# With /dev/nfs as the root the initial RAM file system stays the root:
# without a runnable rdinit= program start-up goes on to the usual list.
kavro_qemu_test(NAME initramfs-nfsroot IMAGE vmkavro TIMEOUT 60 INITRD ${KAVRO_INITRAMFS_noinit}
                APPEND "rdinit=/nope root=/dev/nfs"
                UNTIL "Kernel panic - not syncing: No working init found."
                EXPECT "Unpacking initramfs..." "Freeing initrd memory: " "Run /sbin/init as init process")
# An init= program that cannot run is fatal.
kavro_qemu_test(NAME initramfs-bad-init IMAGE vmkavro TIMEOUT 60 INITRD ${KAVRO_INITRAMFS_noinit}
                APPEND "init=/nope"
                UNTIL "Kernel panic - not syncing: Requested init /nope failed (error -2)."
                EXPECT "Run /init as init process" "Failed to execute /init (error ")
if(KAVRO_INITRAMFS_odc)
  # Archives the kernel refuses: the reason is shown and start-up goes on.
  kavro_qemu_test(NAME initramfs-odc IMAGE vmkavro TIMEOUT 60 INITRD ${KAVRO_INITRAMFS_odc}
                  UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                  EXPECT "Initramfs unpacking failed: incorrect cpio method used: use -H newc option")
  kavro_qemu_test(NAME initramfs-xz IMAGE vmkavro TIMEOUT 60 INITRD ${KAVRO_INITRAMFS_xz}
                  UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                  EXPECT "Initramfs unpacking failed: compression method xz not configured")
endif()
# A root device that never turns up: the wait ends with its limit.
kavro_qemu_test(NAME initramfs-rootwait IMAGE vmkavro TIMEOUT 60 APPEND "root=/dev/sda1 rootwait=1"
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "Waiting for root device /dev/sda1..." "\"/dev/sda1\" or unknown-block(0,0)")
# The RAM disk's pages around the crash region (any boot).
kavro_qemu_test(NAME initrd SUITES initrd)
if(KAVRO_INITRAMFS_noinit_bz2)
  # A bzip2-compressed RAM disk kept as /sys/firmware/initrd.
  kavro_qemu_test(NAME initrd-retained SUITES initrd_retained INITRD ${KAVRO_INITRAMFS_noinit_bz2}
                  APPEND "retain_initrd" EXPECT "Unpacking initramfs...")
  # The same image placed in memory by QEMU and named by initrdmem= (and by
  # initrd=): the size given is larger than the image, the rest is zeros.
  # A boot loader's own "initrd=FILE" before it changes nothing.
  foreach(word initrdmem initrd)
    kavro_qemu_test(NAME initrd-${word} SUITES initrd_retained
                    QEMU_ARGS "-device" "loader,file=${KAVRO_INITRAMFS_noinit_bz2},addr=0x6000000,force-raw=on"
                    APPEND "initrd=/boot/initrd.img ${word}=0x6000000,1M retain_initrd"
                    EXPECT "Unpacking initramfs...")
  endforeach()
  # A place that is not all RAM is refused; start-up goes on without it.
  kavro_qemu_test(NAME initrd-not-ram IMAGE vmkavro TIMEOUT 60 APPEND "initrdmem=0x7f000000,1M"
                  UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                  EXPECT "initrd: [mem 0x7f000000-0x7f0fffff] is not all RAM; ignoring it")
endif()
