# Program execution: exec requests, their strings and limits, scripts.
kavro_qemu_test(NAME exec SUITES exec)
# ELF programs run: their stack, damaged images, interpreters.
kavro_qemu_test(NAME exec-elf SUITES exec_elf)
