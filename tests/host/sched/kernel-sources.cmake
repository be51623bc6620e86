# The locks and the scheduler core, run on the host with test threads as
# processors and a clock the tests drive.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/scheduler/qspinlock.cpp kernel/scheduler/core.cpp kernel/scheduler/task.cpp
  kernel/scheduler/fair.cpp kernel/scheduler/pelt.cpp kernel/scheduler/loadavg.cpp
  kernel/scheduler/clock.cpp kernel/scheduler/idle.cpp kernel/scheduler/stop.cpp
  kernel/scheduler/classes.cpp kernel/scheduler/topology.cpp kernel/scheduler/setscheduler.cpp
  kernel/scheduler/sched_standins.cpp kernel/scheduler/rtmutex.cpp kernel/scheduler/rt.cpp
  kernel/scheduler/cpudeadline.cpp kernel/scheduler/deadline_bw.cpp)
list(APPEND KAVRO_HOST_EXTRA_SOURCES kernel/scheduler/percpu_rwsem.cpp)
