# Sleeps in the interrupt core (autoprobe's settling waits) pass at once:
# the host programs have no clock that moves by itself.
set(KAVRO_HOST_TEST_LINK_OPTIONS -Wl,--wrap=_Z6msleepj)
