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
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/tty.h>
#include <kavro/ktest_capture.h>

#include "user_pages.h"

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

// ---- RS485 settings ----

namespace {

int rs485_hook_calls;
int rs485_hook_result;
struct serial_rs485 rs485_hook_seen;
bool rs485_hook_termios;
int rs485_test_config(struct uart_port *port, struct kernel_termios *termios, struct serial_rs485 *rs485)
{
	rs485_hook_calls++;
	rs485_hook_seen = *rs485;
	rs485_hook_termios = termios != nullptr;
	return rs485_hook_result;
}

// A port whose driver supports the given flags and delays.
struct uart_port rs485_port(u32 flags, u32 before, u32 after)
{
	struct uart_port port = {};
	port.rs485_supported.flags = flags;
	port.rs485_supported.delay_rts_before_send = before;
	port.rs485_supported.delay_rts_after_send = after;
	strscpy(port.name, "ttyT0", sizeof(port.name));
	return port;
}

// The request through a user buffer; its result, with the buffer copied back.
int rs485_request(struct tty_struct *tty, unsigned int cmd, struct serial_rs485 *rs485)
{
	void *page = ktest_user::map_user_page(ktest_user::USER_BASE);
	memcpy(page, rs485, sizeof(*rs485));
	const int ret = tty->ops->ioctl(tty, cmd, ktest_user::USER_BASE);
	memcpy(rs485, page, sizeof(*rs485));
	ktest_user::unmap_user_page(ktest_user::USER_BASE);
	return ret;
}

} // namespace

KTEST(serial, rs485_sanitising_picks_one_rts_level_and_clamps_delays)
{
	constexpr u32 EN = SER_RS485_ENABLED, ON = SER_RS485_RTS_ON_SEND, AFTER = SER_RS485_RTS_AFTER_SEND;
	struct {
		u32 supported, before_ok, after_ok;
		u32 flags, before, after;
		u32 want_flags, want_before, want_after;
		const char *warning;
	} cases[] = {
		// Both RTS levels clear: RTS on send when supported, else after send.
		{EN | ON | AFTER, 0, 0, EN, 0, 0, EN | ON, 0, 0, "invalid RTS setting, using RTS_ON_SEND instead"},
		{EN | AFTER, 0, 0, EN, 0, 0, EN | AFTER, 0, 0, "invalid RTS setting, using RTS_AFTER_SEND instead"},
		{EN | ON | AFTER, 0, 0, EN | ON | AFTER, 0, 0, EN | ON, 0, 0, "using RTS_ON_SEND instead"},
		// Delays: clamped to 100 ms where supported, dropped where not.
		{EN | ON, 1, 1, EN | ON, 500, 100, EN | ON, 100, 100, "RTS delay before sending clamped to 100 ms"},
		{EN | ON, 1, 1, EN | ON, 20, 101, EN | ON, 20, 100, "RTS delay after sending clamped to 100 ms"},
		{EN | ON, 0, 1, EN | ON, 5, 7, EN | ON, 0, 7, "RTS delay before sending not supported"},
		{EN | ON, 1, 0, EN | ON, 5, 7, EN | ON, 5, 0, "RTS delay after sending not supported"},
		// Unsupported flags are dropped; RS422 keeps only its own bits.
		{EN | ON, 0, 0, EN | ON | SER_RS485_RX_DURING_TX, 0, 0, EN | ON, 0, 0, nullptr},
		{EN, 0, 0, EN | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS | ON, 9, 9,
		 EN | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS, 9, 9, nullptr},
	};
	for (auto &c : cases) {
		struct uart_port port = rs485_port(c.supported, c.before_ok, c.after_ok);
		struct serial_rs485 rs = {};
		rs.flags = c.flags;
		rs.delay_rts_before_send = c.before;
		rs.delay_rts_after_send = c.after;
		rs.padding[2] = 0xdead;
		ktest_log::capture_start();
		uart_sanitize_serial_rs485(&port, &rs);
		ktest_log::capture_stop();
		KEXPECT_EQ(rs.flags, c.want_flags);
		KEXPECT_EQ(rs.delay_rts_before_send, c.want_before);
		KEXPECT_EQ(rs.delay_rts_after_send, c.want_after);
		if (c.warning) {
			KEXPECT_TRUE(strstr(ktest_log::captured, c.warning) != nullptr);
			KEXPECT_TRUE(strstr(ktest_log::captured, "ttyT0 (0): ") != nullptr);
		}
		if (!(c.flags & SER_RS485_MODE_RS422))
			KEXPECT_EQ(rs.padding[2], 0u);
	}
	// Disabled settings come back as zeros, addresses and all.
	struct uart_port port = rs485_port(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 1, 1);
	struct serial_rs485 rs = {};
	rs.flags = SER_RS485_RTS_ON_SEND;
	rs.delay_rts_before_send = 3;
	rs.addr_recv = 4;
	uart_sanitize_serial_rs485(&port, &rs);
	static const struct serial_rs485 zero = {};
	KEXPECT_EQ(memcmp(&rs, &zero, sizeof(rs)), 0);
}

