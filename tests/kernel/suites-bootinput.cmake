# Bad boot input is reported as such and leaves the defaults in place.
kavro_qemu_test(NAME bootinput-panic-invalid IMAGE vmkavro APPEND "panic=abc" TIMEOUT 60
                UNTIL "Rebooting in 1 seconds.."
                EXPECT "Booting kernel: `abc' invalid for parameter `panic'")
kavro_qemu_test(NAME bootinput-panic-value IMAGE vmkavro APPEND "panic=7" TIMEOUT 60
                UNTIL "Rebooting in 7 seconds..")
# RAM above 4 GiB is not used yet: the log says how much is left out, and
# the memory totals count only what is used.
kavro_qemu_test(NAME mem-above-4g IMAGE vmkavro MEM 3584M QEMU_ARGS -machine q35 TIMEOUT 60
                UNTIL "Kernel panic - not syncing: No working init found."
                EXPECT "e820: 1536MB of RAM above 4 GiB ignored" "K/2096632K available")
