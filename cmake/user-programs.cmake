# User-space test programs: static i386 ELF executables built with the
# project's own freestanding runtime (tests/user/runtime, headers in
# tests/user/include); no C library and no host kernel headers. The system-call
# numbers come from the kernel's own table, the error numbers from
# kavro/errno.h.
#
# kavro_user_program(name [TEST] SOURCES src...)
#   builds build/user/<name> (target user-<name>); TEST links the test
#   framework and its main.
# kavro_user_host_test(name [EXECS] [ENVIRONMENT var=value...])
#   CTest case user.host.<name>: the program on this machine under qemu-i386,
#   judged by its closing line "N passed, N failed" and exit status. EXECS:
#   the program executes other i386 programs, which only a machine that runs
#   them natively can do: it runs natively there and is skipped elsewhere.
# kavro_user_suite(NAME n INIT program [FILES program:/path...] [APPEND text]
#                  [TIMEOUT s] [EXPECT text...] [NOTEST])
#   an initramfs (initramfs/user-<n>.cpio) with the program as /init and the
#   other programs at their paths, and, with KAVRO_USER_BOOT_TESTS on, the
#   CTest case user.boot.<n>: vmkavro booted with it, judged by /init's
#   closing line (tests/user/run-user-test.sh); NOTEST builds only the
#   initramfs.

option(KAVRO_USER_BOOT_TESTS
  "Register the boot suites that run user-space test programs as /init"
  ON)

