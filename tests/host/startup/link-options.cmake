# The setup-handler table needs its bounds from the link map; the
# capability check, the process-id name space of the reboot call and the
# firmware's EFI answers go to the tests' switches.
set(KAVRO_HOST_TEST_LINK_OPTIONS -Wl,-T,${CMAKE_SOURCE_DIR}/tests/host/params/setup-table.ld
  -Wl,--wrap=_Z7capablei -Wl,--wrap=_Z13reboot_pid_nsP13pid_namespacei
  -Wl,--wrap=_Z19efi_reboot_requiredv -Wl,--wrap=_Z11efi_enabledi)
