// The early console "earlycon=": an 8250-compatible UART driven by polling
// before the serial drivers are registered.
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>
#include <x86/io.h>

namespace {

constexpr int UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4,
	      UART_LSR = 5;
constexpr unsigned int UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LCR_DLAB = 0x80;
constexpr unsigned int BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;
constexpr unsigned int UART_IER_UUE = 0x40;

struct early_uart_device {
	struct console *con;
	struct uart_port port;
	char options[32];
	unsigned int baud;
};

struct console early_con = {
	.name = "uart",
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
};
struct early_uart_device early_console_dev = {.con = &early_con};

unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	offset <<= port->regshift;
	switch (port->iotype) {
	case UPIO_PORT:
		return inb(port->iobase + offset);
	case UPIO_MEM:
		return readb(port->membase + offset);
	case UPIO_MEM32:
		return readl(port->membase + offset);
	default:
		return 0;
	}
}

void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	offset <<= port->regshift;
	switch (port->iotype) {
	case UPIO_PORT:
		outb(value, port->iobase + offset);
		break;
	case UPIO_MEM:
		writeb(value, port->membase + offset);
		break;
	case UPIO_MEM32:
		writel(value, port->membase + offset);
		break;
	default:
		break;
	}
}

// Writes one character and waits, at most 10000 polls 1 us apart, for the
// transmitter to empty: a UART that never reports empty cannot stop start-up.
void serial_putc(struct uart_port *port, unsigned char c)
{
	serial8250_early_out(port, UART_TX, c);
	for (unsigned int tmout = 10000; tmout; tmout--) {
		if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
			break;
		udelay(1);
	}
}

void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	auto *device = static_cast<struct early_uart_device *>(console->data);
	uart_console_write(&device->port, s, count, serial_putc);
}

void init_port(struct early_uart_device *device)
{
	struct uart_port *port = &device->port;
	serial8250_early_out(port, UART_LCR, 0x3); // 8n1
	unsigned char ier = serial8250_early_in(port, UART_IER);
	serial8250_early_out(port, UART_IER, ier & UART_IER_UUE); // no interrupts
	serial8250_early_out(port, UART_FCR, 0);                   // no FIFO
	serial8250_early_out(port, UART_MCR, 0x3);                 // DTR + RTS
	if (port->uartclk) {
		unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
		unsigned char c = serial8250_early_in(port, UART_LCR);
		serial8250_early_out(port, UART_LCR, c | UART_LCR_DLAB);
		serial8250_early_out(port, UART_DLL, divisor & 0xff);
		serial8250_early_out(port, UART_DLM, (divisor >> 8) & 0xff);
		serial8250_early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
	}
}

int early_serial8250_setup(struct early_uart_device *device, const char *options)
{
	if (!(device->port.membase || device->port.iobase))
		return -ENODEV;
	if (!device->baud) {
		struct uart_port *port = &device->port;
		unsigned char ier = serial8250_early_in(port, UART_IER);
		serial8250_early_out(port, UART_IER, ier & UART_IER_UUE);
	} else {
		init_port(device);
	}
	device->con->write = early_serial8250_write;
	device->con->read = nullptr;
	return 0;
}

int early_serial8250_rs2_setup(struct early_uart_device *device, const char *options)
{
	device->port.regshift = 2;
	return early_serial8250_setup(device, options);
}

struct earlycon_id {
	char name[16];
	char compatible[128];
	int (*setup)(struct early_uart_device *, const char *options);
};

// The 8250 entries of the early-console table, in table order.
const struct earlycon_id earlycon_table[] = {
	{"uart", "mrvl,pxa-uart", early_serial8250_rs2_setup},
	{"uart", "mrvl,mmp-uart", early_serial8250_rs2_setup},
	{"uart", "intel,xscale-uart", early_serial8250_rs2_setup},
	{"uart", "snps,dw-apb-uart", early_serial8250_setup},
	{"uart", "nvidia,tegra20-uart", early_serial8250_setup},
	{"ns16550a", "ns16550a", early_serial8250_setup},
	{"ns16550", "ns16550", early_serial8250_setup},
	{"uart", "", early_serial8250_setup},
	{"uart8250", "", early_serial8250_setup},
};

