// The Internet checksum on x86: 32-bit add-with-carry over aligned words,
// unrolled, entered part-way through a computed jump so that short and long
// buffers both run without a test per word.
#include <kavro/checksum.h>
#include <kavro/extable.h>

namespace {
inline u32 add32_with_carry(u32 a, u32 b)
{
	asm("addl %2, %0\n\t"
	    "adcl $0, %0"
	    : "=r"(a)
	    : "0"(a), "rm"(b)
	    : "cc");
	return a;
}

inline u32 rol8(u32 sum) { return (sum << 8) | (sum >> 24); }

#define CSUM_ROUND_OFFSETS                                                                      \
	"-128,-124,-120,-116,-112,-108,-104,-100,-96,-92,-88,-84,-80,-76,-72,-68,-64,-60,-56,-52," \
	"-48,-44,-40,-36,-32,-28,-24,-20,-16,-12,-8,-4"

// Sums nwords aligned 32-bit words, 128 bytes per round. The words beyond
// whole rounds are summed first, by jumping into the round at the right
// place: every step is one 3-byte "adcl disp8(p), sum".
u32 csum_words(const u32 *p, unsigned long nwords, u32 sum)
{
	unsigned long target;
#ifdef __PIC__
	unsigned long base;
#endif

	asm volatile("movl %[n], %[t]\n\t"
		     "shrl $5, %[n]\n\t"
		     "andl $31, %[t]\n\t"
		     "leal (%[p],%[t],4), %[p]\n\t"
		     "negl %[t]\n\t"
		     "leal (%[t],%[t],2), %[t]\n\t"
#ifdef __PIC__
		     "call 9f\n"
		     "9:\tpopl %[b]\n\t"
		     "leal 45f-9b(%[b],%[t]), %[t]\n\t"
#else
		     "leal 45f(%[t]), %[t]\n\t"
#endif
		     "clc\n\t"
		     "jmp *%[t]\n"
		     "40:\n\t"
		     ".irp off," CSUM_ROUND_OFFSETS "\n\t"
		     "adcl \\off(%[p]), %[s]\n\t"
		     ".endr\n"
		     "45:\n\t"
		     "leal 128(%[p]), %[p]\n\t"
		     "decl %[n]\n\t"
		     "jns 40b\n\t"
		     "adcl $0, %[s]\n\t"
		     ".if 45b - 40b != 32 * 3\n\t"
		     ".error \"checksum round steps are not 3 bytes long\"\n\t"
		     ".endif"
		     : [s] "+r"(sum), [p] "+r"(p), [n] "+r"(nwords), [t] "=&r"(target)
#ifdef __PIC__
		       , [b] "=&r"(base)
#endif
		     :
		     : "memory", "cc");
	return sum;
}

// The last 1-3 bytes at an aligned address: one aligned word read, masked
// to them. The read never leaves the aligned word, hence never the page.
u32 csum_tail(const u32 *p, unsigned n, u32 sum)
{
	u32 word;
	asm volatile("movl (%1), %0" : "=r"(word) : "r"(p) : "memory");
	return add32_with_carry(sum, word & ((1U << (8 * n)) - 1));
}

inline u16 load16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
} // namespace

__wsum csum_partial(const void *buff, int len, __wsum wsum)
{
	const u8 *p = static_cast<const u8 *>(buff);
	const bool odd = reinterpret_cast<unsigned long>(p) & 1;
	u32 sum = wsum;

	if (len <= 0)
		return wsum;

	if (odd) {
		// The first byte is the low byte of its word; after the rotations
		// at both ends every other byte lands in its place too.
		sum = rol8(add32_with_carry(sum, *p));
		p++;
		len--;
	}
	if (reinterpret_cast<unsigned long>(p) & 2) {
		if (len >= 2) {
			sum = add32_with_carry(sum, load16(p));
			p += 2;
			len -= 2;
		} else if (len == 1) {
			sum = add32_with_carry(sum, *p);
			len = 0;
		}
	}
	if (len >= 4)
		sum = csum_words(reinterpret_cast<const u32 *>(p), len / 4, sum);
	if (len & 3)
		sum = csum_tail(reinterpret_cast<const u32 *>(p + (len & ~3)), len & 3, sum);
	if (odd)
		sum = rol8(sum);
	return sum;
}

