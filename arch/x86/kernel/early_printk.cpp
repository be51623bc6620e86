// Early consoles: log output on a serial port or the VGA text screen from
// the first moments of start-up, chosen with "earlyprintk=".
#include <kavro/console.h>
#include <kavro/ctype.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <x86/early_printk.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/pci-early.h>
#include <x86/setup.h>

namespace {
// UART registers.
constexpr int UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2,
	      UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
constexpr unsigned UART_LSR_THRE = 0x20;
constexpr unsigned UART_LCR_DLAB = 0x80;
constexpr unsigned DEFAULT_SERIAL_PORT = 0x3f8;
constexpr unsigned DEFAULT_BAUD = 9600;
constexpr unsigned UART_CLOCK = 115200;

unsigned int io_serial_in(unsigned long addr, int offset) { return inb(addr + offset); }
void io_serial_out(unsigned long addr, int offset, unsigned int value) { outb(value, addr + offset); }
unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return readl(reinterpret_cast<void *>(addr + offset * 4));
}
void mem32_serial_out(unsigned long addr, int offset, unsigned int value)
{
	writel(value, reinterpret_cast<void *>(addr + offset * 4));
}

int early_serial_putc(unsigned char ch)
{
	unsigned timeout = 0xffff;
	while ((early_serial.read(early_serial.base, UART_LSR) & UART_LSR_THRE) == 0 && --timeout)
		cpu_relax();
	early_serial.write(early_serial.base, UART_TX, ch);
	return timeout ? 0 : -1;
}

void early_serial_write(struct console *con, const char *s, unsigned n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

void early_serial_hw_init(unsigned divisor)
{
	auto out = early_serial.write;
	unsigned long base = early_serial.base;
	out(base, UART_LCR, 0x3); // 8n1
	out(base, UART_IER, 0);
	out(base, UART_FCR, 0);
	out(base, UART_MCR, 0x3); // DTR, RTS
	unsigned c = early_serial.read(base, UART_LCR);
	out(base, UART_LCR, c | UART_LCR_DLAB);
	out(base, UART_DLL, divisor & 0xff);
	out(base, UART_DLM, (divisor >> 8) & 0xff);
	out(base, UART_LCR, c & ~UART_LCR_DLAB);
}

// A baud rate in any base; zero, nothing or a bad number gives the default.
unsigned parse_baud(const char *s)
{
	char *end;
	unsigned long baud = simple_strtoul(s, &end, 0);
	if (end == s || baud == 0)
		return DEFAULT_BAUD;
	return baud;
}

void early_vga_write(struct console *con, const char *str, unsigned n)
{
	struct early_vga_state &v = early_vga;
	char c;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (v.row >= v.rows) {
			// Scroll one line up and blank the last one.
			for (unsigned k = 1; k < v.rows; k++)
				for (unsigned i = 0; i < v.cols; i++)
					v.buffer[(k - 1) * v.cols + i] = v.buffer[k * v.cols + i];
			for (unsigned i = 0; i < v.cols; i++)
				v.buffer[(v.rows - 1) * v.cols + i] = 0x0720;
			v.row = v.rows - 1;
		}
		if (c == '\n') {
			v.col = 0;
			v.row++;
		} else if (c != '\r') {
			v.buffer[v.row * v.cols + v.col] = (0x07 << 8) | static_cast<u8>(c);
			if (++v.col >= v.cols) {
				v.col = 0;
				v.row++;
			}
		}
	}
}

constexpr u16 PCI_COMMAND = 0x04, PCI_CLASS_REVISION = 0x08, PCI_BASE_ADDRESS_0 = 0x10;
constexpr u16 PCI_COMMAND_IO = 0x1, PCI_COMMAND_MEMORY = 0x2;

