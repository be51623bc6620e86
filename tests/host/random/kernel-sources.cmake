# The random generator's pure computations.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  drivers/serial-char/random_mix.cpp)