#define COPY_ROUND_OFFSETS "0,4,8,12,16,20,24,28,32,36,40,44,48,52,56,60"

// Every load of the source and store to the destination has an exception-
// table entry; a fault goes to 99, which clears the sum.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
	u32 sum = 0xffffffff;
	unsigned long rounds = len > 0 ? static_cast<unsigned long>(len) / 64 : 0;
	unsigned long tmp;
	const unsigned long nbytes = len > 0 ? static_cast<unsigned long>(len) : 0;

	asm volatile("testl %[n], %[n]\n\t"
		     "jz 20f\n"
		     "10:\n"
		     // Touch the end of the round first, so that a fault comes
		     // before any of its stores.
		     "11:\tmovl 60(%[src]), %[t]\n\t" _ASM_EXTABLE(11b, 99f)
		     ".irp off," COPY_ROUND_OFFSETS "\n"
		     "1:\tmovl \\off(%[src]), %[t]\n\t" _ASM_EXTABLE(1b, 99f)
		     "adcl %[t], %[s]\n"
		     "2:\tmovl %[t], \\off(%[dst])\n\t" _ASM_EXTABLE(2b, 99f)
		     ".endr\n\t"
		     "leal 64(%[src]), %[src]\n\t"
		     "leal 64(%[dst]), %[dst]\n\t"
		     "decl %[n]\n\t"
		     "jnz 10b\n\t"
		     "adcl $0, %[s]\n"
		     "20:\n\t"
		     // Whole words left over.
		     "movl %[len], %[n]\n\t"
		     "andl $63, %[n]\n\t"
		     "shrl $2, %[n]\n\t"
		     "jz 30f\n\t"
		     "clc\n" // the shift left a bit in the carry
		     "25:\n"
		     "3:\tmovl (%[src]), %[t]\n\t" _ASM_EXTABLE(3b, 99f)
		     "adcl %[t], %[s]\n"
		     "4:\tmovl %[t], (%[dst])\n\t" _ASM_EXTABLE(4b, 99f)
		     "leal 4(%[src]), %[src]\n\t"
		     "leal 4(%[dst]), %[dst]\n\t"
		     "decl %[n]\n\t"
		     "jnz 25b\n\t"
		     "adcl $0, %[s]\n"
		     "30:\n\t"
		     // Then a 16-bit word and a byte.
		     "testl $2, %[len]\n\t"
		     "jz 35f\n"
		     "5:\tmovzwl (%[src]), %[t]\n\t" _ASM_EXTABLE(5b, 99f)
		     "addl %[t], %[s]\n\t"
		     "adcl $0, %[s]\n"
		     "6:\tmovw %w[t], (%[dst])\n\t" _ASM_EXTABLE(6b, 99f)
		     "leal 2(%[src]), %[src]\n\t"
		     "leal 2(%[dst]), %[dst]\n"
		     "35:\n\t"
		     "testl $1, %[len]\n\t"
		     "jz 98f\n"
		     "7:\tmovzbl (%[src]), %[t]\n\t" _ASM_EXTABLE(7b, 99f)
		     "addl %[t], %[s]\n\t"
		     "adcl $0, %[s]\n"
		     "8:\tmovb %b[t], (%[dst])\n\t" _ASM_EXTABLE(8b, 99f)
		     "jmp 98f\n"
		     ".pushsection .text.unlikely,\"ax\"\n"
		     "99:\txorl %[s], %[s]\n\t"
		     "jmp 98f\n"
		     ".popsection\n"
		     "98:"
		     : [s] "+&r"(sum), [src] "+&r"(src), [dst] "+&r"(dst), [n] "+&r"(rounds), [t] "=&q"(tmp)
		     : [len] "m"(nbytes)
		     : "memory", "cc");
	return sum;
}
