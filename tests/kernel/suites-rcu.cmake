# RCU on the boot processor: grace periods, callbacks, barriers, polled
# cookies, rcu_sync and sleepable RCU.
kavro_qemu_test(NAME rcu SUITES rcu,srcu
                EXPECT "rcu: Hierarchical RCU implementation."
                       "rcu: Hierarchical SRCU implementation.")
