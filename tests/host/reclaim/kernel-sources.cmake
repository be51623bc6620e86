# The list_lru container of reclaimable cached objects.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/list_lru.cpp)
