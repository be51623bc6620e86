# The user-space test programs: each is a static i386 ELF executable in
# build/user/, built with the project's own runtime.

kavro_user_program(hello SOURCES programs/hello.cpp)
kavro_user_program(runtime_test TEST SOURCES programs/runtime_test.cpp)
kavro_user_program(first_process_test TEST SOURCES programs/first_process_test.cpp)

# The runtime's own tests and the first-process test also run on this
# machine under qemu-i386, which serves 32-bit system calls.
kavro_user_host_test(runtime_test)
kavro_user_host_test(first_process_test ENVIRONMENT HELLO=$<TARGET_FILE:user-hello>)

# Boot suites: each boots the kernel with a test program as /init.
kavro_user_suite(NAME first-process INIT first_process_test
  FILES hello:/bin/hello
  EXPECT "Run /init as init process" "hello")
