// The "%p" extensions: each formatter over a small fixture, the substitutes
// for bad object pointers and unknown forms, and cutting at the end of the
// buffer.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/blkdev.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/in6.h>
#include <kavro/ioport.h>
#include <kavro/rtc.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include "host_layer.h"
#include "printf_services.h"

namespace {

std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, f);
	int n = vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	EXPECT_LT(n, static_cast<int>(sizeof(buf))) << f;
	EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << f;
	return std::string(buf);
}

struct fmt_case {
	const char *format;
	const void *ptr;
	const char *want;
};

void expect_cases(const fmt_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(fmt(cases[i].format, cases[i].ptr), cases[i].want) << cases[i].format << " #" << i;
}

TEST(PointerExt, Symbols)
{
	// The symbol service prints unknown addresses as hexadecimal numbers;
	// the text is cut to the precision and padded to the width.
	void *addr = reinterpret_cast<void *>(0xc0101234);
	EXPECT_EQ(fmt("%pS", addr), "0xc0101234");
	EXPECT_EQ(fmt("%ps|%pB|%pSR|%pSb|%pBb", addr, addr, addr, addr, addr),
		  "0xc0101234|0xc0101234|0xc0101234|0xc0101234|0xc0101234");
	EXPECT_EQ(fmt("[%.4pS]", addr), "[0xc0]");
	EXPECT_EQ(fmt("[%12pS]", addr), "[  0xc0101234]");
	EXPECT_EQ(fmt("[%-12pS]", addr), "[0xc0101234  ]");
}

