# Boot tests: the test build of the kernel booted under qemu-system-i386.
# kavro_qemu_test(NAME n [SUITES a,b] [APPEND "..."] [SMP n] [MEM m] [CPU model]
#                 [INITRD file] [TIMEOUT s] [IMAGE target] [EXPECT text...]
#                 [EXPECT_FAILURE text] [UNTIL text] [EXIT_STATUS n] [QEMU_ARGS arg...]
#                 [TYPE text TYPE_AFTER mark])

set(KAVRO_QEMU_RUNNER ${CMAKE_SOURCE_DIR}/tests/qemu/run-qemu.sh)

function(kavro_qemu_test)
  cmake_parse_arguments(Q "" "NAME;SUITES;APPEND;SMP;MEM;CPU;INITRD;TIMEOUT;IMAGE;EXPECT_FAILURE;UNTIL;EXIT_STATUS;TYPE;TYPE_AFTER" "EXPECT;QEMU_ARGS" ${ARGN})
  if(NOT Q_IMAGE)
    set(Q_IMAGE vmkavro-test)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  set(append "earlyprintk=serial,ttyS0,115200")
  if(Q_SUITES)
    string(APPEND append " ktest=${Q_SUITES}")
  endif()
  if(Q_APPEND)
    string(APPEND append " ${Q_APPEND}")
  endif()
  set(args --kernel $<TARGET_FILE:${Q_IMAGE}> --append "${append}"
      --log ${CMAKE_BINARY_DIR}/qemu-logs/${Q_NAME}.log --timeout ${Q_TIMEOUT})
  foreach(opt SMP MEM CPU INITRD EXPECT_FAILURE UNTIL EXIT_STATUS TYPE TYPE_AFTER)
    if(DEFINED Q_${opt})
      string(TOLOWER ${opt} o)
      string(REPLACE "_" "-" o ${o})
      list(APPEND args --${o} "${Q_${opt}}")
    endif()
  endforeach()
  foreach(e ${Q_EXPECT})
    list(APPEND args --expect "${e}")
  endforeach()
  foreach(a ${Q_QEMU_ARGS})
    list(APPEND args --qemu-arg "${a}")
  endforeach()
  add_test(NAME qemu.${Q_NAME} COMMAND bash ${KAVRO_QEMU_RUNNER} ${args})
  set_tests_properties(qemu.${Q_NAME} PROPERTIES TIMEOUT ${Q_TIMEOUT})
endfunction()

include(${CMAKE_SOURCE_DIR}/tests/kernel/suites.cmake)
# Each area of the kernel lists its own boot tests in suites-<area>.cmake.
file(GLOB KAVRO_QEMU_SUITE_LISTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/suites-*.cmake)
list(SORT KAVRO_QEMU_SUITE_LISTS)
foreach(f ${KAVRO_QEMU_SUITE_LISTS})
  include(${f})
endforeach()
