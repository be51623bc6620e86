# The TSC tests record clock-source registrations instead of registering.
set(KAVRO_HOST_TEST_LINK_OPTIONS
  -Wl,--wrap=_Z28__clocksource_register_scaleP11clocksourcejj
  -Wl,--wrap=_Z22clocksource_unregisterP11clocksource)
