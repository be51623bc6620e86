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
