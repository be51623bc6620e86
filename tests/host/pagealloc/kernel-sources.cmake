# The page allocator's core, its per-CPU lists, watermarks and counters,
# and the sysctl value handlers its vm settings go through.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  mm/page_alloc.cpp mm/page_checks.cpp mm/vmstat.cpp mm/mm_standins.cpp kernel/sysctl_handlers.cpp)
# Switching a zone's lists off and on, processor hot-plug, batches of
# folios, and the stand-ins of the services the allocator calls.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/page_alloc_pcp.cpp mm/page_alloc_standins.cpp)
