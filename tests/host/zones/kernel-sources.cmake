# The sizing of the Movable zone from its boot parameters.
list(APPEND KAVRO_HOST_EXTRA_SOURCES mm/zone_movable.cpp)
