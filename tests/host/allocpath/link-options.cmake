# Reclaim, compaction and the out-of-memory killer are counted on the way
# to their stand-ins.
set(KAVRO_HOST_TEST_LINK_OPTIONS
  -Wl,--wrap=_Z17try_to_free_pagesP8zonelistijP8nodemask
  -Wl,--wrap=_Z20try_to_compact_pagesjjjPK13alloc_requestiPP4page
  -Wl,--wrap=_Z13out_of_memoryP11oom_control)
