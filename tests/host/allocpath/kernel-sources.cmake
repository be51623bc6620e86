# The page allocator's entry and slow path, with the core, checks,
# counters and stand-ins they build on.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  mm/page_alloc_slowpath.cpp mm/page_alloc.cpp mm/page_checks.cpp mm/vmstat.cpp
  mm/mm_standins.cpp kernel/sysctl_handlers.cpp)
