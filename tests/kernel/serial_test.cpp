// The serial line as a terminal: ttyS0 opened through the tty core, output
// post-processed by N_TTY and sent by the 8250's transmit path, input
// received (in the UART's loopback mode) and read back through the line
// discipline. Until the ISA interrupts are routed the port is polled.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/tty.h>

namespace {

const struct file_operations serial_test_fops = {
	.read = tty_read,
	.write = tty_write,
	.open = tty_open,
	.release = tty_release,
};

struct open_line {
	struct inode inode;
	struct file file;
	struct tty_struct *tty;
};

bool open_ttyS0(struct open_line *l)
{
	memset(l, 0, sizeof(*l));
	l->inode.i_rdev = MKDEV(4, 64);
	l->file.f_op = &serial_test_fops;
	l->file.f_flags = O_NONBLOCK;
	int err = tty_open(&l->inode, &l->file);
	if (err) {
		pr_err("serial test: opening ttyS0 gave %d\n", err);
		return false;
	}
	l->tty = file_tty(&l->file);
	return l->tty != nullptr;
}

// Waits (at most a second) until the line has sent everything queued.
void drain(struct tty_struct *tty)
{
	for (int i = 0; i < 100 && tty_chars_in_buffer(tty); i++)
		msleep(10);
	tty_wait_until_sent(tty, HZ);
}

} // namespace

KTEST(serial, the_8250_registered_ttyS0_as_a_16550A)
{
	struct uart_port *port = serial8250_get_port(0);
	KEXPECT_EQ(port->iobase, 0x3f8ul);
	KEXPECT_EQ(port->irq, 4u);
	KEXPECT_TRUE(strcmp(port->ops->type(port), "16550A") == 0);
	KEXPECT_EQ(port->fifosize, 16u);
	// COM2 .. COM4 are not there under QEMU: their type stays unknown.
	KEXPECT_EQ(serial8250_get_port(1)->type, 0u);
	u32 number;
	KEXPECT_EQ(tty_dev_name_to_number("ttyS3", &number), 0);
	KEXPECT_EQ(number, MKDEV(4, 67));
	KEXPECT_EQ(tty_dev_name_to_number("ttyS", &number), -EINVAL);
	KEXPECT_EQ(tty_dev_name_to_number("ttyS16", &number), -ENODEV);
}

KTEST(serial, output_through_the_tty_layer_reaches_the_line)
{
	struct open_line l;
	KEXPECT_TRUE(open_ttyS0(&l));
	if (!l.tty)
		return;
	// Modes are kept from one open to the next: ask for output processing.
	struct kernel_termios t = l.tty->termios;
	t.c_oflag |= OPOST | ONLCR;
	tty_set_termios(l.tty, &t);
	struct uart_port *port = serial8250_get_port(0);
	const u32 tx_before = port->icount.tx;
	static const char text[] = "serial line: written through the tty layer\n";
	const size_t len = sizeof(text) - 1;
	KEXPECT_EQ(tty_write_kernel(l.tty, &l.file, reinterpret_cast<const u8 *>(text), len),
		   static_cast<ssize_t>(len));
	drain(l.tty);
	// ONLCR added a carriage return; the transmit interrupt sent it all.
	KEXPECT_EQ(port->icount.tx - tx_before, len + 1);
	KEXPECT_EQ(tty_chars_in_buffer(l.tty), 0u);
	KEXPECT_EQ(tty_release(&l.inode, &l.file), 0);
}