TEST(PointerExt, Resources)
{
	const struct resource io = {0x60, 0x6f, "kbd", IORESOURCE_IO};
	const struct resource mem = {0xfed00000, 0xfed003ff, "hpet",
				     IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH};
	const struct resource high = {0x100000000ULL, 0x1ffffffffULL, nullptr, IORESOURCE_MEM | IORESOURCE_WINDOW};
	const struct resource irq = {9, 9, nullptr, IORESOURCE_IRQ | IORESOURCE_DISABLED};
	const struct resource dma = {1, 3, nullptr, IORESOURCE_DMA};
	const struct resource bus = {0, 0xff, nullptr, IORESOURCE_BUS};
	const struct resource unset = {0, 0xfff, nullptr, IORESOURCE_MEM | IORESOURCE_UNSET};
	const struct resource other = {0x10, 0x20, nullptr, 0};
	const fmt_case cases[] = {
		{"%pR", &io, "[io  0x0060-0x006f]"},
		{"%pR", &mem, "[mem 0xfed00000-0xfed003ff 64bit pref]"},
		{"%pR", &high, "[mem 0x100000000-0x1ffffffff window]"},
		{"%pR", &irq, "[irq 9 disabled]"},
		{"%pR", &dma, "[dma 1-3]"},
		{"%pR", &bus, "[bus 00-ff]"},
		{"%pR", &unset, "[mem size 0x00001000]"},
		{"%pR", &other, "[??? 0x00000010-0x00000020]"},
		// The raw form prints the range and the flags, never a size.
		{"%pr", &unset, "[mem 0x00000000-0x00000fff flags 0x20000200]"},
		{"%pr", &io, "[io  0x0060-0x006f flags 0x100]"},
		{"[%.8pR]", &io, "[[io  0x0]"},
		{"[%22pR]", &irq, "[      [irq 9 disabled]]"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

TEST(PointerExt, HexBuffers)
{
	u8 bytes[100];
	for (int i = 0; i < 100; i++)
		bytes[i] = static_cast<u8>(i + 1);

	EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 03");
	EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:03");
	EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-03");
	EXPECT_EQ(fmt("%*phN", 3, bytes), "010203");
	EXPECT_EQ(fmt("[%ph]", bytes), "[01]");
	EXPECT_EQ(fmt("[%*ph]", 0, bytes), "[]");
	// Nothing is read when nothing is asked for.
	EXPECT_EQ(fmt("[%*ph]", 0, nullptr), "[]");
	// At most 64 bytes.
	const std::string all = fmt("%*ph", 100, bytes);
	EXPECT_EQ(all.size(), 64u * 3 - 1);
	EXPECT_EQ(all.substr(all.size() - 2), "40");
}

TEST(PointerExt, Bitmaps)
{
	unsigned long map[2] = {0x10f, 0x100}; // bits 0-3, 8, 40
	unsigned long full[2] = {~0UL, ~0UL};

	EXPECT_EQ(fmt("%*pb", 45, map), "0100,0000010f");
	EXPECT_EQ(fmt("%*pbl", 45, map), "0-3,8,40");
	EXPECT_EQ(fmt("%*pb", 32, map), "0000010f");
	EXPECT_EQ(fmt("%*pb", 5, map), "0f");
	EXPECT_EQ(fmt("%*pbl", 8, map), "0-3");
	EXPECT_EQ(fmt("%*pbl", 64, full), "0-63");
	EXPECT_EQ(fmt("%*pb", 64, full), "ffffffff,ffffffff");
	EXPECT_EQ(fmt("[%*pb|%*pbl]", 0, map, 0, map), "[|]");
	unsigned long none[1] = {0};
	EXPECT_EQ(fmt("[%*pbl]", 32, none), "[]");
}

TEST(PointerExt, MacAddresses)
{
	const u8 mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
	const fmt_case cases[] = {
		{"%pM", mac, "00:11:22:aa:bb:cc"}, {"%pMR", mac, "cc:bb:aa:22:11:00"},
		{"%pMF", mac, "00-11-22-aa-bb-cc"}, {"%pm", mac, "001122aabbcc"},
		{"%pmR", mac, "ccbbaa221100"},	    {"[%20pM]", mac, "[   00:11:22:aa:bb:cc]"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

struct in6_addr v6(std::initializer_list<unsigned> groups)
{
	struct in6_addr a = {};
	int i = 0;
	for (unsigned g : groups) {
		a.in6_u.u6_addr8[2 * i] = static_cast<u8>(g >> 8);
		a.in6_u.u6_addr8[2 * i + 1] = static_cast<u8>(g);
		i++;
	}
	return a;
}

TEST(PointerExt, IpAddresses)
{
	const u8 v4[4] = {1, 2, 30, 200};
	const struct in6_addr full = v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
	const struct in6_addr loopback = v6({0, 0, 0, 0, 0, 0, 0, 1});
	const struct in6_addr zero = v6({});
	const struct in6_addr mapped = v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x03c8});
	const struct in6_addr isatap = v6({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201});
	const struct in6_addr nozero = v6({1, 2, 3, 4, 5, 6, 7, 0xabcd});
	const struct in6_addr single = v6({1, 0, 2, 3, 4, 5, 6, 7});
	const struct in6_addr tail = v6({0x100, 0, 0, 0, 0, 0, 0, 0});
	const struct in6_addr later = v6({1, 0, 0, 2, 0, 0, 0, 3});
	const fmt_case cases[] = {
		{"%pI4", v4, "1.2.30.200"},
		{"%pi4", v4, "001.002.030.200"},
		{"%pI4h", v4, "200.30.2.1"},
		{"%pI4l", v4, "200.30.2.1"},
		{"%pI4n", v4, "1.2.30.200"},
		{"%pI4b", v4, "1.2.30.200"},
		{"[%12pI4]", v4, "[  1.2.30.200]"},
		{"%pI6", &full, "2001:0db8:0000:0000:0001:0000:0000:0001"},
		{"%pi6", &full, "20010db8000000000001000000000001"},
		{"%pI6c", &full, "2001:db8::1:0:0:1"},
		{"%pI6c", &loopback, "::1"},
		{"%pI6c", &zero, "::"},
		{"%pI6c", &mapped, "::ffff:1.2.3.200"},
		{"%pI6c", &isatap, "fe80::200:5efe:192.0.2.1"},
		{"%pI6c", &nozero, "1:2:3:4:5:6:7:abcd"},
		{"%pI6c", &single, "1:0:2:3:4:5:6:7"},
		{"%pI6c", &tail, "100::"},
		{"%pI6c", &later, "1:0:0:2::3"},
		{"%pIx", v4, "(%pI?)"},
		{"%piq", v4, "(%pi?)"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

TEST(PointerExt, SocketAddresses)
{
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};
	struct sockaddr other = {};

	sin.sin_family = AF_INET;
	sin.sin_port = __builtin_bswap16(80);
	sin.sin_addr.s_addr = 0x0100007f; // 127.0.0.1 in memory order
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(80);
	sin6.sin6_addr = v6({0, 0, 0, 0, 0, 0, 0, 1});
	sin6.sin6_flowinfo = __builtin_bswap32(0xf0012345); // class bits above the label
	sin6.sin6_scope_id = 3;
	other.sa_family = 99;

	const fmt_case cases[] = {
		{"%pIS", &sin, "127.0.0.1"},
		{"%pISp", &sin, "127.0.0.1:80"},
		{"%piSp", &sin, "127.000.000.001:80"},
		{"%pISh", &sin, "1.0.0.127"},
		{"%pISpc", &sin6, "[::1]:80"},
		{"%pISc", &sin6, "::1"},
		{"%pIS", &sin6, "0000:0000:0000:0000:0000:0000:0000:0001"},
		{"%pISpfsc", &sin6, "[::1]:80/74565%3"},
		{"%pISsc", &sin6, "[::1]%3"},
		{"%piS", &sin6, "00000000000000000000000000000001"},
		{"%pIS", &other, "(einval)"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

TEST(PointerExt, EscapedBuffers)
{
	const char text[] = "a\nb\x01 ";

	// By default printable characters pass and the rest is escaped.
	EXPECT_EQ(fmt("%*pE", 5, text), "a\\nb\\001 ");
	EXPECT_EQ(fmt("%*pEpo", 5, text), "a\\012b\\001 ");
	EXPECT_EQ(fmt("%*pEs", 5, text), "a\\nb\x01 ");
	EXPECT_EQ(fmt("%*pEh", 3, text), "\\x61\\x0a\\x62");
	EXPECT_EQ(fmt("%*pEc", 3, "\\\a\""), "\\\\\\a\\\"");
	EXPECT_EQ(fmt("[%pE]", text), "[a]");
	EXPECT_EQ(fmt("[%*pE]", 0, text), "[]");
}

TEST(PointerExt, UuidsAndGuids)
{
	u8 id[16];
	for (int i = 0; i < 16; i++)
		id[i] = static_cast<u8>(i);
	id[15] = 0xef;

	const fmt_case cases[] = {
		{"%pU", id, "00010203-0405-0607-0809-0a0b0c0d0eef"},
		{"%pUb", id, "00010203-0405-0607-0809-0a0b0c0d0eef"},
		{"%pUB", id, "00010203-0405-0607-0809-0A0B0C0D0EEF"},
		{"%pUl", id, "03020100-0504-0706-0809-0a0b0c0d0eef"},
		{"%pUL", id, "03020100-0504-0706-0809-0A0B0C0D0EEF"},
		{"%.8pU", id, "00010203"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

std::string nested(char *buf, size_t size, int *ret, const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	struct va_format vaf = {f, &ap};
	*ret = snprintf(buf, size, "<%pV>", &vaf);
	va_end(ap);
	return buf;
}

TEST(PointerExt, NestedFormats)
{
	char buf[64];
	int n;

	EXPECT_EQ(nested(buf, sizeof(buf), &n, "%d-%s", 42, "x"), "<42-x>");
	EXPECT_EQ(n, 6);
	// Cut at the end of the outer buffer, with the full length reported.
	char small[5];
	EXPECT_EQ(nested(small, sizeof(small), &n, "%d-%s", 42, "xyz"), "<42-");
	EXPECT_EQ(n, 8);
}

TEST(PointerExt, AddressesFeaturesAndFourCc)
{
	const u64 phys = 0x123456789ULL;
	const u64 features = 0x1122334455667788ULL;
	const u32 fourcc = 0x34324241;
	const u32 fourcc_be = 0xb4324201;
	const fmt_case cases[] = {
		{"%pa", &phys, "0x0000000123456789"},
		{"%pap", &phys, "0x0000000123456789"},
		{"%pad", &phys, "0x0000000123456789"},
		{"%pNF", &features, "0x1122334455667788"},
		{"%pNx", &features, "(%pN?)"},
		{"%p4cc", &fourcc, "AB24 little-endian (0x34324241)"},
		{"%p4cc", &fourcc_be, ".B24 big-endian (0xb4324201)"},
		{"%p4c", &fourcc, "(%p4?)"},
		{"[%.4p4cc]", &fourcc, "[AB24]"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

struct dentry_tree {
	struct dentry root, usr, lib, file, top;

	dentry_tree()
	{
		set(&root, &root, "/");
		set(&usr, &root, "usr");
		set(&lib, &usr, "lib");
		set(&file, &lib, "libc.so");
		set(&top, &root, "etc");
	}
	static void set(struct dentry *d, struct dentry *parent, const char *name)
	{
		d->d_parent = parent;
		d->d_name.name = reinterpret_cast<const unsigned char *>(name);
		d->d_name.len = static_cast<u32>(strlen(name));
	}
};

TEST(PointerExt, DentryAndFileNames)
{
	dentry_tree t;
	struct file f = {};
	f.f_path.dentry = &t.file;

	const fmt_case cases[] = {
		{"%pd", &t.file, "libc.so"},
		{"%pd2", &t.file, "lib/libc.so"},
		{"%pd3", &t.file, "usr/lib/libc.so"},
		{"%pd4", &t.file, "/usr/lib/libc.so"},
		{"%pd2", &t.top, "/etc"},
		{"%pd4", &t.top, "/etc"},
		{"%pd", &t.root, "/"},
		{"%pd3", &t.root, "/"},
		{"%.6pd3", &t.file, "usr/li"},
		{"[%-9pd2]", &t.top, "[/etc     ]"},
		{"[%9pd2]", &t.top, "[     /etc]"},
		{"%pD", &f, "libc.so"},
		{"%pD4", &f, "/usr/lib/libc.so"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));

	// A broken parent link is reported, not followed.
	struct dentry orphan;
	dentry_tree::set(&orphan, nullptr, "x");
	EXPECT_EQ(fmt("%pd2", &orphan), "(null)");
}

TEST(PointerExt, BlockDevicesClocksAndFirmwareNodes)
{
	struct gendisk sda = {"sda"}, nvme = {"nvme0n1"};
	struct block_device whole = {&sda, 0}, part = {&sda, 2}, npart = {&nvme, 1}, nodisk = {nullptr, 1};
	host::fake_clk clk = {"pll1"};
	host::fake_fwnode root = {"", "", nullptr, 0};
	host::fake_fwnode soc = {"soc", "/", &root, 0};
	host::fake_fwnode uart = {"uart@0", "/", &soc, 0};

	const fmt_case cases[] = {
		{"%pg", &whole, "sda"},
		{"%pg", &part, "sda2"},
		{"%pg", &npart, "nvme0n1p1"},
		{"%pg", &nodisk, "(null)"},
		{"%pC", host::as_clk(&clk), "pll1"},
		{"[%6pCn]", host::as_clk(&clk), "[  pll1]"},
		{"%pfw", host::as_fwnode(&uart), "/soc/uart@0"},
		{"%pfwf", host::as_fwnode(&uart), "/soc/uart@0"},
		{"%pfwP", host::as_fwnode(&uart), "uart@0"},
		{"[%14pfw]", host::as_fwnode(&uart), "[   /soc/uart@0]"},
		{"%pfx", host::as_fwnode(&uart), "(%pf?)"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
	// Every ancestor reference taken was put again.
	EXPECT_EQ(root.refs, 0);
	EXPECT_EQ(soc.refs, 0);
}

TEST(PointerExt, FlagWords)
{
	const unsigned long page = 0x41 | (1UL << 30);
	const unsigned long page_none = 0;
	const unsigned long page_all = 0x1fffff | (3UL << 30);
	const unsigned long vma = 0x73;
	const unsigned long vma_extra = 0x1 | 0x800 | 0x8000000;
	const unsigned long vma_none = 0;
	const gfp_t kernel = 0xcc0, kernel_zero = 0xcc0 | 0x100, atomic_nowarn = 0x820 | 0x2000;
	const gfp_t unnamed = 0x1000000, highuser_movable = 0x100cca;
	const fmt_case cases[] = {
		{"%pGp", &page, "0x40000041(locked|head|zone=1)"},
		{"%pGp", &page_none, "0x0(zone=0)"},
		{"%pGp", &page_all,
		 "0xc01fffff(locked|waiters|referenced|uptodate|dirty|lru|active|workingset|owner_priv_1|owner_2|"
		 "arch_1|reserved|private|private_2|writeback|head|reclaim|swapbacked|unevictable|mlocked|arch_2|zone=3)"},
		{"%pGv", &vma, "read|write|mayread|maywrite|mayexec"},
		{"%pGv", &vma_extra, "read|0x8000800"},
		{"[%pGv]", &vma_none, "[]"},
		{"%pGg", &kernel, "GFP_KERNEL"},
		{"%pGg", &kernel_zero, "GFP_KERNEL|__GFP_ZERO"},
		{"%pGg", &atomic_nowarn, "GFP_ATOMIC|__GFP_NOWARN"},
		{"%pGg", &highuser_movable, "GFP_HIGHUSER_MOVABLE"},
		{"%pGg", &unnamed, "0x1000000"},
		{"%pGx", &kernel, "(%pG?)"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

TEST(PointerExt, Times)
{
	const struct rtc_time tm = {56, 34, 12, 1, 2, 124, 5, 60, 0}; // 2024-03-01 12:34:56
	const time64_t t = 1709296496;	// the same moment
	const time64_t before = -1;	// a second before 1970
	const time64_t leap = 951782400; // 2000-02-29 00:00:00
	const fmt_case cases[] = {
		{"%ptR", &tm, "2024-03-01T12:34:56"},
		{"%ptRd", &tm, "2024-03-01"},
		{"%ptRt", &tm, "12:34:56"},
		{"%ptRs", &tm, "2024-03-01 12:34:56"},
		{"%ptRdr", &tm, "0124-02-01"},
		{"%ptRr", &tm, "0124-02-01T12:34:56"},
		{"%ptT", &t, "2024-03-01T12:34:56"},
		{"%ptTd", &t, "2024-03-01"},
		{"%ptT", &before, "1969-12-31T23:59:59"},
		{"%ptTs", &leap, "2000-02-29 00:00:00"},
		{"%ptX", &t, "(%pt?)"},
	};
	expect_cases(cases, ARRAY_SIZE(cases));
}

TEST(PointerExt, StringsAndUnsupportedForms)
{
	const char text[] = "hello";

	EXPECT_EQ(fmt("%pks|%pus", text, text), "hello|hello");
	EXPECT_EQ(fmt("[%8pks|%-8pus|%.2pus]", text, text, text), "[   hello|hello   |he]");
	// A user string that cannot be read.
	EXPECT_EQ(fmt("%pus", reinterpret_cast<void *>(16)), "(efault)");
	EXPECT_EQ(fmt("%pkx|%puq", text, text), "(einval)|(einval)");
	EXPECT_EQ(fmt("%pO|%pOF", text, text), "(%pO?)|(%pOF?)");

	// Longer than the piece the reader copies at a time.
	std::string longer(100, 'u');
	EXPECT_EQ(fmt("%pus", longer.c_str()), longer);

	host::printk_clear();
	int warned = host::warn_count();
	EXPECT_EQ(fmt("%pA|%pA", text, text), "(%pA?)|(%pA?)");
	EXPECT_EQ(host::warn_count(), warned + 1);
	EXPECT_NE(std::string(host::printk_log()).find("Please remove %pA from non-Rust code\n"), std::string::npos);
}

// Object pointers that must not be followed print their substitute, cut and
// padded like any text, and nothing is read through them.
TEST(PointerExt, BadObjectPointersAreNeverFollowed)
{
	static const char *const formats[] = {
		"%pR",	 "%pr",	  "%ph",   "%*ph",  "%*pb", "%*pbl", "%pM",  "%pm",  "%pI4", "%pi6", "%pI6c", "%pISpc",
		"%pE",	 "%pU",	  "%pV",   "%pa",   "%pNF", "%pd",   "%pd4", "%pD",  "%pg",  "%pC",  "%pGp",   "%pGg",
		"%ptR",	 "%ptT",  "%p4cc", "%pfw",  "%pks", "%pus", "%pIx",  "%pGx", "%ptX", "%pNq", "%p4x",
	};
	const struct {
		const void *ptr;
		const char *text;
	} bad[] = {
		{nullptr, "(null)"},
		{reinterpret_cast<void *>(16), "(efault)"},
		{reinterpret_cast<void *>(4095), "(efault)"},
		{ERR_PTR(-EINVAL), "(efault)"},
	};

	for (const char *f : formats) {
		const bool star = f[1] == '*';
		for (const auto &b : bad) {
			char buf[64];

			if (star)
				snprintf(buf, sizeof(buf), f, 6, b.ptr); // no padding
			else
				snprintf(buf, sizeof(buf), f, b.ptr);
			EXPECT_STREQ(buf, b.text) << f;
		}
	}
	// The substitute is cut to a precision and padded to a width.
	EXPECT_EQ(fmt("[%.3pM|%10pM|%-10pU]", nullptr, nullptr, nullptr), "[(nu|    (null)|(null)    ]");
}

// Whatever the room, the stored text is a terminated prefix of the full one,
// nothing is written beyond it, and the full length is reported.
TEST(PointerExt, CutAtTheEndOfTheBuffer)
{
	dentry_tree t;
	const u8 mac[6] = {1, 2, 3, 4, 5, 6};
	const struct in6_addr a = v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
	const struct resource mem = {0xfed00000, 0xfed003ff, nullptr, IORESOURCE_MEM | IORESOURCE_MEM_64};
	const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	const unsigned long map[1] = {0xf0f0};
	const gfp_t gfp = 0xcc0 | 0x100;
	const u32 fourcc = 0x34324241;
	const struct {
		const char *format;
		const void *ptr;
	} cases[] = {
		{"x%pMx", mac},	     {"%20pI6c|", &a},	 {"%pR!", &mem},	{"%*phC", bytes},
		{"%-20pd4.", &t.file}, {"%*pbl", map},	 {"<%pGg>", &gfp},	{"%p4cc", &fourcc},
		{"%12pUb", bytes},  {"%*pE", bytes},
	};

	for (const auto &c : cases) {
		const bool star = strchr(c.format, '*') != nullptr;
		char full[128];
		int n = star ? snprintf(full, sizeof(full), c.format, 8, c.ptr)
			     : snprintf(full, sizeof(full), c.format, c.ptr);

		ASSERT_GT(n, 0);
		ASSERT_LT(n, static_cast<int>(sizeof(full)));
		for (int size = 0; size <= n + 1; size++) {
			// Exactly size bytes, so that the sanitizer sees any
			// write beyond them.
			char *buf = static_cast<char *>(malloc(size ? size : 1));
			int m = star ? snprintf(buf, size, c.format, 8, c.ptr) : snprintf(buf, size, c.format, c.ptr);

			EXPECT_EQ(m, n) << c.format << " size " << size;
			if (size) {
				EXPECT_EQ(std::string(buf), std::string(full, size - 1 < n ? size - 1 : n))
					<< c.format << " size " << size;
			}
			free(buf);
		}
	}
}

} // namespace
