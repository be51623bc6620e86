// The UART framework: chip drivers describe ports; the framework makes them
// terminal lines with a transmit ring, flow control and modem lines.
#pragma once

#include <kavro/console.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/types.h>

struct uart_port;
struct uart_line_state;

// Modem bits.
constexpr unsigned int TIOCM_DTR_BIT = 0x002;
// Port flags.
constexpr u64 UPF_SPD_MASK = 0x1030, UPF_SPD_HI = 0x10, UPF_SPD_VHI = 0x20, UPF_SPD_CUST = 0x30,
	      UPF_SPD_SHI = 0x1000, UPF_SPD_WARP = 0x1010, UPF_SKIP_TEST = 0x40, UPF_AUTO_IRQ = 0x80,
	      UPF_MAGIC_MULTIPLIER = 0x10000, UPF_SHARE_IRQ = 0x01000000, UPF_FIXED_TYPE = 0x08000000,
	      UPF_BOOT_AUTOCONF = 0x10000000, UPF_FIXED_PORT = 0x20000000, UPF_DEAD = 0x40000000,
	      UPF_IOREMAP = 0x80000000;
// Flow-control status bits.
constexpr unsigned int UPSTAT_CTS_ENABLE = 0x1, UPSTAT_DCD_ENABLE = 0x2;
// Power states.
constexpr int UART_PM_STATE_ON = 0, UART_PM_STATE_OFF = 3, UART_PM_STATE_UNDEFINED = 4;
// I/O kinds.
constexpr unsigned char UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3;
// Configuration requests of config_port.
constexpr int UART_CONFIG_TYPE = 0x1, UART_CONFIG_IRQ = 0x2;

// RS485 settings, as requests 0x542E/0x542F exchange them (32 bytes).
struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send; // milliseconds
	u32 delay_rts_after_send;  // milliseconds
	u8 addr_recv;
	u8 addr_dest;
	u8 padding0[2];
	u32 padding[4];
};
static_assert(sizeof(struct serial_rs485) == 32);
constexpr u32 SER_RS485_ENABLED = 0x1, SER_RS485_RTS_ON_SEND = 0x2, SER_RS485_RTS_AFTER_SEND = 0x4,
	      SER_RS485_RX_DURING_TX = 0x10, SER_RS485_TERMINATE_BUS = 0x20, SER_RS485_ADDRB = 0x40,
	      SER_RS485_ADDR_RECV = 0x80, SER_RS485_ADDR_DEST = 0x100, SER_RS485_MODE_RS422 = 0x200;
// The flags never rejected as unsupported.
constexpr u32 SER_RS485_LEGACY_FLAGS = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
				       SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
// The longest RTS delay a port accepts, in milliseconds.
constexpr u32 RS485_MAX_RTS_DELAY = 100;
// The serial core's own requests.
constexpr unsigned int TIOCSERGETLSR = 0x5459, TIOCGRS485 = 0x542e, TIOCSRS485 = 0x542f;
// Line-status result of request 0x5459: the transmitter is empty.
constexpr unsigned int TIOCSER_TEMT = 0x01;

struct uart_icount {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// The chip driver's operations on one port.
struct uart_hw_ops {
	unsigned int (*tx_empty)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*stop_tx)(struct uart_port *port);
	void (*start_tx)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*send_xchar)(struct uart_port *port, char ch);
	void (*stop_rx)(struct uart_port *port);
	void (*start_rx)(struct uart_port *port);
	void (*enable_ms)(struct uart_port *port);
	void (*break_ctl)(struct uart_port *port, int ctl);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*flush_buffer)(struct uart_port *port);
	void (*set_termios)(struct uart_port *port, struct kernel_termios *new_termios,
			    const struct kernel_termios *old);
	void (*set_ldisc)(struct uart_port *port, struct kernel_termios *termios);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *port);
	void (*release_port)(struct uart_port *port);
	int (*request_port)(struct uart_port *port);
	void (*config_port)(struct uart_port *port, int flags);
	int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

struct uart_port {
	spinlock_word lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	int (*handle_irq)(struct uart_port *port);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_line_state *state;
	struct uart_icount icount;
	struct console *cons;
	u64 flags;
	unsigned int status;
	bool hw_stopped;
	unsigned int mctrl;
	unsigned int frame_time;
	unsigned int type;
	const struct uart_hw_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	u64 mapbase;
	struct device *dev;
	const char *parent_name; // the parent device's name (the driver model has no devices yet)
	// Applies RS485 settings to the hardware (termios null when only
	// re-applying); null when the port has no RS485 support.
	int (*rs485_config)(struct uart_port *port, struct kernel_termios *termios, struct serial_rs485 *rs485);
	struct serial_rs485 rs485;	     // current settings
	struct serial_rs485 rs485_supported; // what the driver supports; a non-zero delay: supported
	char name[16];
	void *private_data;
};

// One line of a UART driver.
struct uart_line_state {
	struct tty_port port;
	int pm_state;
	atomic_t refcount;
	struct wait_queue_head remove_wait;
	struct uart_port *uart_port;
};

// Bytes waiting in a line's transmit ring (the port's one-page FIFO).
constexpr unsigned int UART_XMIT_SIZE = 4096;
constexpr unsigned int WAKEUP_CHARS = 256;
unsigned int uart_circ_chars_pending(struct uart_port *port);
// Takes the next byte from the ring; false when it is empty.
bool uart_fifo_get(struct uart_port *port, unsigned char *ch);

struct uart_driver_desc {
	void *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_line_state *state;
	struct tty_driver *tty_driver;
};

int uart_register_driver(struct uart_driver_desc *drv);
void uart_unregister_driver(struct uart_driver_desc *drv);
int uart_add_one_port(struct uart_driver_desc *drv, struct uart_port *port);
void uart_remove_one_port(struct uart_driver_desc *drv, struct uart_port *port);
bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2);
unsigned int uart_get_baud_rate(struct uart_port *port, struct kernel_termios *termios,
				const struct kernel_termios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag);
void uart_write_wakeup(struct uart_port *port);
void uart_handle_dcd_change(struct uart_port *port, bool active);
void uart_handle_cts_change(struct uart_port *port, bool active);

// RS485: the line requests, validation and re-applying the current settings.
int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485);
void uart_sanitize_serial_rs485_delays(struct uart_port *port, struct serial_rs485 *rs485);
int uart_rs485_config(struct uart_port *port);

// Console support.
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
// The early console: parses "io,0x3f8,..." style addresses; sets one up
// from an "earlycon=" value.
int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options);
int setup_earlycon(char *buf);
inline bool uart_console(const struct uart_port *port) { return port->cons && port->cons->index == static_cast<int>(port->line); }

inline void uart_port_lock_irqsave(struct uart_port *up, unsigned long *flags) { spin_lock_irqsave(&up->lock, *flags); }
inline void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags)
{
	spin_unlock_irqrestore(&up->lock, flags);
}
inline void uart_port_lock(struct uart_port *up) { spin_lock(&up->lock); }
inline void uart_port_unlock(struct uart_port *up) { spin_unlock(&up->lock); }
inline bool uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	return (tty && tty->flow.stopped) || port->hw_stopped;
}
