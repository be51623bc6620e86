# The terminal layer on the host: N_TTY, termios, the discipline registry,
# flip buffers, ports and the core's read/write paths.
list(APPEND KAVRO_HOST_EXTRA_SOURCES
  drivers/terminal/n_tty.cpp drivers/terminal/tty_ldisc.cpp drivers/terminal/tty_ioctl.cpp
  drivers/terminal/tty_buffer.cpp drivers/terminal/tty_io.cpp drivers/terminal/tty_port.cpp
  drivers/terminal/tty_driver.cpp drivers/terminal/vt_standins.cpp
  drivers/base/kobject_standins.cpp fs/char_dev.cpp drivers/base/map.cpp)
