# devpts: instances, options, the ptmx node and slave nodes, index limits.
kavro_qemu_test(NAME devpts SUITES devpts)
