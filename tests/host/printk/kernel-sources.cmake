# The kernel log: the record ring, the write side, the readers and the
# consoles, with the host's clock, memory and processors (printk_services).
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  kernel/printk/printk_ringbuffer.cpp kernel/printk/printk.cpp kernel/printk/printk_readers.cpp
  kernel/printk/console.cpp kernel/printk/printk_standins.cpp)
