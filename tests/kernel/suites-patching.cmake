# Code patching at start-up and on the running system, on a processor with
# POPCNT (max) and on one without it (qemu32).
kavro_qemu_test(NAME patching-max SUITES patching CPU max
                EXPECT "patching: popcnt alternative runs the replacement code"
                       "patching: lock prefixes switched to DS, debug mask 0")
kavro_qemu_test(NAME patching-qemu32 SUITES patching CPU qemu32
                EXPECT "patching: popcnt alternative runs the original code")
# The boot parameters: a trace mask, LOCK prefixes left alone.
kavro_qemu_test(NAME patching-params SUITES patching APPEND "debug-alternative=0x11 noreplace-smp"
                EXPECT "patching: lock prefixes kept, debug mask 0x11")
