// The copy and fill routines and the classic string routines, written with the
// processor's string instructions.
//
// Every routine here is a single block of assembly with no loop left to the
// compiler, so none of them can be compiled into a call to itself (the
// compiler emits calls to memcpy, memset and memmove on its own). All of them
// rely on the direction flag being clear on entry, as it always is in the
// kernel; memmove sets it for one copy and clears it again before returning.

#include <kavro/string.h>

void *memcpy(void *dest, const void *src, size_t n)
{
	int d0, d1, d2;

	// Whole words upwards, then the last 0 to 3 bytes one by one.
	asm volatile("rep movsl\n\t"
		     "movl %4, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "jz 1f\n\t"
		     "rep movsb\n"
		     "1:"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(n / 4), "g"(n), "1"(dest), "2"(src)
		     : "memory", "cc");
	return dest;
}

void *memset(void *s, int c, size_t n)
{
	int d0, d1, d2;

	// The byte in all four lanes; whole words, then the last 0 to 3 bytes.
	asm volatile("rep stosl\n\t"
		     "movl %4, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "jz 1f\n\t"
		     "rep stosb\n"
		     "1:"
		     : "=&c"(d0), "=&D"(d1), "=&a"(d2)
		     : "0"(n / 4), "g"(n), "1"(s), "2"((c & 0xff) * 0x01010101u)
		     : "memory", "cc");
	return s;
}

// Below 16 bytes every byte is loaded before any is stored, so those copies
// are safe for any overlap. Larger areas go in 16-byte passes away from the
// overlap: upwards when the source lies at or above the destination, from
// the end downwards otherwise. Large areas whose addresses agree in their
// low byte are moved with rep movsl instead, the one word that the word
// count leaves out being saved first and stored last.
void *memmove(void *dest, const void *src, size_t n)
{
	int d0, d1, d2, d3, d4, d5;

	asm volatile(
		"cmpl $0x10, %%ecx\n\t"
		"jb .Lshort%=\n\t"
		"cmpl %%edi, %%esi\n\t"
		"jb .Lbackward%=\n\t"

		// Forward.
		"cmpl $0x2a8, %%ecx\n\t"
		"jb .Lforward_loop%=\n\t"
		"movl %%esi, %%eax\n\t"
		"xorl %%edi, %%eax\n\t"
		"testl $0xff, %%eax\n\t"
		"jnz .Lforward_loop%=\n\t"
		"movl -4(%%esi,%%ecx), %%eax\n\t"
		"leal -4(%%edi,%%ecx), %%edx\n\t"
		"shrl $2, %%ecx\n\t"
		"rep movsl\n\t"
		"movl %%eax, (%%edx)\n\t"
		"jmp .Ldone%=\n"
		".Lforward_loop%=:\n\t"
		"movl 0(%%esi), %%eax\n\t"
		"movl 4(%%esi), %%edx\n\t"
		"movl %%eax, 0(%%edi)\n\t"
		"movl %%edx, 4(%%edi)\n\t"
		"movl 8(%%esi), %%eax\n\t"
		"movl 12(%%esi), %%edx\n\t"
		"movl %%eax, 8(%%edi)\n\t"
		"movl %%edx, 12(%%edi)\n\t"
		"leal 16(%%esi), %%esi\n\t"
		"leal 16(%%edi), %%edi\n\t"
		"subl $0x10, %%ecx\n\t"
		"cmpl $0x10, %%ecx\n\t"
		"jae .Lforward_loop%=\n\t"
		"jmp .Lshort%=\n"

		// Backward.
		".Lbackward%=:\n\t"
		"cmpl $0x2a8, %%ecx\n\t"
		"jb .Lbackward_start%=\n\t"
		"movl %%esi, %%eax\n\t"
		"xorl %%edi, %%eax\n\t"
		"testl $0xff, %%eax\n\t"
		"jnz .Lbackward_start%=\n\t"
		"movl (%%esi), %%eax\n\t"
		"movl %%edi, %%edx\n\t"
		"leal -4(%%esi,%%ecx), %%esi\n\t"
		"leal -4(%%edi,%%ecx), %%edi\n\t"
		"shrl $2, %%ecx\n\t"
		"std\n\t"
		"rep movsl\n\t"
		"cld\n\t"
		"movl %%eax, (%%edx)\n\t"
		"jmp .Ldone%=\n"
		".Lbackward_start%=:\n\t"
		"addl %%ecx, %%esi\n\t"
		"addl %%ecx, %%edi\n"
		".Lbackward_loop%=:\n\t"
		"movl -4(%%esi), %%eax\n\t"
		"movl -8(%%esi), %%edx\n\t"
		"movl %%eax, -4(%%edi)\n\t"
		"movl %%edx, -8(%%edi)\n\t"
		"movl -12(%%esi), %%eax\n\t"
		"movl -16(%%esi), %%edx\n\t"
		"movl %%eax, -12(%%edi)\n\t"
		"movl %%edx, -16(%%edi)\n\t"
		"leal -16(%%esi), %%esi\n\t"
		"leal -16(%%edi), %%edi\n\t"
		"subl $0x10, %%ecx\n\t"
		"cmpl $0x10, %%ecx\n\t"
		"jae .Lbackward_loop%=\n\t"
		// The first 0 to 15 bytes are left.
		"subl %%ecx, %%esi\n\t"
		"subl %%ecx, %%edi\n"

		// Short copy of 0 to 15 bytes: all loads, then all stores.
		".Lshort%=:\n\t"
		"cmpl $8, %%ecx\n\t"
		"jb .Lshort4%=\n\t"
		"movl (%%esi), %%eax\n\t"
		"movl 4(%%esi), %%ebx\n\t"
		"movl -4(%%esi,%%ecx), %%edx\n\t"
		"movl -8(%%esi,%%ecx), %%esi\n\t"
		"movl %%eax, (%%edi)\n\t"
		"movl %%ebx, 4(%%edi)\n\t"
		"movl %%edx, -4(%%edi,%%ecx)\n\t"
		"movl %%esi, -8(%%edi,%%ecx)\n\t"
		"jmp .Ldone%=\n"
		".Lshort4%=:\n\t"
		"cmpl $4, %%ecx\n\t"
		"jb .Lshort2%=\n\t"
		"movl (%%esi), %%eax\n\t"
		"movl -4(%%esi,%%ecx), %%edx\n\t"
		"movl %%eax, (%%edi)\n\t"
		"movl %%edx, -4(%%edi,%%ecx)\n\t"
		"jmp .Ldone%=\n"
		".Lshort2%=:\n\t"
		"cmpl $2, %%ecx\n\t"
		"jb .Lshort1%=\n\t"
		"movw (%%esi), %%ax\n\t"
		"movw -2(%%esi,%%ecx), %%dx\n\t"
		"movw %%ax, (%%edi)\n\t"
		"movw %%dx, -2(%%edi,%%ecx)\n\t"
		"jmp .Ldone%=\n"
		".Lshort1%=:\n\t"
		"testl %%ecx, %%ecx\n\t"
		"jz .Ldone%=\n\t"
		"movb (%%esi), %%al\n\t"
		"movb %%al, (%%edi)\n"
		".Ldone%=:"
		: "=&D"(d0), "=&S"(d1), "=&c"(d2), "=&a"(d3), "=&d"(d4), "=&b"(d5)
		: "0"(dest), "1"(src), "2"(n)
		: "memory", "cc");
	return dest;
}