// Fills the port from the options after the entry's name; the text the
// setup routine gets.
const char *parse_options(struct early_uart_device *device, char *options)
{
	struct uart_port *port = &device->port;
	unsigned char iotype;
	u64 addr;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return options;
	port->iotype = iotype;
	switch (iotype) {
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_MEM32:
		port->mapbase = addr;
		port->regshift = 2;
		break;
	case UPIO_PORT:
		port->iobase = addr;
		break;
	default:
		return nullptr;
	}
	if (options) {
		char *end;
		device->baud = simple_strtoul(options, &end, 0);
		if (*end == ',') {
			unsigned int clk;
			char *clock = end + 1;
			char *blank = strchr(clock, ' ');
			if (blank)
				*blank = 0;
			if (kstrtouint(clock, 0, &clk))
				pr_warn("earlycon: [%s] unsupported earlycon uart clkrate option\n", clock);
			else
				port->uartclk = clk;
			if (blank)
				*blank = ' ';
		}
		size_t length = strcspn(options, " ");
		if (length >= sizeof(device->options))
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = 0;
	}
	return options;
}

bool earlycon_registered;

int register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct early_uart_device *device = &early_console_dev;
	struct uart_port *port = &device->port;
	spin_lock_init(&port->lock);
	const char *options = buf;
	if (buf) {
		const char *after = parse_options(device, buf);
		if (port->iobase || port->mapbase)
			options = after;
	}
	if (!port->uartclk)
		port->uartclk = 115200 * 16;
	if (port->mapbase) {
		// The early console has no fixed mapping of its own yet.
		pr_err("earlycon: %s: Couldn't map %pa\n", "earlycon_map", &port->mapbase);
	}
	// The entry's trailing digits are the console index.
	size_t len = strlen(match->name);
	while (len && match->name[len - 1] >= '0' && match->name[len - 1] <= '9')
		len--;
	memcpy(early_con.name, match->name, len);
	early_con.name[len] = 0;
	early_con.index = match->name[len] ? simple_strtoul(match->name + len, nullptr, 10) : 0;
	early_con.data = device;

	int err = match->setup(device, options);
	if (port->iotype == UPIO_PORT)
		pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", early_con.name, early_con.index,
			port->iobase, device->options);
	else
		pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", early_con.name, early_con.index,
			port->iotype == UPIO_MEM32 ? "32" : "", &port->mapbase, device->options);
	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;
	register_console(&early_con);
	earlycon_registered = true;
	return 0;
}

} // namespace

int uart_parse_earlycon(char *p, unsigned char *iotype, u64 *addr, char **options)
{
	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = UPIO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio16,", 7) == 0) {
		*iotype = 7;
		p += 7;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = UPIO_MEM32;
		p += 7;
	} else if (strncmp(p, "mmio32be,", 9) == 0) {
		*iotype = 6;
		p += 9;
	} else if (strncmp(p, "mmio32native,", 13) == 0) {
		*iotype = UPIO_MEM32;
		p += 13;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = UPIO_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = UPIO_MEM;
	} else {
		return -EINVAL;
	}
	if (kstrtoull(p, 0, addr)) {
		// The address ends at the next comma.
		char *comma = strchr(p, ',');
		if (!comma)
			return -EINVAL;
		*comma = 0;
		int err = kstrtoull(p, 0, addr);
		*comma = ',';
		if (err)
			return -EINVAL;
	}
	p = strchr(p, ',');
	if (p)
		p++;
	*options = p;
	return 0;
}

int setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (earlycon_registered)
		return -EALREADY;
	for (int pass = 0; pass < 2; pass++) {
		for (const auto &match : earlycon_table) {
			if (pass == 0 && match.compatible[0])
				continue;
			size_t len = strlen(match.name);
			if (strncmp(buf, match.name, len))
				continue;
			if (buf[len]) {
				if (buf[len] != ',')
					continue;
				buf += len + 1;
			} else {
				buf = nullptr;
			}
			return register_earlycon(buf, &match);
		}
	}
	return -ENOENT;
}

namespace {

int param_setup_earlycon(char *buf)
{
	// Without a value the firmware's serial-console table would choose;
	// there is none to read here.
	if (!buf || !buf[0])
		return 0;
	int err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);

} // namespace