set(KAVRO_USER_DIR ${CMAKE_SOURCE_DIR}/tests/user)
set(KAVRO_USER_FLAGS
    -m32 -march=i686 -ffreestanding -nostdinc -isystem ${KAVRO_CC_INCLUDE} -nostdinc++
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-asynchronous-unwind-tables -fno-pic -fno-pie -fno-stack-protector
    -fno-builtin -fno-tree-loop-distribute-patterns -fno-toplevel-reorder -fno-omit-frame-pointer
    -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(kavro_user_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-std=gnu++20 ${KAVRO_USER_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-m32 -march=i686 -fno-pic -Wa,--noexecstack>)
  target_include_directories(${target} PRIVATE ${KAVRO_USER_DIR}/include
    ${CMAKE_SOURCE_DIR}/arch/x86/entry)
  # The one kernel header the programs share: the error numbers.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-iquote ${CMAKE_SOURCE_DIR}/include>)
endfunction()

add_library(kavro_user_runtime OBJECT
  ${KAVRO_USER_DIR}/runtime/entry.S ${KAVRO_USER_DIR}/runtime/start.cpp
  ${KAVRO_USER_DIR}/runtime/string.cpp ${KAVRO_USER_DIR}/runtime/printf.cpp)
kavro_user_flags(kavro_user_runtime)
add_library(kavro_user_test_runtime OBJECT
  ${KAVRO_USER_DIR}/runtime/test.cpp ${KAVRO_USER_DIR}/runtime/test_main.cpp)
kavro_user_flags(kavro_user_test_runtime)

function(kavro_user_program name)
  cmake_parse_arguments(U "TEST" "" "SOURCES" ${ARGN})
  list(TRANSFORM U_SOURCES PREPEND ${KAVRO_USER_DIR}/)
  set(objs $<TARGET_OBJECTS:kavro_user_runtime>)
  if(U_TEST)
    list(APPEND objs $<TARGET_OBJECTS:kavro_user_test_runtime>)
  endif()
  add_executable(user-${name} ${U_SOURCES} ${objs})
  kavro_user_flags(user-${name})
  set_target_properties(user-${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/user LINKER_LANGUAGE CXX)
  target_link_options(user-${name} PRIVATE -m32 -nostdlib -static -no-pie
    -Wl,-z,noexecstack -Wl,--build-id=none)
  target_link_libraries(user-${name} PRIVATE gcc)
endfunction()

function(kavro_user_host_test name)
  cmake_parse_arguments(H "EXECS" "" "ENVIRONMENT" ${ARGN})
  set(mode --host)
  if(H_EXECS)
    set(mode --host-exec)
  endif()
  add_test(NAME user.host.${name}
    COMMAND bash ${KAVRO_USER_DIR}/run-user-test.sh ${mode} ${QEMU_I386} $<TARGET_FILE:user-${name}>)
  set_tests_properties(user.host.${name} PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
  if(H_ENVIRONMENT)
    set_tests_properties(user.host.${name} PROPERTIES ENVIRONMENT "${H_ENVIRONMENT}")
  endif()
endfunction()

function(kavro_user_suite)
  cmake_parse_arguments(S "NOTEST" "NAME;INIT;APPEND;TIMEOUT" "FILES;EXPECT" ${ARGN})
  set(entries ${KAVRO_INITRAMFS_BASE} "file /init $<TARGET_FILE:user-${S_INIT}> 0755")
  foreach(f ${S_FILES})
    string(REPLACE ":" ";" parts ${f})
    list(GET parts 0 prog)
    list(GET parts 1 path)
    list(APPEND entries "file ${path} $<TARGET_FILE:user-${prog}> 0755")
  endforeach()
  kavro_initramfs(NAME user-${S_NAME} ENTRIES ${entries})
  if(NOT KAVRO_USER_BOOT_TESTS OR S_NOTEST)
    return()
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 120)
  endif()
  set(args --kernel $<TARGET_FILE:vmkavro> --initrd ${KAVRO_INITRAMFS_user-${S_NAME}}
      --append "earlyprintk=serial,ttyS0,115200 console=ttyS0 ${S_APPEND}"
      --timeout ${S_TIMEOUT})
  foreach(e ${S_EXPECT})
    list(APPEND args --expect "${e}")
  endforeach()
  add_test(NAME user.boot.${S_NAME}
    COMMAND bash ${KAVRO_USER_DIR}/run-user-test.sh --boot
            ${CMAKE_BINARY_DIR}/qemu-logs/user-${S_NAME}.log ${args})
  set_tests_properties(user.boot.${S_NAME} PROPERTIES TIMEOUT ${S_TIMEOUT})
endfunction()

include(${KAVRO_USER_DIR}/programs.cmake)

# Busybox, unmodified, as a real client: a script of checks run by its sh as
# /init, and a session typed into its sh over the serial line on the default
# initramfs.
if(EXISTS ${KAVRO_BUSYBOX})
  set(entries ${KAVRO_INITRAMFS_BASE}
    "file /bin/busybox ${KAVRO_BUSYBOX} 0755"
    "file /init ${KAVRO_USER_DIR}/busybox/init-script.sh 0755")
  foreach(a ${KAVRO_BUSYBOX_APPLETS})
    list(APPEND entries "symlink /${a} /bin/busybox")
  endforeach()
  kavro_initramfs(NAME busybox-script ENTRIES ${entries})
  if(KAVRO_USER_BOOT_TESTS)
    add_test(NAME user.boot.busybox-script
      COMMAND bash ${KAVRO_USER_DIR}/run-user-test.sh --boot
              ${CMAKE_BINARY_DIR}/qemu-logs/user-busybox-script.log
              --kernel $<TARGET_FILE:vmkavro> --initrd ${KAVRO_INITRAMFS_busybox-script}
              --append "console=ttyS0" --timeout 180)
    set_tests_properties(user.boot.busybox-script PROPERTIES TIMEOUT 200)
    add_test(NAME user.boot.busybox-session
      COMMAND bash ${KAVRO_USER_DIR}/busybox-session.sh
              --kernel $<TARGET_FILE:vmkavro> --initrd ${KAVRO_INITRAMFS_busybox}
              --log ${CMAKE_BINARY_DIR}/qemu-logs/user-busybox-session.log --timeout 180)
    set_tests_properties(user.boot.busybox-session PROPERTIES TIMEOUT 900)
  endif()
endif()
