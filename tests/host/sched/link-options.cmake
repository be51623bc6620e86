# The per-CPU semaphore tests give each thread its own task, and a wake-up of
# one of those only makes it runnable again.
set(KAVRO_HOST_TEST_LINK_OPTIONS
  -Wl,--wrap=_Z11get_currentv
  -Wl,--wrap=_Z15wake_up_processP11task_struct)
