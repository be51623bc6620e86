# Bad boot input is reported as such and leaves the defaults in place.
kavro_qemu_test(NAME bootinput-panic-invalid IMAGE vmkavro APPEND "panic=abc" TIMEOUT 60
                UNTIL "Rebooting in 1 seconds.."
                EXPECT "Booting kernel: `abc' invalid for parameter `panic'")
kavro_qemu_test(NAME bootinput-panic-value IMAGE vmkavro APPEND "panic=7" TIMEOUT 60
                UNTIL "Rebooting in 7 seconds..")
# RAM above 4 GiB is not used yet: the log says how much is left out, and
# the memory totals count only what is used.
kavro_qemu_test(NAME mem-above-4g IMAGE vmkavro MEM 3584M QEMU_ARGS -machine q35 TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "e820: 1536MB of RAM above 4 GiB ignored" "K/2096632K available")
# A command line longer than one log record is printed in full, in pieces.
string(REPEAT "a" 800 long_a)
string(REPEAT "b" 880 long_b)
kavro_qemu_test(NAME long-command-line IMAGE vmkavro APPEND "longa=${long_a} longb=${long_b}z" TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on"
                EXPECT "Kernel command line: earlyprintk=serial,ttyS0,115200 longa=${long_a}"
                       "Kernel command line (continued): longb=${long_b}z")
# A command line of over 4 KiB makes QEMU's PVH loader overwrite the start
# information; the kernel's complaint reaches the serial console.
string(REPEAT "x" 5000 huge)
kavro_qemu_test(NAME pvh-bad-magic IMAGE vmkavro APPEND "${huge}" TIMEOUT 60
                UNTIL "Error: Unexpected magic value (0x78787878)")
# The least memory start-up runs in (the image is loaded at 16 MiB).
kavro_qemu_test(NAME mem-least IMAGE vmkavro MEM 20 TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on")
