# Program execution: exec requests, their strings and limits, scripts.
kavro_qemu_test(NAME exec SUITES exec)
