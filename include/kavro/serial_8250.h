// The 8250/16550 UARTs: the port table of the universal driver.
#pragma once

struct uart_port;
struct uart_driver_desc;

// The UART driver of the 8250 family ("serial", ttyS0 .. ttyS15).
extern struct uart_driver_desc serial8250_reg;
// The table record of a line (0 .. 15).
struct uart_port *serial8250_get_port(int line);
