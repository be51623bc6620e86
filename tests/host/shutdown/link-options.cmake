# The reboot system call's capability check goes to the tests' switch.
set(KAVRO_HOST_TEST_LINK_OPTIONS -Wl,--wrap=_Z7capablei)
