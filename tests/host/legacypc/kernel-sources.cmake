# Legacy PC platform code whose logic the host tests check: the PIC mask
# bookkeeping, the CMOS clock and I/O delay, the resource reservations and
# the platform hooks. Port accesses go through the host layer's port log.
foreach(f io_delay rtc legacy_resources i8237 x86_init i8259 legacy_standins)
  list(APPEND KAVRO_HOST_EXTRA_SOURCES arch/x86/kernel/${f}.cpp)
endforeach()
