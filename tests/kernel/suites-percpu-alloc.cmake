# The per-CPU allocator at run time, with the first chunk embedded and built
# page by page in the vmalloc window, and the choice of builder.
kavro_qemu_test(NAME percpu-alloc SUITES percpu_alloc,percpu_setup EXPECT "percpu: Embedded ")
kavro_qemu_test(NAME percpu-page-first-chunk SUITES percpu_setup,percpu_template,percpu_alloc
                APPEND "percpu_alloc=page" EXPECT "percpu: " " 4K pages/cpu s")
kavro_qemu_test(NAME percpu-alloc-unknown SUITES percpu_template APPEND "percpu_alloc=bogus"
                EXPECT "percpu: unknown allocator bogus specified" "percpu: Embedded ")
kavro_qemu_test(NAME percpu-alloc-no-value SUITES percpu_template APPEND "percpu_alloc"
                EXPECT "Malformed early option 'percpu_alloc'" "percpu: Embedded ")