KTEST(serial, rs485_requests_on_ttyS0)
{
	struct open_line l;
	KEXPECT_TRUE(open_ttyS0(&l));
	if (!l.tty)
		return;
	struct uart_port *port = serial8250_get_port(0);
	// The legacy port offers no RS485: reading gives zeros, writing -ENOTTY.
	struct serial_rs485 rs;
	memset(&rs, 0xff, sizeof(rs));
	KEXPECT_EQ(rs485_request(l.tty, TIOCGRS485, &rs), 0);
	static const struct serial_rs485 zero = {};
	KEXPECT_EQ(memcmp(&rs, &zero, sizeof(rs)), 0);
	rs = {};
	rs.flags = SER_RS485_ENABLED;
	KEXPECT_EQ(rs485_request(l.tty, TIOCSRS485, &rs), -ENOTTY);

	// Give it a driver hook that supports RS485 with both RTS levels.
	port->rs485_supported.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
				      SER_RS485_ADDRB | SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST;
	port->rs485_supported.delay_rts_after_send = 1;
	port->rs485_config = rs485_test_config;
	rs485_hook_calls = 0;
	rs485_hook_result = 0;
	struct {
		u32 flags;
		u8 recv, dest;
		int want;
	} checks[] = {
		{SER_RS485_ENABLED | 0x400, 0, 0, -EINVAL}, // a flag the driver does not know
		{SER_RS485_ENABLED | SER_RS485_ADDR_RECV, 0, 0, -EINVAL},	       // address without addressing mode
		{SER_RS485_ENABLED, 5, 0, -EINVAL},
		{SER_RS485_ENABLED | SER_RS485_ADDRB, 5, 0, -EINVAL},		       // address not marked valid
		{SER_RS485_ENABLED | SER_RS485_ADDRB | SER_RS485_ADDR_RECV, 0, 6, -EINVAL},
	};
	for (auto &c : checks) {
		rs = {};
		rs.flags = c.flags;
		rs.addr_recv = c.recv;
		rs.addr_dest = c.dest;
		KEXPECT_EQ(rs485_request(l.tty, TIOCSRS485, &rs), c.want);
	}
	KEXPECT_EQ(rs485_hook_calls, 0);

	// Accepted: sanitised, applied through the hook, stored and echoed back.
	rs = {};
	rs.flags = SER_RS485_ENABLED | SER_RS485_ADDRB | SER_RS485_ADDR_RECV;
	rs.addr_recv = 7;
	rs.delay_rts_before_send = 10;
	rs.delay_rts_after_send = 500;
	KEXPECT_EQ(rs485_request(l.tty, TIOCSRS485, &rs), 0);
	KEXPECT_EQ(rs485_hook_calls, 1);
	KEXPECT_TRUE(rs485_hook_termios);
	const u32 want = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_ADDRB | SER_RS485_ADDR_RECV;
	KEXPECT_EQ(rs485_hook_seen.flags, want);
	KEXPECT_EQ(rs.flags, want);
	KEXPECT_EQ(rs.delay_rts_before_send, 0u);
	KEXPECT_EQ(rs.delay_rts_after_send, 100u);
	KEXPECT_EQ(rs.addr_recv, 7);
	KEXPECT_EQ(port->rs485.flags, want);
	// In RS485 mode the modem lines are recorded but not driven.
	const unsigned int mcr_before = port->serial_in(port, 4 /* modem control */);
	KEXPECT_EQ(l.tty->ops->tiocmset(l.tty, TIOCM_OUT1, 0), 0);
	KEXPECT_EQ(port->serial_in(port, 4 /* modem control */), mcr_before);
	KEXPECT_TRUE(port->mctrl & TIOCM_OUT1);
	KEXPECT_EQ(l.tty->ops->tiocmset(l.tty, 0, TIOCM_OUT1), 0);

	// A hook that fails keeps the old settings.
	rs485_hook_result = -EIO;
	rs = {};
	rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND;
	KEXPECT_EQ(rs485_request(l.tty, TIOCSRS485, &rs), -EIO);
	KEXPECT_EQ(port->rs485.flags, want);
	memset(&rs, 0, sizeof(rs));
	KEXPECT_EQ(rs485_request(l.tty, TIOCGRS485, &rs), 0);
	KEXPECT_EQ(rs.flags, want);

	// Re-applying at configuration: a failing hook leaves RS485 off.
	rs485_hook_calls = 0;
	KEXPECT_EQ(uart_rs485_config(port), -EIO);
	KEXPECT_EQ(rs485_hook_calls, 1);
	KEXPECT_FALSE(rs485_hook_termios);
	KEXPECT_EQ(memcmp(&port->rs485, &zero, sizeof(zero)), 0);
	// Nothing enabled: nothing to re-apply.
	KEXPECT_EQ(uart_rs485_config(port), 0);
	KEXPECT_EQ(rs485_hook_calls, 1);

	// Disabling goes through the hook too and is stored as zeros.
	rs485_hook_result = 0;
	rs = {};
	rs.delay_rts_after_send = 50;
	KEXPECT_EQ(rs485_request(l.tty, TIOCSRS485, &rs), 0);
	KEXPECT_EQ(memcmp(&rs, &zero, sizeof(zero)), 0);

	// Requests the core does not know reach the terminal core as unhandled.
	KEXPECT_EQ(l.tty->ops->ioctl(l.tty, 0x5499, 0), -ENOIOCTLCMD);

	port->rs485_supported = zero;
	port->rs485_config = nullptr;
	KEXPECT_EQ(tty_release(&l.inode, &l.file), 0);
}

