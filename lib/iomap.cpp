// One accessor family for port and memory-mapped registers: an address of
// PIO_RESERVED or more is memory-mapped, one from PIO_OFFSET up is a port
// cookie, anything lower is a driver bug, reported a few times and then
// ignored.
#include <kavro/bug.h>
#include <kavro/io.h>
#include <kavro/printk.h>

namespace {

// Reports left for bad accesses over the kernel's lifetime.
int bad_io_reports = 10;

void bad_io_access(unsigned long port, const char *access)
{
	int left = __atomic_load_n(&bad_io_reports, __ATOMIC_RELAXED);

	while (left > 0) {
		if (__atomic_compare_exchange_n(&bad_io_reports, &left, left - 1, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED)) {
			WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
			return;
		}
	}
}

enum class io_kind { port, mmio, bad };

inline io_kind classify(const volatile void *addr)
{
	const unsigned long a = reinterpret_cast<unsigned long>(addr);

	if (a >= PIO_RESERVED)
		return io_kind::mmio;
	if (a >= PIO_OFFSET)
		return io_kind::port;
	return io_kind::bad;
}

inline u16 port_of(const volatile void *addr) { return reinterpret_cast<unsigned long>(addr) & PIO_MASK; }

// Runs the port or the memory form of an access, or reports it.
template <typename Pio, typename Mmio>
inline bool io_cond(const volatile void *addr, const char *text, Pio pio, Mmio mmio)
{
	switch (classify(addr)) {
	case io_kind::mmio:
		mmio(const_cast<volatile void *>(addr));
		return true;
	case io_kind::port:
		pio(port_of(addr));
		return true;
	default:
		bad_io_access(reinterpret_cast<unsigned long>(addr), text);
		return false;
	}
}

template <typename T, typename Pio, typename Mmio>
inline unsigned int io_read(const void *addr, const char *text, Pio pio, Mmio mmio)
{
	unsigned int v = static_cast<T>(~0U);

	io_cond(addr, text, [&](u16 port) { v = pio(port); }, [&](volatile void *a) { v = mmio(a); });
	return v;
}

} // namespace

unsigned int ioread8(const void __iomem *addr)
{
	return io_read<u8>(addr, "return inb(port)", inb, readb);
}

unsigned int ioread16(const void __iomem *addr)
{
	return io_read<u16>(addr, "return inw(port)", inw, readw);
}

unsigned int ioread16be(const void __iomem *addr)
{
	return io_read<u16>(
		addr, "return pio_read16be(port)", [](u16 port) { return __builtin_bswap16(inw(port)); },
		[](volatile void *a) { return __builtin_bswap16(readw(a)); });
}

unsigned int ioread32(const void __iomem *addr)
{
	return io_read<u32>(addr, "return inl(port)", inl, readl);
}

unsigned int ioread32be(const void __iomem *addr)
{
	return io_read<u32>(
		addr, "return pio_read32be(port)", [](u16 port) { return __builtin_bswap32(inl(port)); },
		[](volatile void *a) { return __builtin_bswap32(readl(a)); });
}

void iowrite8(u8 val, void __iomem *addr)
{
	io_cond(addr, "outb(val,port)", [=](u16 port) { outb(val, port); }, [=](volatile void *a) { writeb(val, a); });
}

void iowrite16(u16 val, void __iomem *addr)
{
	io_cond(addr, "outw(val,port)", [=](u16 port) { outw(val, port); }, [=](volatile void *a) { writew(val, a); });
}

void iowrite16be(u16 val, void __iomem *addr)
{
	const u16 swapped = __builtin_bswap16(val);

	io_cond(addr, "pio_write16be(val,port)", [=](u16 port) { outw(swapped, port); },
		[=](volatile void *a) { writew(swapped, a); });
}

void iowrite32(u32 val, void __iomem *addr)
{
	io_cond(addr, "outl(val,port)", [=](u16 port) { outl(val, port); }, [=](volatile void *a) { writel(val, a); });
}

void iowrite32be(u32 val, void __iomem *addr)
{
	const u32 swapped = __builtin_bswap32(val);

	io_cond(addr, "pio_write32be(val,port)", [=](u16 port) { outl(swapped, port); },
		[=](volatile void *a) { writel(swapped, a); });
}

// The memory forms of the repeated accesses: count single accesses of the
// width to the one register.
void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	io_cond(addr, "insb(port,dst,count)", [=](u16 port) { insb(port, dst, count); },
		[=](volatile void *a) {
			u8 *p = static_cast<u8 *>(dst);
			for (unsigned long i = 0; i < count; i++)
				p[i] = readb(a);
		});
}

void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	io_cond(addr, "insw(port,dst,count)", [=](u16 port) { insw(port, dst, count); },
		[=](volatile void *a) {
			u8 *p = static_cast<u8 *>(dst);
			for (unsigned long i = 0; i < count; i++) {
				u16 v = readw(a);
				__builtin_memcpy(p + 2 * i, &v, 2);
			}
		});
}

