# RCU's threads once the scheduler runs: callbacks in the RCU softirq (the
# default) or in the per-processor rcuc kthreads, expedited grace periods
# on their kthread worker, suspend expediting.
kavro_qemu_test(NAME rcu-threads SUITES rcu_threads)
kavro_qemu_test(NAME rcu-rcuc SUITES rcu_threads APPEND "rcutree.use_softirq=0"
                EXPECT "RCU_SOFTIRQ processing moved to rcuc kthreads.")
# The grace-period kthread asked to run real-time.
kavro_qemu_test(NAME rcu-kthread-prio SUITES rcu_threads APPEND "rcutree.kthread_prio=5")
# The early suites with callbacks meant for the rcuc kthreads: before the
# scheduler runs they still run where the grace periods end.
kavro_qemu_test(NAME rcu-rcuc-early APPEND "ktest_early=rcu,srcu rcutree.use_softirq=0"
                EXPECT "RCU_SOFTIRQ processing moved to rcuc kthreads.")
# The parameters are module parameters: set from the command line with
# their prefixes, the forced-scan delays through their own setters.
kavro_qemu_test(NAME rcu-module-params
                APPEND "ktest_early=rcu_params rcutree.blimit=20 rcutree.qhimark=5000 rcutree.use_softirq=0 rcutree.jiffies_till_first_fqs=500 rcutree.jiffies_till_next_fqs=0 rcutree.dump_tree rcutree.rcu_divisor=9 rcupdate.rcu_normal_after_boot=1"
                EXPECT "Boot-time adjustment of callback invocation limit to 20."
                       "Boot-time adjustment of callback high-water mark to 5000."
                       "Boot-time adjustment of first FQS scan delay to 100 jiffies."
                       "Boot-time adjustment of subsequent FQS scan delay to 1 jiffies."
                       "rcu: rcu_node tree layout dump"
                       "No expedited grace period (rcu_normal_after_boot).")