// ---- Bulk output on the second line ----
// The "serial_bulk" suite boots with a second serial port whose output QEMU
// writes to a file; the host checks that every byte arrived in order.

KTEST(serial_bulk, one_mebibyte_leaves_ttyS1_without_loss)
{
	struct open_line l;
	memset(&l, 0, sizeof(l));
	l.inode.i_rdev = MKDEV(4, 65);
	l.file.f_op = &serial_test_fops;
	l.file.f_flags = O_NONBLOCK;
	KEXPECT_EQ(tty_open(&l.inode, &l.file), 0);
	l.tty = file_tty(&l.file);
	if (!l.tty)
		return;
	struct uart_port *port = serial8250_get_port(1);
	KEXPECT_TRUE(strcmp(port->ops->type(port), "16550A") == 0);
	// Raw output at 115200 baud.
	struct kernel_termios t = l.tty->termios;
	t.c_oflag &= ~OPOST;
	t.c_cflag = (t.c_cflag & ~CBAUD) | B115200;
	tty_set_termios(l.tty, &t);
	const u32 tx_before = port->icount.tx;
	// 131072 lines "%07u\n": 1 MiB in all, 512 lines (4 KiB) at a time.
	static char chunk[4096 + 1];
	constexpr unsigned LINES = 131072, PER_CHUNK = 512;
	bool ok = true;
	for (unsigned first = 0; first < LINES && ok; first += PER_CHUNK) {
		for (unsigned i = 0; i < PER_CHUNK; i++)
			snprintf(chunk + i * 8, 9, "%07u\n", first + i);
		size_t done = 0;
		while (done < 4096) {
			const ssize_t n = tty_write_kernel(l.tty, &l.file, reinterpret_cast<const u8 *>(chunk + done),
							   4096 - done);
			if (n == -EAGAIN || n == 0) {
				msleep(1);
				continue;
			}
			if (n < 0) {
				ok = false;
				break;
			}
			done += static_cast<size_t>(n);
		}
	}
	KEXPECT_TRUE(ok);
	for (int i = 0; i < 1000 && tty_chars_in_buffer(l.tty); i++)
		msleep(10);
	tty_wait_until_sent(l.tty, HZ);
	KEXPECT_EQ(port->icount.tx - tx_before, 1048576u);
	KEXPECT_EQ(tty_release(&l.inode, &l.file), 0);
}
