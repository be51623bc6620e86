# Shrinkers: registration, scan targets, deferred work and drop_slab.
kavro_qemu_test(NAME shrinker SUITES shrinker)