// "pciserial[,force],B:D.F[,baud|,nocfg]": a UART on a PCI card.
void early_pci_serial_init(const char *s)
{
	bool force = false;
	if (*s == ',')
		s++;
	if (strncmp(s, "force,", 6) == 0) {
		force = true;
		s += 6;
	}

	char *e;
	unsigned long bus = simple_strtoul(s, &e, 16);
	if (e == s || *e != ':')
		return;
	s = e + 1;
	unsigned long slot = simple_strtoul(s, &e, 16);
	if (e == s || *e != '.')
		return;
	s = e + 1;
	unsigned long func = simple_strtoul(s, &e, 16);
	if (e == s || bus > 255 || slot > 31 || func > 7)
		return;
	s = e;

	const u32 classcode = read_pci_config(bus, slot, func, PCI_CLASS_REVISION);
	const u16 cls = classcode >> 16;
	const u8 progif = (classcode >> 8) & 0xff;
	if (!force && !((cls == 0x0700 || cls == 0x0703) && progif == 0x02))
		return;

	bool nocfg = false;
	unsigned baud = DEFAULT_BAUD;
	if (*s == ',') {
		s++;
		if (strncmp(s, "nocfg", 5) == 0)
			nocfg = true;
		else
			baud = parse_baud(s);
	}

	const u32 bar0 = read_pci_config(bus, slot, func, PCI_BASE_ADDRESS_0);
	const u16 cmd = read_pci_config_16(bus, slot, func, PCI_COMMAND);
	if (bar0 & 1) {
		early_serial.base = bar0 & ~3u;
		early_serial.read = io_serial_in;
		early_serial.write = io_serial_out;
		write_pci_config_16(bus, slot, func, PCI_COMMAND, cmd | PCI_COMMAND_IO);
	} else {
		const unsigned long phys = bar0 & ~0xfu;
		void *page = early_map_device_page(phys & PAGE_MASK);
		if (!page)
			return;
		early_serial.base = reinterpret_cast<unsigned long>(page) + (phys & ~PAGE_MASK);
		early_serial.read = mem32_serial_in;
		early_serial.write = mem32_serial_out;
		write_pci_config_16(bus, slot, func, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
	}
	early_serial.baud = baud;
	if (!nocfg)
		early_serial_hw_init(UART_CLOCK / baud);
}
} // namespace

struct early_serial_state early_serial = {DEFAULT_SERIAL_PORT, io_serial_in, io_serial_out, DEFAULT_BAUD};
struct early_vga_state early_vga = {80, 25, 0, 0, reinterpret_cast<volatile u16 *>(PAGE_OFFSET + 0xb8000)};

struct console early_serial_console = {"earlyser", early_serial_write, CON_PRINTBUFFER, -1, nullptr, nullptr};
struct console early_vga_console = {"earlyvga", early_vga_write, CON_PRINTBUFFER, -1, nullptr, nullptr};

// "0x3f8,115200", "ttyS1,9600", ",ttyS0": port and baud of the serial console.
// A port whose eight registers do not fit below 0x10000 is refused (it would
// wrap into other devices): false, and nothing changes.
bool early_serial_init(const char *s)
{
	unsigned long port = DEFAULT_SERIAL_PORT;
	if (*s == ',')
		s++;
	if (strncmp(s, "0x", 2) == 0) {
		const char *digits = s + 2;
		char *e;
		port = simple_strtoul(digits, &e, 16);
		while (*digits == '0' && digits + 1 < e)
			digits++;
		if (e - digits > 4 || port > 0x10000 - 8) {
			pr_warn("earlyprintk: serial port %.*s does not fit the I/O space, ignored\n",
				static_cast<int>(e - s), s);
			return false;
		}
		s = e;
	} else {
		if (strncmp(s, "ttyS", 4) == 0)
			s += 4;
		char *e;
		unsigned long idx = simple_strtoul(s, &e, 10);
		if (e != s && idx == 1)
			port = 0x2f8;
		s = e;
	}
	early_serial.base = port;
	early_serial.read = io_serial_in;
	early_serial.write = io_serial_out;

	unsigned baud = DEFAULT_BAUD;
	if (const char *comma = strchr(s, ','))
		baud = parse_baud(comma + 1);
	early_serial.baud = baud;
	early_serial_hw_init(UART_CLOCK / baud);
	return true;
}

void early_console_register(struct console *con, int keep_early)
{
	if (con->index != -1) {
		pr_crit("ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CON_BOOT;
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

int setup_early_printk(char *buf)
{
	if (!buf || !*buf)
		return 0;
	if (early_console)
		return 0;

	const int keep = strstr(buf, "keep") != nullptr;
	while (*buf) {
		if (strncmp(buf, "serial", 6) == 0) {
			buf += 6;
			if (early_serial_init(buf))
				early_console_register(&early_serial_console, keep);
			if (strncmp(buf, ",ttyS", 5) == 0)
				buf += 5;
		}
		if (strncmp(buf, "ttyS", 4) == 0 && early_serial_init(buf))
			early_console_register(&early_serial_console, keep);
		if (strncmp(buf, "pciserial", 9) == 0) {
			early_pci_serial_init(buf + 9);
			early_console_register(&early_serial_console, keep);
			buf += 9;
		}
		if (strncmp(buf, "vga", 3) == 0 &&
		    boot_params.screen_info.orig_video_isVGA == 1) {
			early_vga.cols = boot_params.screen_info.orig_video_cols;
			early_vga.rows = boot_params.screen_info.orig_video_lines;
			early_vga.row = boot_params.screen_info.orig_y;
			early_vga.col = 0;
			early_console_register(&early_vga_console, keep);
		}
		// "xen": the Xen boot console registers itself with the Xen guest code.
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
