# The AML reader of the sleep-type packages.
list(APPEND KAVRO_HOST_EXTRA_SOURCES drivers/acpi/sleep_package.cpp)
