# RCU on the boot processor before the scheduler starts (the suites run
# from the end of start_kernel): grace periods, callbacks, barriers, polled
# cookies, rcu_sync and sleepable RCU.
kavro_qemu_test(NAME rcu APPEND "ktest_early=rcu,srcu"
                EXPECT "rcu: Hierarchical RCU implementation."
                       "rcu: Hierarchical SRCU implementation.")
# Boot parameters out of range are clamped and announced.
kavro_qemu_test(NAME rcu-params
                APPEND "ktest_early=rcu rcutree.rcu_fanout_leaf=8 rcutree.kthread_prio=200 rcutree.rcu_delay_page_cache_fill_msec=200000"
                EXPECT "rcu: Adjusting geometry for rcu_fanout_leaf=8, nr_cpu_ids=4"
                       "rcu: sanitize_kthread_prio: Limited prio to 99 from 200"
                       "rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to 100000 ms.")
