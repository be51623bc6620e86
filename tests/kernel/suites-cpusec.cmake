# Processor security set-up: control-register pinning, per-processor
# descriptors and the mitigation choices, on an Intel and an AMD model, with
# and without "mitigations=off".
kavro_qemu_test(NAME cpusec-qemu32 SUITES cr_pinning,cpu_desc,mitigations CPU qemu32
                EXPECT "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
                       "Spectre V2 : Mitigation: Retpolines"
                       "Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT"
                       "Speculative Store Bypass: Vulnerable"
                       "MDS: Vulnerable: Clear CPU buffers attempted, no microcode"
                       "MMIO Stale Data: Unknown: No mitigations"
                       "CR0 WP bit went missing!?")
kavro_qemu_test(NAME cpusec-max SUITES cr_pinning,cpu_desc,mitigations CPU max
                EXPECT "Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
                       "Spectre V2 : Mitigation: Retpolines"
                       "Speculative Store Bypass: Vulnerable"
                       "pinned CR4 bits changed: 0x100000!?"
                       "CR0 WP bit went missing!?")
kavro_qemu_test(NAME cpusec-qemu32-off SUITES mitigations CPU qemu32 APPEND "mitigations=off"
                EXPECT "Speculative Store Bypass: Vulnerable")
kavro_qemu_test(NAME cpusec-max-off SUITES mitigations CPU max APPEND "mitigations=off"
                EXPECT "Speculative Store Bypass: Vulnerable")
# The full TSC calibration on a plain boot: the fast PIT method tends to give
# up under emulation, the slower one (PIT, checked against the PM timer)
# finds a frequency. Which one is not asserted, nor the frequency.
kavro_qemu_test(NAME tsc-calibration-qemu32 IMAGE vmkavro CPU qemu32 TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on" EXPECT "tsc: Detected ")
kavro_qemu_test(NAME tsc-calibration-max IMAGE vmkavro CPU max TIMEOUT 60
                UNTIL "Kernel panic - not syncing: VFS: Unable to mount root fs on" EXPECT "tsc: Detected ")
# Below the processor floor (i686 with PAE and CMOV) the kernel identifies
# the processor and stops before its first PAE or CMOV use.
kavro_qemu_test(NAME cpu-floor-486 IMAGE vmkavro CPU 486 TIMEOUT 60
                UNTIL "Unable to boot - please use a kernel appropriate for your CPU."
                EXPECT "Intel 486 DX/4 (family: 0x4, model: 0x8, stepping: 0x0)"
                       "This kernel requires an i686 CPU, but only detected an i486 CPU.")
kavro_qemu_test(NAME cpu-floor-no-pae IMAGE vmkavro CPU qemu32,-pae,-cmov TIMEOUT 60
                UNTIL "Unable to boot - please use a kernel appropriate for your CPU."
                EXPECT "Intel QEMU Virtual CPU version 2.5+ (family: 0x6, model: 0x6, stepping: 0x3)"
                       "This kernel requires the following features not present on the CPU:"
                       "pae cmov ")
