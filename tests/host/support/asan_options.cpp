// Leak detection hangs under qemu-i386; the other checks stay on.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
