# The LRU lists, reclaim, workingset detection and kswapd on a private
# page cache of clean file data.
kavro_qemu_test(NAME reclaim SUITES reclaim MEM 128 TIMEOUT 120)
# The multi-generation LRU: aging, eviction order, tiers and its files.
kavro_qemu_test(NAME lru_gen SUITES lru_gen MEM 128 TIMEOUT 120)
