# Slab object queries and reports, copies from user space, the overcommit
# settings and the user window of slab caches.
kavro_qemu_test(NAME mmutil SUITES mmutil)
# A copy that leaves a slab cache's user window stops the kernel.
kavro_qemu_test(NAME usercopy-slab-abort SUITES usercopy_slab_abort
                UNTIL "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b"
                EXPECT "usercopy: Kernel memory exposure attempt detected from SLUB object 'ktest_win' (offset 4088, size 9)!"
                       "Oops: invalid opcode: 0000 [#1] SMP NOPTI")
# The slab geometry and merging boot parameters.
kavro_qemu_test(NAME slab-params SUITES slab_params APPEND "slub_max_order=1 slab_min_objects=4 slab_nomerge"
                EXPECT "Order=0-1, MinObjects=4, CPUs=")
