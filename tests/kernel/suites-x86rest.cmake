# The x86 vector domain, extended register state across switches and the
# speculation controls of tasks.
kavro_qemu_test(NAME vecdomain SUITES vecdomain)
kavro_qemu_test(NAME speculation-switch SUITES speculation_switch)
kavro_qemu_test(NAME xstate SUITES xstate)
