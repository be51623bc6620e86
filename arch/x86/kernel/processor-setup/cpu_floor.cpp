// The processor floor of this kernel: an i686 class processor with FPU,
// PAE, CMPXCHG8B and CMOV. The kernel's page tables use PAE and its code
// uses CMOV, so a processor below the floor would fault at the first of
// either. The entry paths check the floor before paging: such a processor
// is identified, told that it cannot run this kernel, and halted.
//
// This runs at physical addresses, before paging, and on processors that
// lack the instructions the rest of the kernel is compiled for: it is built
// for the i486, calls nothing outside this file, and reaches every datum
// through its physical address.
#include <kavro/compiler.h>
#include <kavro/types.h>
#include <x86/cpufeature.h>
#include <x86/page.h>

#pragma GCC push_options
#pragma GCC target("arch=i486")
#pragma GCC optimize("no-tree-loop-distribute-patterns", "no-jump-tables")

namespace {
// Leaf 1 EDX: fpu, pae, cx8, cmov.
constexpr u32 REQUIRED_FEATURES = 0x00008141;
constexpr int REQUIRED_LEVEL = 6;
constexpr u32 EFLAGS_AC = 0x40000;
constexpr u32 EFLAGS_ID = 0x200000;
constexpr u16 VGA_TEXT_ROWS = 25, VGA_TEXT_COLS = 80;

template <typename T> __always_inline T *phys(T *p)
{
	return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(p) - __PAGE_OFFSET);
}
#define PHYS(p) phys(p)

__head __always_inline void out8(u16 port, u8 v) { asm volatile("outb %0, %w1" : : "a"(v), "Nd"(port)); }
__head __always_inline u8 in8(u16 port)
{
	u8 v;
	asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

__head __always_inline void cpuid_raw(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(0));
}

__head bool flag_toggles(u32 mask)
{
	u32 f1, f2;
	asm volatile("pushfl\n\tpushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl %2, %0\n\tpushl %0\n\tpopfl\n\t"
		     "pushfl\n\tpopl %0\n\tpopfl"
		     : "=&r"(f1), "=&r"(f2)
		     : "ir"(mask));
	return (f1 ^ f2) & mask;
}

struct console {
	u16 serial; // UART base, 0 for none
	u16 pos;    // VGA text position
};

__head void con_putc(console *con, char ch)
{
	if (con->serial) {
		if (ch == '\n')
			con_putc(con, '\r');
		for (int timeout = 0xffff; !(in8(con->serial + 5) & 0x20) && timeout; timeout--)
			;
		out8(con->serial, static_cast<u8>(ch));
	}
	if (ch == '\r')
		return;
	volatile u16 *vga = reinterpret_cast<volatile u16 *>(0xb8000);
	if (ch == '\n') {
		con->pos = static_cast<u16>(con->pos + VGA_TEXT_COLS - con->pos % VGA_TEXT_COLS);
	} else {
		vga[con->pos] = static_cast<u16>(0x0700 | static_cast<u8>(ch));
		con->pos++;
	}
	if (con->pos >= VGA_TEXT_ROWS * VGA_TEXT_COLS)
		con->pos = 0;
}

// s is a physical address.
__head void con_puts(console *con, const char *s)
{
	while (*s)
		con_putc(con, *s++);
}
#define PUTS(con, literal) con_puts(con, PHYS(literal))

__head void con_hex(console *con, u32 v)
{
	PUTS(con, "0x");
	int shift = 28;
	while (shift > 0 && !((v >> shift) & 0xf))
		shift -= 4;
	for (; shift >= 0; shift -= 4)
		con_putc(con, PHYS("0123456789abcdef")[(v >> shift) & 0xf]);
}

__head bool starts_with(const char *s, const char *prefix)
{
	while (*prefix)
		if (*s++ != *prefix++)
			return false;
	return true;
}

// Where "earlyprintk=" sends the early console: a serial port, or none.
__head u16 serial_port_from(const char *cmdline)
{
	if (!cmdline)
		return 0;
	for (const char *p = cmdline; *p; p++) {
		if ((p != cmdline && p[-1] != ' ') || !starts_with(p, PHYS("earlyprintk=")))
			continue;
		const char *v = p + 12;
		if (starts_with(v, PHYS("serial,ttyS1")) || starts_with(v, PHYS("ttyS1")))
			return 0x2f8;
		if (starts_with(v, PHYS("serial")) || starts_with(v, PHYS("ttyS")))
			return 0x3f8;
	}
	return 0;
}

__head void serial_init(u16 base)
{
	out8(base + 3, 0x3); // 8n1
	out8(base + 1, 0);   // no interrupts
	out8(base + 2, 0);   // no FIFO
	out8(base + 4, 0x3); // DTR, RTS
	const u8 lcr = in8(base + 3);
	out8(base + 3, lcr | 0x80);
	out8(base + 0, 1); // 115200 baud
	out8(base + 1, 0);
	out8(base + 3, lcr & 0x7f);
}

__head bool contains(const char *s, const char *word)
{
	for (; *s; s++)
		if (starts_with(s, word))
			return true;
	return false;
}