void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	io_cond(addr, "insl(port,dst,count)", [=](u16 port) { insl(port, dst, count); },
		[=](volatile void *a) {
			u8 *p = static_cast<u8 *>(dst);
			for (unsigned long i = 0; i < count; i++) {
				u32 v = readl(a);
				__builtin_memcpy(p + 4 * i, &v, 4);
			}
		});
}

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	io_cond(addr, "outsb(port, src, count)", [=](u16 port) { outsb(port, src, count); },
		[=](volatile void *a) {
			const u8 *p = static_cast<const u8 *>(src);
			for (unsigned long i = 0; i < count; i++)
				writeb(p[i], a);
		});
}

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	io_cond(addr, "outsw(port, src, count)", [=](u16 port) { outsw(port, src, count); },
		[=](volatile void *a) {
			const u8 *p = static_cast<const u8 *>(src);
			for (unsigned long i = 0; i < count; i++) {
				u16 v;
				__builtin_memcpy(&v, p + 2 * i, 2);
				writew(v, a);
			}
		});
}

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	io_cond(addr, "outsl(port, src,count)", [=](u16 port) { outsl(port, src, count); },
		[=](volatile void *a) {
			const u8 *p = static_cast<const u8 *>(src);
			for (unsigned long i = 0; i < count; i++) {
				u32 v;
				__builtin_memcpy(&v, p + 4 * i, 4);
				writel(v, a);
			}
		});
}

void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
	if (port > PIO_MASK)
		return nullptr;
	return reinterpret_cast<void __iomem *>(port + PIO_OFFSET);
}

void ioport_unmap(void __iomem *addr) {}

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
	io_cond(addr, "", [](u16) {}, [](volatile void *a) { iounmap(a); });
}

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u32 *dst = static_cast<volatile u32 *>(to);
	const u8 *src = static_cast<const u8 *>(from);

	for (size_t i = 0; i < count; i++) {
		u32 v;
		__builtin_memcpy(&v, src + 4 * i, 4);
		writel(v, dst + i);
	}
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
	u8 *dst = static_cast<u8 *>(to);
	const volatile u32 *src = static_cast<const volatile u32 *>(from);

	for (size_t i = 0; i < count; i++) {
		u32 v = readl(src + i);
		__builtin_memcpy(dst + 4 * i, &v, 4);
	}
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	__iowrite32_copy(to, from, 2 * count);
}

// A byte if the I/O address is odd, a 16-bit move if at least two bytes
// remain and it is not 4-aligned, then 32-bit moves, then the 16-bit and
// byte tails.
template <bool ToIo>
static void memcpy_io(unsigned long io, u8 *mem, size_t count)
{
	if (!count)
		return;
	auto move = [&]<int N>() {
		volatile void *a = reinterpret_cast<volatile void *>(io);
		if constexpr (ToIo) {
			if constexpr (N == 1)
				writeb(*mem, a);
			else if constexpr (N == 2) {
				u16 v;
				__builtin_memcpy(&v, mem, 2);
				writew(v, a);
			} else {
				u32 v;
				__builtin_memcpy(&v, mem, 4);
				writel(v, a);
			}
		} else {
			if constexpr (N == 1)
				*mem = readb(a);
			else if constexpr (N == 2) {
				u16 v = readw(a);
				__builtin_memcpy(mem, &v, 2);
			} else {
				u32 v = readl(a);
				__builtin_memcpy(mem, &v, 4);
			}
		}
		io += N;
		mem += N;
		count -= N;
	};

	if (io & 1)
		move.template operator()<1>();
	if (count >= 2 && (io & 2))
		move.template operator()<2>();
	for (size_t words = count / 4; words; words--)
		move.template operator()<4>();
	if (count & 2)
		move.template operator()<2>();
	if (count & 1)
		move.template operator()<1>();
}

void memcpy_fromio(void *dst, const volatile void *src, size_t count)
{
	memcpy_io<false>(reinterpret_cast<unsigned long>(src), static_cast<u8 *>(dst), count);
}

void memcpy_toio(volatile void *dst, const void *src, size_t count)
{
	memcpy_io<true>(reinterpret_cast<unsigned long>(dst), static_cast<u8 *>(const_cast<void *>(src)), count);
}

void memset_io(volatile void *dst, int c, size_t count)
{
	volatile u8 *p = static_cast<volatile u8 *>(dst);

	while (count--)
		*p++ = static_cast<u8>(c);
}

int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length)
{
	const volatile u8 *p = static_cast<const volatile u8 *>(io_addr);

	for (int i = 0; i < length; i++)
		if (readb(p + i) != signature[i])
			return 0;
	return 1;
}
