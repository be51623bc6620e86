# RCU's segmented callback lists: pure pointer work, run as they are.
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/rcu/rcu_segcblist.cpp)
