# Attribute changes on kernel mappings, split large pages included.
kavro_qemu_test(NAME pageattr SUITES pageattr MEM 256)
# The production image releases its start-up memory and write-protects its
# text and read-only data, and still runs on to the search for init (the
# initial RAM file system's /init is no program).
kavro_qemu_test(NAME pageattr-initmem IMAGE vmkavro TIMEOUT 60 INITRD ${KAVRO_INITRAMFS_noinit}
                UNTIL "Kernel panic - not syncing: No working init found."
                EXPECT "Freeing unused kernel image (initmem) memory: "
                       "Write protecting kernel text and read-only data: ")