__head bool same(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

struct probe {
	int cpuid_level; // -1 without CPUID
	char vendor_id[16];
	char brand[52];
	u32 family, model, stepping;
	u32 features; // leaf 1 EDX
	int level;    // 3, 4, ... as the family says
};

__head void identify(probe *p)
{
	p->cpuid_level = -1;
	p->vendor_id[0] = 0;
	p->brand[0] = 0;
	p->family = flag_toggles(EFLAGS_AC) ? 4 : 3;
	p->model = p->stepping = p->features = 0;
	p->level = static_cast<int>(p->family);
	if (!flag_toggles(EFLAGS_ID))
		return;

	u32 a, b, c, d;
	cpuid_raw(0, &a, &b, &c, &d);
	p->cpuid_level = static_cast<int>(a);
	u32 *v = reinterpret_cast<u32 *>(p->vendor_id);
	v[0] = b;
	v[1] = d;
	v[2] = c;
	v[3] = 0;
	if (p->cpuid_level >= 1) {
		cpuid_raw(1, &a, &b, &c, &d);
		const u32 base = (a >> 8) & 0xf;
		p->level = static_cast<int>(base);
		p->family = base == 0xf ? base + ((a >> 20) & 0xff) : base;
		p->model = ((a >> 4) & 0xf) | (base > 5 ? ((a >> 16) & 0xf) << 4 : 0);
		p->stepping = a & 0xf;
		p->features = d;
	}

	cpuid_raw(0x80000000, &a, &b, &c, &d);
	if ((a & 0xffff0000) != 0x80000000 || a < 0x80000004)
		return;
	u32 *w = reinterpret_cast<u32 *>(p->brand);
	for (u32 leaf = 0; leaf < 3; leaf++)
		cpuid_raw(0x80000002 + leaf, &w[leaf * 4], &w[leaf * 4 + 1], &w[leaf * 4 + 2], &w[leaf * 4 + 3]);
	p->brand[48] = 0;
	// Leading and trailing blanks go.
	int start = 0, end = 48;
	while (p->brand[start] == ' ')
		start++;
	int n = 0;
	for (int i = start; i < end && p->brand[i]; i++)
		p->brand[n++] = p->brand[i];
	while (n && (p->brand[n - 1] == ' ' || p->brand[n - 1] == '\t'))
		n--;
	p->brand[n] = 0;
}

// The identification line, in the form the processor set-up prints it.
__head void print_identification(console *con, const probe *p)
{
	const cpu_vendor_ops *vendor = nullptr;
	if (p->cpuid_level >= 0) {
		for (const cpu_vendor_ops *const *ops = PHYS(&registered_vendor_ops[0]); *ops; ops++) {
			const cpu_vendor_ops *o = PHYS(*ops);
			if (same(p->vendor_id, PHYS(o->ident[0])) || (o->ident[1] && same(p->vendor_id, PHYS(o->ident[1])))) {
				vendor = o;
				break;
			}
		}
	}

	const char *name = p->brand[0] ? p->brand : nullptr;
	if (!name && p->cpuid_level < 0)
		name = p->family == 4 ? PHYS("486") : PHYS("386");
	if (!name && vendor && p->model < 16) {
		for (const legacy_model_names &row : vendor->old_model_names)
			if (row.family && static_cast<u32>(row.family) == p->family && row.model_names[p->model]) {
				name = PHYS(row.model_names[p->model]);
				break;
			}
	}

	const char *vendor_name = vendor ? PHYS(vendor->vendor_name) : p->cpuid_level >= 0 ? p->vendor_id : nullptr;
	if (vendor_name && !(name && contains(name, vendor_name))) {
		con_puts(con, vendor_name);
		con_putc(con, ' ');
	}
	if (name) {
		con_puts(con, name);
	} else {
		// "%02x/%02x" of family and model.
		const char *digits = PHYS("0123456789abcdef");
		con_putc(con, digits[(p->family >> 4) & 0xf]);
		con_putc(con, digits[p->family & 0xf]);
		con_putc(con, '/');
		con_putc(con, digits[(p->model >> 4) & 0xf]);
		con_putc(con, digits[p->model & 0xf]);
	}
	PUTS(con, " (family: ");
	con_hex(con, p->family);
	PUTS(con, ", model: ");
	con_hex(con, p->model);
	if (p->stepping || p->cpuid_level >= 0) {
		PUTS(con, ", stepping: ");
		con_hex(con, p->stepping);
	}
	PUTS(con, ")\n");
}

__head void print_level(console *con, int level)
{
	PUTS(con, "i");
	con_putc(con, static_cast<char>('0' + (level >= 6 ? 6 : level)));
	PUTS(con, "86");
}
} // namespace

// Returns when the processor can run this kernel; otherwise says why not
// and halts. cmdline is the physical address of the command line, or null.
extern "C" __head void verify_cpu_floor(const char *cmdline)
{
	probe p;
	identify(&p);
	const u32 missing = REQUIRED_FEATURES & ~p.features;
	if (p.level >= REQUIRED_LEVEL && !missing)
		return;

	console con = {serial_port_from(cmdline), 0};
	if (con.serial)
		serial_init(con.serial);
	for (u16 i = 0; i < VGA_TEXT_ROWS * VGA_TEXT_COLS; i++)
		reinterpret_cast<volatile u16 *>(0xb8000)[i] = 0x0720;

	print_identification(&con, &p);
	if (p.level < REQUIRED_LEVEL) {
		PUTS(&con, "This kernel requires an ");
		print_level(&con, REQUIRED_LEVEL);
		PUTS(&con, " CPU, but only detected an ");
		print_level(&con, p.level);
		PUTS(&con, " CPU.\n");
	} else {
		PUTS(&con, "This kernel requires the following features not present on the CPU:\n");
		// No table: a constant table would be reached at its linked address.
		if (missing & (1U << 0))
			PUTS(&con, "fpu ");
		if (missing & (1U << 6))
			PUTS(&con, "pae ");
		if (missing & (1U << 8))
			PUTS(&con, "cx8 ");
		if (missing & (1U << 15))
			PUTS(&con, "cmov ");
		con_putc(&con, '\n');
	}
	PUTS(&con, "Unable to boot - please use a kernel appropriate for your CPU.\n");
	for (;;)
		asm volatile("cli; hlt");
}

#pragma GCC pop_options
