# The per-CPU areas: first-chunk layout, per-CPU segments and the
# task-state segment reached through them.
kavro_qemu_test(NAME percpu-setup SUITES percpu_setup,percpu_template EXPECT "percpu: Embedded ")
# The first chunk's layout dump, shown at debug level: one group, a unit
# for the boot processor (the only possible one when the areas are set up)
# and spare units for the other CPU numbers.
kavro_qemu_test(NAME percpu-layout-dump SUITES percpu_template APPEND "loglevel=8"
                EXPECT "pcpu-alloc: s" "pcpu-alloc: [0] 0 [0] - [0] - [0] - ")