char *strcpy(char *dest, const char *src)
{
	int d0, d1, d2;

	asm volatile("1:\tlodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2)
		     : "0"(src), "1"(dest)
		     : "memory", "cc");
	return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	int d0, d1, d2, d3;

	// Once the terminator is copied, the rest of count is zero-filled
	// (al holds the zero).
	asm volatile("1:\tsubl $1, %%ecx\n\t"
		     "jb 2f\n\t"
		     "lodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "rep stosb\n"
		     "2:"
		     : "=&S"(d0), "=&D"(d1), "=&c"(d2), "=&a"(d3)
		     : "0"(src), "1"(dest), "2"(count)
		     : "memory", "cc");
	return dest;
}

char *strcat(char *dest, const char *src)
{
	int d0, d1, d2, d3;

	asm volatile("repne scasb\n\t"
		     "decl %1\n"
		     "1:\tlodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
		     : "0"(src), "1"(dest), "2"(0), "3"(0xffffffffu)
		     : "memory", "cc");
	return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
	int d0, d1, d2, d3;

	asm volatile("repne scasb\n\t"
		     "decl %1\n\t"
		     "movl %8, %3\n"
		     "1:\tsubl $1, %3\n\t"
		     "jb 2f\n\t"
		     "lodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "jmp 3f\n"
		     "2:\txorl %%eax, %%eax\n\t"
		     "stosb\n"
		     "3:"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
		     : "0"(src), "1"(dest), "2"(0), "3"(0xffffffffu), "g"(count)
		     : "memory", "cc");
	return dest;
}

// The comparisons give exactly -1, 0 or 1: the borrow of the failing
// compare says which byte was lower.
int strcmp(const char *a, const char *b)
{
	int res, d0, d1;

	asm volatile("1:\tlodsb\n\t"
		     "scasb\n\t"
		     "jne 2f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "xorl %%eax, %%eax\n\t"
		     "jmp 3f\n"
		     "2:\tsbbl %%eax, %%eax\n\t"
		     "orb $1, %%al\n"
		     "3:"
		     : "=a"(res), "=&S"(d0), "=&D"(d1)
		     : "1"(a), "2"(b)
		     : "memory", "cc");
	return res;
}

int strncmp(const char *a, const char *b, size_t count)
{
	int res, d0, d1, d2;

	asm volatile("1:\tsubl $1, %%ecx\n\t"
		     "jb 2f\n\t"
		     "lodsb\n\t"
		     "scasb\n\t"
		     "jne 3f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n"
		     "2:\txorl %%eax, %%eax\n\t"
		     "jmp 4f\n"
		     "3:\tsbbl %%eax, %%eax\n\t"
		     "orb $1, %%al\n"
		     "4:"
		     : "=a"(res), "=&S"(d0), "=&D"(d1), "=&c"(d2)
		     : "1"(a), "2"(b), "3"(count)
		     : "memory", "cc");
	return res;
}

char *strchr(const char *s, int c)
{
	int d0;
	char *res;

	// Past the match on success; not found leaves 1 so that the result
	// comes out null.
	asm volatile("movb %%al, %%ah\n"
		     "1:\tlodsb\n\t"
		     "cmpb %%ah, %%al\n\t"
		     "je 2f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "movl $1, %1\n"
		     "2:\tmovl %1, %0\n\t"
		     "decl %0"
		     : "=a"(res), "=&S"(d0)
		     : "1"(s), "0"(c)
		     : "memory", "cc");
	return res;
}

size_t strlen(const char *s)
{
	int d0;
	size_t res;

	asm volatile("repne scasb"
		     : "=c"(res), "=&D"(d0)
		     : "1"(s), "a"(0), "0"(0xffffffffu)
		     : "memory", "cc");
	return ~res - 1;
}
