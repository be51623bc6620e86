# User pages reached from the kernel and from ring 3, on a processor with
# SMAP and SMEP.
kavro_qemu_test(NAME entry-smap SUITES smap CPU max)
# A plain kernel read of a user page, outside the user-access window.
kavro_qemu_test(NAME oops-smap SUITES oops_smap CPU max
                UNTIL "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009"
                EXPECT "BUG: unable to handle page fault for address: 40010000"
                       "#PF: supervisor read access in kernel mode"
                       "#PF: error_code(0x0001) - permissions violation"
                       "CR2: 0000000040010000")
# The kernel jumping into a user page.
kavro_qemu_test(NAME oops-smep SUITES oops_smep CPU max
                UNTIL "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000009"
                EXPECT "BUG: unable to handle page fault for address: 40010000"
                       "#PF: supervisor instruction fetch in kernel mode"
                       "#PF: error_code(0x0011) - permissions violation"
                       "CR2: 0000000040010000")
# A thread leaves for ring 3 through the return-to-user path and makes
# system calls there.
kavro_qemu_test(NAME entry-ring3 SUITES ring3,percpu_template CPU max)
kavro_qemu_test(NAME entry-ring3-qemu32 SUITES ring3 CPU qemu32)
