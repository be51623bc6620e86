# Bad boot input is reported as such and leaves the defaults in place.
kavro_qemu_test(NAME bootinput-panic-invalid IMAGE vmkavro APPEND "panic=abc" TIMEOUT 60
                UNTIL "Rebooting in 1 seconds.."
                EXPECT "Booting kernel: `abc' invalid for parameter `panic'")
kavro_qemu_test(NAME bootinput-panic-value IMAGE vmkavro APPEND "panic=7" TIMEOUT 60
                UNTIL "Rebooting in 7 seconds..")
