# Hypervisor detection and the paravirtual defaults: on a processor without
# the hypervisor bit, and with it (QEMU then shows its own signature).
kavro_qemu_test(NAME hypervisor-native SUITES hypervisor_native,paravirt CPU qemu32,-hypervisor
                EXPECT "Booting paravirtualized kernel on bare hardware")
kavro_qemu_test(NAME hypervisor-present SUITES hypervisor_present CPU qemu32,+hypervisor)
