# The serial line: the 8250 driver takes ttyS0 over from the boot console,
# and ttyS0 works as a terminal line through the tty layer.
kavro_qemu_test(NAME serial SUITES serial
                EXPECT "Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled"
                       "serial8250: ttyS0 at I/O 0x3f8 (irq = 4, base_baud = 115200) is a 16550A"
                       "printk: legacy console [ttyS0] enabled"
                       "serial line: written through the tty layer")
# The early console from "earlycon=" hands over to ttyS0 the same way.
kavro_qemu_test(NAME serial-earlycon SUITES earlycon APPEND "earlycon=uart8250,io,0x3f8,115200n8"
                EXPECT "earlycon: uart8250 at I/O port 0x3f8 (options '115200n8')"
                       "printk: legacy bootconsole [uart8250] enabled"
                       "printk: legacy console [ttyS0] enabled"
                       "printk: legacy bootconsole [uart8250] disabled")
# Typed input reaches the terminal through the port's interrupt.
kavro_qemu_test(NAME serial-input SUITES serial_input TIMEOUT 60
                TYPE "typed on the serial line\\n" TYPE_AFTER "serial input: listening")
# 1 MiB written to the second line by interrupts reaches this side whole and
# in order (checked on the host after the run).
add_test(NAME qemu.serial-bulk
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/qemu/serial-bulk.sh ${CMAKE_BINARY_DIR}/qemu-logs/serial-bulk.out
                 --kernel $<TARGET_FILE:vmkavro-test>
                 --append "earlyprintk=serial,ttyS0,115200 ktest=serial_bulk"
                 --log ${CMAKE_BINARY_DIR}/qemu-logs/serial-bulk.log --timeout 300)
set_tests_properties(qemu.serial-bulk PROPERTIES TIMEOUT 300)
# Input typed at full rate: 48 lines of 64 bytes in one go all reach the reader.
set(bulk_input "")
foreach(n RANGE 0 47)
  set(letters "")
  foreach(i RANGE 0 54)
    math(EXPR c "97 + (${n} + ${i}) % 26")
    string(ASCII ${c} ch)
    string(APPEND letters "${ch}")
  endforeach()
  if(n LESS 10)
    set(n "0${n}")
  endif()
  string(APPEND bulk_input "line ${n} ${letters}\\n")
endforeach()
kavro_qemu_test(NAME serial-input-bulk SUITES serial_input_bulk TIMEOUT 90
                TYPE "${bulk_input}" TYPE_AFTER "serial bulk input: listening")