KTEST(serial, input_is_received_and_read_by_lines)
{
	struct open_line l;
	KEXPECT_TRUE(open_ttyS0(&l));
	if (!l.tty)
		return;
	struct tty_struct *tty = l.tty;
	// No echo and no output processing: what goes out comes back as is.
	struct kernel_termios t = tty->termios;
	t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL);
	t.c_oflag &= ~OPOST;
	tty_set_termios(tty, &t);
	KEXPECT_EQ(tty->ops->tiocmset(tty, TIOCM_LOOP, 0), 0);

	struct uart_port *port = serial8250_get_port(0);
	const u32 rx_before = port->icount.rx;
	static const char text[] = "abx\x7f" "c\x15line two\n";
	const size_t len = sizeof(text) - 1;
	KEXPECT_EQ(tty_write_kernel(tty, &l.file, reinterpret_cast<const u8 *>(text), len), static_cast<ssize_t>(len));
	drain(tty);

	char buf[64] = {};
	ssize_t got = 0;
	void *cookie = nullptr;
	for (int i = 0; i < 100 && got <= 0; i++) {
		got = tty->ldisc->ops->read(tty, &l.file, reinterpret_cast<u8 *>(buf), sizeof(buf) - 1, &cookie, 0);
		if (got <= 0)
			msleep(10);
	}
	KEXPECT_EQ(tty->ops->tiocmset(tty, 0, TIOCM_LOOP), 0);
	KEXPECT_EQ(port->icount.rx - rx_before, len);
	// The kill character took "abc" away again.
	KEXPECT_EQ(got, 9);
	KEXPECT_TRUE(strcmp(buf, "line two\n") == 0);
	KEXPECT_EQ(tty_release(&l.inode, &l.file), 0);
}

KTEST(earlycon, address_forms)
{
	struct Case {
		const char *text;
		int result;
		unsigned char iotype;
		u64 addr;
		const char *options;
	} cases[] = {
		{"io,0x3f8,115200n8", 0, UPIO_PORT, 0x3f8, "115200n8"},
		{"mmio32,0xf0000000", 0, UPIO_MEM32, 0xf0000000ULL, nullptr},
		{"0x1000,9600,1843200", 0, UPIO_MEM, 0x1000, "9600,1843200"},
		{"mmio16,0x20,57600", 0, 7, 0x20, "57600"},
		{"pio,0x3f8", -EINVAL, 0, 0, nullptr},
		{"io,zz", -EINVAL, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		char text[64];
		strscpy(text, c.text, sizeof(text));
		unsigned char iotype = 0xff;
		u64 addr = 0;
		char *options = nullptr;
		KEXPECT_EQ(uart_parse_earlycon(text, &iotype, &addr, &options), c.result);
		if (c.result)
			continue;
		KEXPECT_EQ(iotype, c.iotype);
		KEXPECT_EQ(addr, c.addr);
		if (c.options)
			KEXPECT_TRUE(options && strcmp(options, c.options) == 0);
		else
			KEXPECT_TRUE(options == nullptr);
	}
	// Empty text is invalid; the command line registered the one early console.
	KEXPECT_EQ(setup_earlycon(nullptr), -EINVAL);
	char empty[] = "";
	KEXPECT_EQ(setup_earlycon(empty), -EINVAL);
	char again[] = "uart8250,io,0x3f8,115200n8";
	KEXPECT_EQ(setup_earlycon(again), -EALREADY);
}

KTEST(serial, fixed_terminal_nodes)
{
	// /dev/tty without a controlling terminal: no such device or address.
	struct open_line l;
	memset(&l, 0, sizeof(l));
	l.inode.i_rdev = MKDEV(5, 0);
	l.file.f_op = tty_default_fops();
	KEXPECT_EQ(tty_open(&l.inode, &l.file), -ENXIO);
	KEXPECT_TRUE(l.file.private_data == nullptr);

	// /dev/console is the line of the system console, ttyS0.
	memset(&l, 0, sizeof(l));
	l.inode.i_rdev = MKDEV(5, 1);
	l.file.f_op = tty_default_fops();
	KEXPECT_EQ(tty_open(&l.inode, &l.file), 0);
	struct tty_struct *tty = file_tty(&l.file);
	KEXPECT_TRUE(tty != nullptr);
	if (!tty)
		return;
	KEXPECT_STREQ(tty->name, "ttyS0");
	KEXPECT_EQ(tty->driver->major, 4u);
	KEXPECT_EQ(tty_release(&l.inode, &l.file), 0);

	// A number no driver serves.
	memset(&l, 0, sizeof(l));
	l.inode.i_rdev = MKDEV(4, 200);
	l.file.f_op = tty_default_fops();
	KEXPECT_EQ(tty_open(&l.inode, &l.file), -ENODEV);
}
