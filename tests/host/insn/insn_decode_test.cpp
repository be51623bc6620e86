#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <x86/inat.h>
#include <x86/insn.h>
#include "host_layer.h"

namespace {

struct insn_case {
	const char *text;
	std::vector<u8> bytes;
	int length;
};

// Encodings and lengths from the GNU assembler (as --32) and objdump.
const insn_case cases32[] = {
	{"nop", {0x90}, 1},
	{"ret", {0xc3}, 1},
	{"ret $8", {0xc2, 0x08, 0x00}, 3},
	{"push %eax", {0x50}, 1},
	{"push $0x12", {0x6a, 0x12}, 2},
	{"push $0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
	{"pushw $0x1234", {0x66, 0x68, 0x34, 0x12}, 4},
	{"add %al, %bl", {0x00, 0xc3}, 2},
	{"add $0x12345678, %eax", {0x05, 0x78, 0x56, 0x34, 0x12}, 5},
	{"addw $0x1234, %ax", {0x66, 0x05, 0x34, 0x12}, 4},
	{"add $0x12, %al", {0x04, 0x12}, 2},
	{"addl $0x12345678, 0x8(%ebx)", {0x81, 0x43, 0x08, 0x78, 0x56, 0x34, 0x12}, 7},
	{"addl $1, 0x12345678(%ebx,%esi,4)", {0x83, 0x84, 0xb3, 0x78, 0x56, 0x34, 0x12, 0x01}, 8},
	{"addw $0x1234, (%ebx)", {0x66, 0x81, 0x03, 0x34, 0x12}, 5},
	{"addb $1, (%eax)", {0x80, 0x00, 0x01}, 3},
	{"mov (%esp), %eax", {0x8b, 0x04, 0x24}, 3},
	{"mov 4(%esp), %eax", {0x8b, 0x44, 0x24, 0x04}, 4},
	{"mov 0x100(%esp), %eax", {0x8b, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 7},
	{"mov (%ebp), %eax", {0x8b, 0x45, 0x00}, 3},
	{"mov 0x12345678, %eax", {0xa1, 0x78, 0x56, 0x34, 0x12}, 5},
	{"mov %eax, 0x12345678", {0xa3, 0x78, 0x56, 0x34, 0x12}, 5},
	{"mov 0x12345678, %ecx", {0x8b, 0x0d, 0x78, 0x56, 0x34, 0x12}, 6},
	{"mov (,%eax,4), %ecx", {0x8b, 0x0c, 0x85, 0x00, 0x00, 0x00, 0x00}, 7},
	{"mov 0x10(,%eax,4), %ecx", {0x8b, 0x0c, 0x85, 0x10, 0x00, 0x00, 0x00}, 7},
	{"mov (%eax,%ebx), %ecx", {0x8b, 0x0c, 0x18}, 3},
	{"mov (%ebp,%ebx,2), %ecx", {0x8b, 0x4c, 0x5d, 0x00}, 4},
	{"movl $0x11223344, (%eax)", {0xc7, 0x00, 0x44, 0x33, 0x22, 0x11}, 6},
	{"movw $0x1122, (%eax)", {0x66, 0xc7, 0x00, 0x22, 0x11}, 5},
	{"movb $0x11, (%eax)", {0xc6, 0x00, 0x11}, 3},
	{"movl $0x11223344, 0x12345678(%eax,%ebx,8)", {0xc7, 0x84, 0xd8, 0x78, 0x56, 0x34, 0x12, 0x44, 0x33, 0x22, 0x11}, 11},
	{"mov $0x12345678, %eax", {0xb8, 0x78, 0x56, 0x34, 0x12}, 5},
	{"mov $0x1234, %ax", {0x66, 0xb8, 0x34, 0x12}, 4},
	{"mov $0x12, %al", {0xb0, 0x12}, 2},
	{"movw 0x10(%bx,%si), %ax", {0x67, 0x66, 0x8b, 0x40, 0x10}, 5},
	{"movw 0x1234(%bp), %ax", {0x67, 0x66, 0x8b, 0x86, 0x34, 0x12}, 6},
	{"movw 0x1234, %ax", {0x66, 0xa1, 0x34, 0x12, 0x00, 0x00}, 6},
	{"addr16 mov 0x1234, %eax", {0x67, 0xa1, 0x34, 0x12}, 4},
	{"lea (%bx,%di), %ax", {0x67, 0x66, 0x8d, 0x01}, 4},
	{"mov %cr0, %eax", {0x0f, 0x20, 0xc0}, 3},
	{"mov %eax, %cr3", {0x0f, 0x22, 0xd8}, 3},
	{"mov %dr7, %eax", {0x0f, 0x21, 0xf8}, 3},
	{"lcall $0x10, $0x12345678", {0x9a, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00}, 7},
	{"ljmp $0x10, $0x1234", {0xea, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00}, 7},
	{"ljmpw $0x10, $0x1234", {0x66, 0xea, 0x34, 0x12, 0x10, 0x00}, 6},
	{"enter $0x10, $1", {0xc8, 0x10, 0x00, 0x01}, 4},
	{"int $0x80", {0xcd, 0x80}, 2},
	{"int3", {0xcc}, 1},
	{"jmp .+2", {0xeb, 0x00}, 2},
	{"jmp .+0x1000", {0xe9, 0xfb, 0x0f, 0x00, 0x00}, 5},
	{"je .+2", {0x74, 0x00}, 2},
	{"je .+0x1000", {0x0f, 0x84, 0xfa, 0x0f, 0x00, 0x00}, 6},
	{"call .+0x1000", {0xe8, 0xfb, 0x0f, 0x00, 0x00}, 5},
	{"loop .+2", {0xe2, 0x00}, 2},
	{"in $0x60, %al", {0xe4, 0x60}, 2},
	{"out %al, $0x80", {0xe6, 0x80}, 2},
	{"rep movsb", {0xf3, 0xa4}, 2},
	{"repne scasb", {0xf2, 0xae}, 2},
	{"lock addl $1, (%eax)", {0xf0, 0x83, 0x00, 0x01}, 4},
	{"lock cmpxchg %ecx, (%edx)", {0xf0, 0x0f, 0xb1, 0x0a}, 4},
	{"cs nop", {0x2e, 0x90}, 2},
	{"movsl", {0xa5}, 1},
	{"movsw", {0x66, 0xa5}, 2},
	{"cpuid", {0x0f, 0xa2}, 2},
	{"rdtsc", {0x0f, 0x31}, 2},
	{"wrmsr", {0x0f, 0x30}, 2},
	{"sysenter", {0x0f, 0x34}, 2},
	{"ud2", {0x0f, 0x0b}, 2},
	{"ud1 (%eax), %eax", {0x0f, 0xb9, 0x00}, 3},
	{"ud0 (%eax), %eax", {0x0f, 0xff, 0x00}, 3},
	{"bt $3, %eax", {0x0f, 0xba, 0xe0, 0x03}, 4},
	{"btsl $3, (%eax)", {0x0f, 0xba, 0x28, 0x03}, 4},
	{"shld $4, %eax, %ebx", {0x0f, 0xa4, 0xc3, 0x04}, 4},
	{"shld %cl, %eax, %ebx", {0x0f, 0xa5, 0xc3}, 3},
	{"imul $0x12345678, %eax, %ebx", {0x69, 0xd8, 0x78, 0x56, 0x34, 0x12}, 6},
	{"imul $0x12, %eax, %ebx", {0x6b, 0xd8, 0x12}, 3},
	{"imul %eax, %ebx", {0x0f, 0xaf, 0xd8}, 3},
	{"movzbl (%eax), %eax", {0x0f, 0xb6, 0x00}, 3},
	{"movzwl (%eax), %eax", {0x0f, 0xb7, 0x00}, 3},
	{"movsbl (%eax), %eax", {0x0f, 0xbe, 0x00}, 3},
	{"movswl (%eax), %eax", {0x0f, 0xbf, 0x00}, 3},
	{"test $0x12, %bl", {0xf6, 0xc3, 0x12}, 3},
	{"testl $0x12345678, (%eax)", {0xf7, 0x00, 0x78, 0x56, 0x34, 0x12}, 6},
	{"testw $0x1234, (%eax)", {0x66, 0xf7, 0x00, 0x34, 0x12}, 5},
	{"notl (%eax)", {0xf7, 0x10}, 2},
	{"incl (%eax)", {0xff, 0x00}, 2},
	{"call *%eax", {0xff, 0xd0}, 2},
	{"call *(%eax)", {0xff, 0x10}, 2},
	{"jmp *0x12345678(,%eax,4)", {0xff, 0x24, 0x85, 0x78, 0x56, 0x34, 0x12}, 7},
	{"pushl (%eax)", {0xff, 0x30}, 2},
	{"popl (%eax)", {0x8f, 0x00}, 2},
	{"lgdt (%eax)", {0x0f, 0x01, 0x10}, 3},
	{"invlpg (%eax)", {0x0f, 0x01, 0x38}, 3},
	{"sgdt 0x10(%eax)", {0x0f, 0x01, 0x40, 0x10}, 4},
	{"lldt %ax", {0x0f, 0x00, 0xd0}, 3},
	{"cmpxchg8b (%eax)", {0x0f, 0xc7, 0x08}, 3},
	{"rdrand %eax", {0x0f, 0xc7, 0xf0}, 3},
	{"rdpid %eax", {0xf3, 0x0f, 0xc7, 0xf8}, 4},
	{"fxsave (%eax)", {0x0f, 0xae, 0x00}, 3},
	{"clflush (%eax)", {0x0f, 0xae, 0x38}, 3},
	{"lfence", {0x0f, 0xae, 0xe8}, 3},
	{"mfence", {0x0f, 0xae, 0xf0}, 3},
	{"sfence", {0x0f, 0xae, 0xf8}, 3},
	{"prefetchnta (%eax)", {0x0f, 0x18, 0x00}, 3},
	{"nopl 0x0(%eax,%eax,1)", {0x0f, 0x1f, 0x04, 0x00}, 4},
	{"nopw 0x0(%eax,%eax,1)", {0x66, 0x0f, 0x1f, 0x04, 0x00}, 5},
	{"endbr32", {0xf3, 0x0f, 0x1e, 0xfb}, 4},
	{"fld %st(1)", {0xd9, 0xc1}, 2},
	{"fldl (%eax)", {0xdd, 0x00}, 2},
	{"fistpll 0x12345678(%ebx)", {0xdf, 0xbb, 0x78, 0x56, 0x34, 0x12}, 6},
	{"les (%eax), %eax", {0xc4, 0x00}, 2},
	{"lds 0x10(%ebx), %ecx", {0xc5, 0x4b, 0x10}, 3},
	{"bound %eax, (%ecx)", {0x62, 0x01}, 2},
	{"aam $10", {0xd4, 0x0a}, 2},
	{"aad $10", {0xd5, 0x0a}, 2},
	{"xabort $5", {0xc6, 0xf8, 0x05}, 3},
	{"xbegin .+0x100", {0xc7, 0xf8, 0xfa, 0x00, 0x00, 0x00}, 6},
	{"movups (%eax), %xmm1", {0x0f, 0x10, 0x08}, 3},
	{"movupd (%eax), %xmm1", {0x66, 0x0f, 0x10, 0x08}, 4},
	{"movss (%eax), %xmm1", {0xf3, 0x0f, 0x10, 0x08}, 4},
	{"movsd (%eax), %xmm1", {0xf2, 0x0f, 0x10, 0x08}, 4},
	{"addps %xmm1, %xmm2", {0x0f, 0x58, 0xd1}, 3},
	{"cmpps $1, %xmm1, %xmm2", {0x0f, 0xc2, 0xd1, 0x01}, 4},
	{"pshufd $0x1b, %xmm1, %xmm2", {0x66, 0x0f, 0x70, 0xd1, 0x1b}, 5},
	{"pshufw $0x1b, %mm1, %mm2", {0x0f, 0x70, 0xd1, 0x1b}, 4},
	{"psrlw $3, %xmm1", {0x66, 0x0f, 0x71, 0xd1, 0x03}, 5},
	{"psrlw $3, %mm1", {0x0f, 0x71, 0xd1, 0x03}, 4},
	{"pslldq $3, %xmm1", {0x66, 0x0f, 0x73, 0xf9, 0x03}, 5},
	{"pinsrw $1, %eax, %xmm1", {0x66, 0x0f, 0xc4, 0xc8, 0x01}, 5},
	{"pextrw $1, %xmm1, %eax", {0x66, 0x0f, 0xc5, 0xc1, 0x01}, 5},
	{"pshufb %xmm1, %xmm2", {0x66, 0x0f, 0x38, 0x00, 0xd1}, 5},
	{"pshufb %mm1, %mm2", {0x0f, 0x38, 0x00, 0xd1}, 4},
	{"palignr $3, %xmm1, %xmm2", {0x66, 0x0f, 0x3a, 0x0f, 0xd1, 0x03}, 6},
	{"pextrb $1, %xmm1, %eax", {0x66, 0x0f, 0x3a, 0x14, 0xc8, 0x01}, 6},
	{"pinsrd $1, (%eax), %xmm1", {0x66, 0x0f, 0x3a, 0x22, 0x08, 0x01}, 6},
	{"pcmpistri $1, %xmm1, %xmm2", {0x66, 0x0f, 0x3a, 0x63, 0xd1, 0x01}, 6},
	{"pclmulqdq $1, %xmm1, %xmm2", {0x66, 0x0f, 0x3a, 0x44, 0xd1, 0x01}, 6},
	{"aesenc %xmm1, %xmm2", {0x66, 0x0f, 0x38, 0xdc, 0xd1}, 5},
	{"aeskeygenassist $1, %xmm1, %xmm2", {0x66, 0x0f, 0x3a, 0xdf, 0xd1, 0x01}, 6},
	{"sha1rnds4 $1, %xmm1, %xmm2", {0x0f, 0x3a, 0xcc, 0xd1, 0x01}, 5},
	{"sha256rnds2 %xmm0, %xmm1, %xmm2", {0x0f, 0x38, 0xcb, 0xd1}, 4},
	{"crc32b %al, %eax", {0xf2, 0x0f, 0x38, 0xf0, 0xc0}, 5},
	{"crc32l (%eax), %eax", {0xf2, 0x0f, 0x38, 0xf1, 0x00}, 5},
	{"crc32w %ax, %eax", {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc0}, 6},
	{"movbe (%eax), %eax", {0x0f, 0x38, 0xf0, 0x00}, 4},
	{"movbe (%eax), %ax", {0x66, 0x0f, 0x38, 0xf0, 0x00}, 5},
	{"popcnt %eax, %ebx", {0xf3, 0x0f, 0xb8, 0xd8}, 4},
	{"popcnt %ax, %bx", {0x66, 0xf3, 0x0f, 0xb8, 0xd8}, 5},
	{"tzcnt %eax, %ebx", {0xf3, 0x0f, 0xbc, 0xd8}, 4},
	{"lzcnt %eax, %ebx", {0xf3, 0x0f, 0xbd, 0xd8}, 4},
	{"bsf %ax, %bx", {0x66, 0x0f, 0xbc, 0xd8}, 4},
	{"extrq $1, $2, %xmm1", {0x66, 0x0f, 0x78, 0xc1, 0x02, 0x01}, 6},
	{"insertq $1, $2, %xmm1, %xmm2", {0xf2, 0x0f, 0x78, 0xd1, 0x02, 0x01}, 6},
	{"cvtsi2ss %eax, %xmm1", {0xf3, 0x0f, 0x2a, 0xc8}, 4},
	{"movd %eax, %mm1", {0x0f, 0x6e, 0xc8}, 3},
	{"movq %xmm1, %xmm2", {0xf3, 0x0f, 0x7e, 0xd1}, 4},
	{"movdqa (%eax), %xmm1", {0x66, 0x0f, 0x6f, 0x08}, 4},
	{"movdqu %xmm1, (%eax)", {0xf3, 0x0f, 0x7f, 0x08}, 4},
	{"movntdqa (%eax), %xmm1", {0x66, 0x0f, 0x38, 0x2a, 0x08}, 5},
	{"invpcid (%eax), %eax", {0x66, 0x0f, 0x38, 0x82, 0x00}, 5},
	{"movdiri %eax, (%ecx)", {0x0f, 0x38, 0xf9, 0x01}, 4},
	{"movdir64b (%eax), %ecx", {0x66, 0x0f, 0x38, 0xf8, 0x08}, 5},
	{"adcx %eax, %ebx", {0x66, 0x0f, 0x38, 0xf6, 0xd8}, 5},
	{"adox %eax, %ebx", {0xf3, 0x0f, 0x38, 0xf6, 0xd8}, 5},
	{"femms", {0x0f, 0x0e}, 2},
	{"pfadd %mm1, %mm2", {0x0f, 0x0f, 0xd1, 0x9e}, 4},
	{"vmovups (%eax), %ymm1", {0xc5, 0xfc, 0x10, 0x08}, 4},
	{"vaddps %ymm1, %ymm2, %ymm3", {0xc5, 0xec, 0x58, 0xd9}, 4},
	{"vaddps 0x10(%eax), %ymm2, %ymm3", {0xc5, 0xec, 0x58, 0x58, 0x10}, 5},
	{"vpshufb %xmm1, %xmm2, %xmm3", {0xc4, 0xe2, 0x69, 0x00, 0xd9}, 5},
	{"vpermq $0x1b, %ymm1, %ymm2", {0xc4, 0xe3, 0xfd, 0x00, 0xd1, 0x1b}, 6},
	{"vpblendvb %xmm4, %xmm1, %xmm2, %xmm3", {0xc4, 0xe3, 0x69, 0x4c, 0xd9, 0x40}, 6},
	{"vzeroupper", {0xc5, 0xf8, 0x77}, 3},
	{"vpsrlw $3, %xmm1, %xmm2", {0xc5, 0xe9, 0x71, 0xd1, 0x03}, 5},
	{"vbroadcastss (%eax), %ymm1", {0xc4, 0xe2, 0x7d, 0x18, 0x08}, 5},
	{"vfmadd132ps %xmm1, %xmm2, %xmm3", {0xc4, 0xe2, 0x69, 0x98, 0xd9}, 5},
	{"andn %eax, %ebx, %ecx", {0xc4, 0xe2, 0x60, 0xf2, 0xc8}, 5},
	{"blsr %eax, %ebx", {0xc4, 0xe2, 0x60, 0xf3, 0xc8}, 5},
	{"bzhi %eax, %ebx, %ecx", {0xc4, 0xe2, 0x78, 0xf5, 0xcb}, 5},
	{"rorx $3, %eax, %ebx", {0xc4, 0xe3, 0x7b, 0xf0, 0xd8, 0x03}, 6},
	{"shlx %eax, %ebx, %ecx", {0xc4, 0xe2, 0x79, 0xf7, 0xcb}, 5},
	{"mulx %eax, %ebx, %ecx", {0xc4, 0xe2, 0x63, 0xf6, 0xc8}, 5},
	{"vldmxcsr (%eax)", {0xc5, 0xf8, 0xae, 0x10}, 4},
	{"kandw %k1, %k2, %k3", {0xc5, 0xec, 0x41, 0xd9}, 4},
	{"kmovw %k1, %k2", {0xc5, 0xf8, 0x90, 0xd1}, 4},
	{"kmovb %k1, %k2", {0xc5, 0xf9, 0x90, 0xd1}, 4},
	{"kmovd %eax, %k1", {0xc5, 0xfb, 0x92, 0xc8}, 4},
	{"kshiftrw $3, %k1, %k2", {0xc4, 0xe3, 0xf9, 0x30, 0xd1, 0x03}, 6},
	{"vmovdqu8 (%eax), %zmm1", {0x62, 0xf1, 0x7f, 0x48, 0x6f, 0x08}, 6},
	{"vaddps %zmm1, %zmm2, %zmm3", {0x62, 0xf1, 0x6c, 0x48, 0x58, 0xd9}, 6},
	{"vaddps 0x40(%eax), %zmm2, %zmm3{%k1}", {0x62, 0xf1, 0x6c, 0x49, 0x58, 0x58, 0x01}, 7},
	{"vaddps 0x12345678(%eax), %zmm2, %zmm3", {0x62, 0xf1, 0x6c, 0x48, 0x58, 0x98, 0x78, 0x56, 0x34, 0x12}, 10},
	{"vpternlogd $0xff, %zmm1, %zmm2, %zmm3", {0x62, 0xf3, 0x6d, 0x48, 0x25, 0xd9, 0xff}, 7},
	{"vpbroadcastd %eax, %zmm1", {0x62, 0xf2, 0x7d, 0x48, 0x7c, 0xc8}, 6},
	{"vcvtusi2sd %eax, %xmm1, %xmm2", {0x62, 0xf1, 0x77, 0x08, 0x7b, 0xd0}, 6},
	{"vaddph %zmm1, %zmm2, %zmm3", {0x62, 0xf5, 0x6c, 0x48, 0x58, 0xd9}, 6},
	{"vfmadd132ph %zmm1, %zmm2, %zmm3", {0x62, 0xf6, 0x6d, 0x48, 0x98, 0xd9}, 6},
	{"vgatherdps (%eax,%zmm1,4), %zmm2{%k1}", {0x62, 0xf2, 0x7d, 0x49, 0x92, 0x14, 0x88}, 7},
	{"vprord $3, %zmm1, %zmm2", {0x62, 0xf1, 0x6d, 0x48, 0x72, 0xc1, 0x03}, 7},
	{"vpcmpd $1, %zmm1, %zmm2, %k1", {0x62, 0xf3, 0x6d, 0x48, 0x1f, 0xc9, 0x01}, 7},
	{"vpsrld $3, %zmm1, %zmm2", {0x62, 0xf1, 0x6d, 0x48, 0x72, 0xd1, 0x03}, 7},
	{"vextractf128 $1, %ymm1, %xmm2", {0xc4, 0xe3, 0x7d, 0x19, 0xca, 0x01}, 6},
	{"vpextrw $1, %xmm1, %eax", {0xc5, 0xf9, 0xc5, 0xc1, 0x01}, 5},
	{"vcvtph2ps %xmm1, %ymm2", {0xc4, 0xe2, 0x7d, 0x13, 0xd1}, 5},
};

// Encodings and lengths from the GNU assembler (as --64) and objdump; the
// REX2 lines are encoded by hand (payload M0 R4 X4 B4 W R3 X3 B3).
const insn_case cases64[] = {
	{"nop", {0x90}, 1},
	{"push %rax", {0x50}, 1},
	{"push %r12", {0x41, 0x54}, 2},
	{"mov %rax, %rbx", {0x48, 0x89, 0xc3}, 3},
	{"mov (%r8), %eax", {0x41, 0x8b, 0x00}, 3},
	{"mov 0x12345678(%rip), %rax", {0x48, 0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, 7},
	{"movabs $0x1122334455667788, %rax", {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 10},
	{"movabs 0x1122334455667788, %eax", {0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 9},
	{"movabs %al, 0x1122334455667788", {0xa2, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 9},
	{"mov $0x12345678, %eax", {0xb8, 0x78, 0x56, 0x34, 0x12}, 5},
	{"mov $0x1234, %ax", {0x66, 0xb8, 0x34, 0x12}, 4},
	{"addq $0x12345678, (%rax)", {0x48, 0x81, 0x00, 0x78, 0x56, 0x34, 0x12}, 7},
	{"add $0x12345678, %rax", {0x48, 0x05, 0x78, 0x56, 0x34, 0x12}, 6},
	{"call *%rax", {0xff, 0xd0}, 2},
	{"jmp *(%rax)", {0xff, 0x20}, 2},
	{"push $0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
	{"lea 0x10(%rsp), %rdi", {0x48, 0x8d, 0x7c, 0x24, 0x10}, 5},
	{"vaddps %ymm1, %ymm2, %ymm3", {0xc5, 0xec, 0x58, 0xd9}, 4},
	{"vaddps %zmm17, %zmm18, %zmm19", {0x62, 0xa1, 0x6c, 0x40, 0x58, 0xd9}, 6},
	{"vpternlogq $0xff, %zmm1, %zmm2, %zmm3", {0x62, 0xf3, 0xed, 0x48, 0x25, 0xd9, 0xff}, 7},
	{"kmovq %k1, %k2", {0xc4, 0xe1, 0xf8, 0x90, 0xd1}, 5},
	{"{rex2} add %r16, %r17", {0xd5, 0x58, 0x01, 0xc1}, 4},
	{"{rex2} imul %r16, %rax", {0xd5, 0x84, 0xaf, 0xc0}, 4},
	{"{rex2} mov $imm32, %r16d", {0xd5, 0x01, 0xb8, 0x78, 0x56, 0x34, 0x12}, 7},
	// newer legacy-encoded extensions (movrs and the register form of
	// urdmsr by hand)
	{"hreset $1", {0xf3, 0x0f, 0x3a, 0xf0, 0xc0, 0x01}, 6},
	{"movrs (%rax), %rbx", {0x48, 0x0f, 0x38, 0x8b, 0x18}, 5},
	{"movrs 0x10(%rax), %cl", {0x0f, 0x38, 0x8a, 0x48, 0x10}, 5},
	{"urdmsr %rcx, %rax", {0xf2, 0x0f, 0x38, 0xf8, 0xc1}, 5},
	{"prefetchit0 0x10(%rip)", {0x0f, 0x18, 0x3d, 0x10, 0x00, 0x00, 0x00}, 7},
	{"senduipi %rax", {0xf3, 0x0f, 0xc7, 0xf0}, 4},
	{"uiret", {0xf3, 0x0f, 0x01, 0xec}, 4},
	{"serialize", {0x0f, 0x01, 0xe8}, 3},
	{"wrmsrns", {0x0f, 0x01, 0xc6}, 3},
	{"rdmsrlist", {0xf2, 0x0f, 0x01, 0xc6}, 4},
	{"tdcall", {0x66, 0x0f, 0x01, 0xcc}, 4},
	{"enqcmds (%rax), %rbx", {0xf3, 0x0f, 0x38, 0xf8, 0x18}, 5},
	{"aadd %eax, (%rbx)", {0x0f, 0x38, 0xfc, 0x03}, 4},
	{"rstorssp (%rax)", {0xf3, 0x0f, 0x01, 0x28}, 4},
	{"aesencwide128kl (%rax)", {0xf3, 0x0f, 0x38, 0xd8, 0x00}, 5},
};

// The bytes in a heap block of exactly their size, so that any read past
// the end is caught.
std::vector<u8> exact(const std::vector<u8> &bytes, size_t n) { return {bytes.begin(), bytes.begin() + n}; }

int decode(struct insn *insn, const std::vector<u8> &bytes, enum insn_mode mode)
{
	// A null pointer for an empty buffer: nothing may be read.
	return insn_decode(insn, bytes.empty() ? nullptr : bytes.data(), (int)bytes.size(), mode);
}

void check_table(const insn_case *cases, size_t n, enum insn_mode mode)
{
	for (size_t i = 0; i < n; i++) {
		const insn_case &c = cases[i];
		SCOPED_TRACE(c.text);
		struct insn insn;
		ASSERT_EQ(decode(&insn, c.bytes, mode), 0);
		EXPECT_EQ(insn.length, c.length);

		// Trailing bytes never change the length.
		std::vector<u8> padded = c.bytes;
		padded.resize(MAX_INSN_SIZE, 0x90);
		ASSERT_EQ(decode(&insn, padded, mode), 0);
		EXPECT_EQ(insn.length, c.length);

		// Cut short at every byte: no data, and nothing read beyond.
		for (int cut = 0; cut < c.length; cut++) {
			SCOPED_TRACE(cut);
			std::vector<u8> part = exact(c.bytes, cut);
			EXPECT_EQ(decode(&insn, part, mode), -ENODATA);
		}
	}
}

TEST(InsnDecode, LengthsAndTruncationIn32BitMode)
{
	check_table(cases32, sizeof(cases32) / sizeof(cases32[0]), INSN_MODE_32);
	// The kernel's own mode is 32-bit.
	check_table(cases32, sizeof(cases32) / sizeof(cases32[0]), INSN_MODE_KERN);
}

TEST(InsnDecode, LengthsAndTruncationIn64BitMode)
{
	check_table(cases64, sizeof(cases64) / sizeof(cases64[0]), INSN_MODE_64);
}

TEST(InsnDecode, UnknownModeIsRejected)
{
	struct insn insn;
	const u8 nop = 0x90;
	EXPECT_EQ(insn_decode(&insn, &nop, 1, (enum insn_mode)3), -EINVAL);
}

TEST(InsnDecode, RepeatedPrefixIsCountedOnceRecorded)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x66, 0x66, 0x90}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.prefixes.size, 2);
	EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
	EXPECT_EQ(insn.prefixes.bytes[1], 0);
	EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	EXPECT_EQ(insn.operand_bytes, 2); // toggled once, not back to 4
	EXPECT_EQ(insn.length, 3);

	// The operand-size toggle decides the immediate: 66 66 B8 iw.
	ASSERT_EQ(decode(&insn, {0x66, 0x66, 0xb8, 0x34, 0x12}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 5);
	EXPECT_EQ(insn.first_immediate.value, 0x1234);
}

TEST(InsnDecode, FifthDifferentPrefixIsTheOpcode)
{
	struct insn insn;
	// 26 2E 36 3E then 64: the fifth different legacy prefix is left to
	// the opcode stage.
	ASSERT_EQ(decode(&insn, {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.prefixes.size, 4);
	EXPECT_EQ(insn.opcode.bytes[0], 0x64);
	EXPECT_EQ(insn.opcode.size, 1);
	EXPECT_EQ(insn.length, 5);
}

TEST(InsnDecode, LastPrefixTakesSlotThree)
{
	struct insn insn;
	// F3 66 26 F2 90: slot 3 gets the last prefix (F2), which is the
	// fourth recorded one.
	ASSERT_EQ(decode(&insn, {0xf3, 0x66, 0x26, 0xf2, 0x90}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.prefixes.bytes[0], 0xf3);
	EXPECT_EQ(insn.prefixes.bytes[1], 0x66);
	EXPECT_EQ(insn.prefixes.bytes[2], 0x26);
	EXPECT_EQ(insn.prefixes.bytes[3], 0xf2);

	// F2 66 26 3E F2: the last prefix F2 sits in slot 0; it swaps with
	// the byte in slot 3.
	ASSERT_EQ(decode(&insn, {0xf2, 0x66, 0x26, 0x3e, 0xf2, 0x90}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.prefixes.size, 5);
	EXPECT_EQ(insn.prefixes.bytes[0], 0x3e);
	EXPECT_EQ(insn.prefixes.bytes[3], 0xf2);

	// The last prefix picks the table variant: 66 F3 0F B8 is POPCNT
	// (ModRM), F3 66 0F B8 the 16-bit POPCNT as well.
	ASSERT_EQ(decode(&insn, {0x66, 0xf3, 0x0f, 0xb8, 0xc0}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 5);
	EXPECT_TRUE(insn_has_rep_prefix(&insn));
	ASSERT_EQ(decode(&insn, {0x66, 0x90}, INSN_MODE_32), 0);
	EXPECT_FALSE(insn_has_rep_prefix(&insn));
}

TEST(InsnDecode, AddressSizePrefix)
{
	struct insn insn;
	// 67 8B 47 10: [bx+0x10] with a byte displacement; no SIB with 16-bit
	// addressing even for r/m 4.
	ASSERT_EQ(decode(&insn, {0x67, 0x8b, 0x04}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.address_bytes, 2);
	EXPECT_EQ(insn.sib_byte.size, 0);
	EXPECT_EQ(insn.length, 3);
	// 67 A1 moffs16 in 32-bit mode, 67 A1 moffs32 in 64-bit mode.
	ASSERT_EQ(decode(&insn, {0x67, 0xa1, 0x34, 0x12}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 4);
	EXPECT_EQ(insn.first_immediate.value, 0x1234);
	ASSERT_EQ(decode(&insn, {0x67, 0xa1, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.address_bytes, 4);
	EXPECT_EQ(insn.length, 6);
	// mod 2 with 16-bit addressing: two displacement bytes.
	ASSERT_EQ(decode(&insn, {0x67, 0x8b, 0x80, 0xfe, 0xff}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.displacement.size, 2);
	EXPECT_EQ(insn.displacement.value, -2);
}

TEST(InsnDecode, EmulationMarkers)
{
	struct insn insn;
	for (const char *tag : {"xen", "kvm"}) {
		SCOPED_TRACE(tag);
		std::vector<u8> b = {0x0f, 0x0b, (u8)tag[0], (u8)tag[1], (u8)tag[2], 0x90};
		ASSERT_EQ(decode(&insn, b, INSN_MODE_32), 0);
		EXPECT_EQ(insn.emulation_marker_size, 5);
		EXPECT_EQ(insn.opcode.bytes[0], 0x90);
		EXPECT_EQ(insn.length, 6);
		// The marker alone: the instruction after it is missing.
		EXPECT_EQ(decode(&insn, exact(b, 5), INSN_MODE_32), -ENODATA);
	}
	// A near miss is plain UD2.
	ASSERT_EQ(decode(&insn, {0x0f, 0x0b, 'x', 'e', 'm', 0x90}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.emulation_marker_size, 0);
	EXPECT_EQ(insn.length, 2);
}

TEST(InsnDecode, VexEscapesOutside64BitMode)
{
	struct insn insn;
	// C4/C5/62 followed by a memory ModRM are LES, LDS and BOUND.
	const std::vector<u8> legacy[] = {{0xc4, 0x00}, {0xc5, 0x41, 0x10}, {0x62, 0x01}};
	for (const auto &b : legacy) {
		ASSERT_EQ(decode(&insn, b, INSN_MODE_32), 0);
		EXPECT_EQ(insn.vex_bytes.size, 0);
		EXPECT_EQ(insn.modrm.size, 1);
		EXPECT_EQ(insn.length, (int)b.size());
	}
	// VEX2 is kept as the VEX3 form with W0.
	ASSERT_EQ(decode(&insn, {0xc5, 0xec, 0x58, 0xd9}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.vex_bytes.size, 2);
	EXPECT_EQ(insn.vex_bytes.bytes[1], 0xec);
	EXPECT_EQ(insn.vex_bytes.bytes[2], 0x6c);
	EXPECT_TRUE(insn_is_avx(&insn));
	EXPECT_FALSE(insn_is_evex(&insn));
}

TEST(InsnDecode, VexWAndRexWSetOperandSize)
{
	struct insn insn;
	// EVEX.W1 in 64-bit mode (vpternlogq): W is in the third EVEX byte.
	ASSERT_EQ(decode(&insn, {0x62, 0xf3, 0xed, 0x48, 0x25, 0xd9, 0xff}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 8);
	// EVEX.W0 with the z bit (bit 7 of the last EVEX byte) set: vaddps
	// zmm3{k1}{z}: the operand size stays.
	ASSERT_EQ(decode(&insn, {0x62, 0xf1, 0x6c, 0xc9, 0x58, 0xd9}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 4);
	EXPECT_EQ(insn.length, 6);
	// W is ignored outside 64-bit mode.
	ASSERT_EQ(decode(&insn, {0x62, 0xf3, 0xed, 0x48, 0x25, 0xd9, 0xff}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.operand_bytes, 4);
	// REX.W and 64-bit immediates.
	ASSERT_EQ(decode(&insn, {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 8);
	EXPECT_EQ((u32)insn.first_immediate.value, 0x55667788u);
	EXPECT_EQ((u32)insn.second_immediate.value, 0x11223344u);
	// Push defaults to 64-bit operands in 64-bit mode.
	ASSERT_EQ(decode(&insn, {0xff, 0x30}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 8);
	// REX is INC/DEC outside 64-bit mode.
	ASSERT_EQ(decode(&insn, {0x48, 0xb8, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 1);
	EXPECT_EQ(insn.rex_bytes.size, 0);
}

TEST(InsnDecode, Rex2)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0xd5, 0x58, 0x01, 0xc1}, INSN_MODE_64), 0);
	EXPECT_TRUE(insn_is_rex2(&insn));
	EXPECT_EQ(insn.rex_bytes.bytes[0], 0xd5);
	EXPECT_EQ(insn.rex_bytes.bytes[1], 0x58);
	EXPECT_EQ(insn.operand_bytes, 8);
	// Opcodes that REX2 may not precede.
	for (u8 op : {0x70, 0xa1, 0xe8}) {
		SCOPED_TRACE(op);
		EXPECT_EQ(decode(&insn, {0xd5, 0x00, op, 0, 0, 0, 0, 0, 0, 0}, INSN_MODE_64), -EINVAL);
		EXPECT_EQ(insn.attribute_word, 0u);
	}
	// D5 is AAD ib outside 64-bit mode.
	ASSERT_EQ(decode(&insn, {0xd5, 0x0a}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 2);
	EXPECT_EQ(insn.rex_bytes.size, 0);
}

TEST(InsnDecode, InvalidEncodings)
{
	const struct {
		const char *what;
		std::vector<u8> bytes;
	} cases[] = {
		// must-VEX opcodes without VEX
		{"66 0F 38 45 (vpsrlvd) in legacy form", {0x66, 0x0f, 0x38, 0x45, 0xd9}},
		{"0F 38 F2 (andn) in legacy form", {0x0f, 0x38, 0xf2, 0xc0}},
		{"66 0F 3A 25 (vpternlogd) in legacy form", {0x66, 0x0f, 0x3a, 0x25, 0xd9, 0x01}},
		// EVEX-only opcode in VEX3 form
		{"VEX3 vpternlogd", {0xc4, 0xe3, 0x69, 0x25, 0xd9, 0x01}},
		// non-VEX opcode under VEX
		{"VEX syscall", {0xc5, 0xf8, 0x05}},
		{"VEX3 map 0F3A with no such opcode", {0xc4, 0xe3, 0x69, 0xff, 0xd9, 0x01}},
		{"EVEX map 0", {0x62, 0xf0, 0x6c, 0x48, 0x58, 0xd9}},
		// VEX group member that takes no VEX form (0F 71 /0)
		{"VEX 0F 71 /0", {0xc5, 0xe9, 0x71, 0xc1, 0x03}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct insn insn;
		std::vector<u8> b = c.bytes;
		EXPECT_EQ(decode(&insn, b, INSN_MODE_32), -EINVAL);
		EXPECT_EQ(insn.attribute_word, 0u);
		// Asking again gives the same answer.
		EXPECT_EQ(insn_get_length(&insn), -EINVAL);
		EXPECT_EQ(insn_get_modrm(&insn), -EINVAL);
	}
	// The VEX form of the same group member that has one is fine.
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0xc5, 0xe9, 0x71, 0xd1, 0x03}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 5);
}

TEST(InsnDecode, OverlongInstructions)
{
	struct insn insn;
	// Fourteen prefixes and a two-byte instruction: 16 bytes, more than
	// the 15 any instruction may have, so even a longer buffer ends at 15.
	std::vector<u8> b(14, 0x66);
	b.push_back(0x89);
	b.push_back(0xc0);
	EXPECT_EQ(decode(&insn, b, INSN_MODE_32), -ENODATA);
	EXPECT_EQ(insn.end - insn.start, MAX_INSN_SIZE);
	// Thirteen prefixes fit.
	b.erase(b.begin());
	ASSERT_EQ(decode(&insn, b, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 15);
	EXPECT_EQ(insn.prefixes.size, 13);
	// A negative length reads nothing.
	EXPECT_EQ(insn_decode(&insn, b.data(), -1, INSN_MODE_32), -ENODATA);
}

TEST(InsnDecode, StagesAreLazyAndTruncationKeepsEarlierStages)
{
	struct insn insn;
	// add $imm32, disp32(%ebx,%esi,4) cut inside the immediate
	const u8 full[] = {0x81, 0x84, 0xb3, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00};
	std::vector<u8> cut(full, full + 9);
	insn_init(&insn, cut.data(), (int)cut.size(), 0);
	ASSERT_EQ(insn_get_sib(&insn), 0);
	EXPECT_TRUE(insn.opcode.decoded);
	EXPECT_FALSE(insn.displacement.decoded);
	EXPECT_EQ(insn.sib_byte.bytes[0], 0xb3);
	EXPECT_EQ(insn_get_immediate(&insn), -ENODATA);
	EXPECT_TRUE(insn.displacement.decoded);
	EXPECT_EQ(insn.displacement.value, 0x12345678);
	EXPECT_FALSE(insn.first_immediate.decoded);
	EXPECT_EQ(insn_get_length(&insn), -ENODATA);
	EXPECT_EQ(insn.length, 0);
	EXPECT_EQ(insn.cursor - insn.start, 7);

	// A truncated prefix stage leaves nothing behind.
	const u8 pfx[] = {0x66, 0x67};
	insn_init(&insn, pfx, 2, 0);
	EXPECT_EQ(insn_get_prefixes(&insn), -ENODATA);
	EXPECT_EQ(insn.prefixes.size, 0);
	EXPECT_EQ(insn.operand_bytes, 4);
	EXPECT_EQ(insn.address_bytes, 4);
	EXPECT_EQ(insn.cursor, insn.start);
}

TEST(InsnDecode, FieldValues)
{
	struct insn insn;
	// mov -0x80(%ebx), %eax: the displacement is sign-extended
	ASSERT_EQ(decode(&insn, {0x8b, 0x43, 0x80}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.displacement.value, -0x80);
	EXPECT_EQ(insn.displacement.size, 1);
	// lcall $0x10, $0x12345678: offset then selector
	ASSERT_EQ(decode(&insn, {0x9a, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.first_immediate.value, 0x12345678);
	EXPECT_EQ(insn.second_immediate.value, 0x10);
	EXPECT_EQ(insn.second_immediate.size, 2);
	// 66 EA: a 16-bit offset
	ASSERT_EQ(decode(&insn, {0x66, 0xea, 0x34, 0x12, 0x10, 0x00}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.first_immediate.size, 2);
	EXPECT_EQ(insn.length, 6);
	// enter $0x10, $1: word and second byte
	ASSERT_EQ(decode(&insn, {0xc8, 0x10, 0x00, 0x01}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.first_immediate.value, 0x10);
	EXPECT_EQ(insn.second_immediate.value, 1);
	// push $-1 as a byte: sign-extended
	ASSERT_EQ(decode(&insn, {0x6a, 0xff}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.first_immediate.value, -1);
	// moffs: no ModRM, a 32-bit offset
	ASSERT_EQ(decode(&insn, {0xa1, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.modrm.size, 0);
	EXPECT_EQ(insn.first_immediate.value, 0x12345678);
	EXPECT_TRUE(insn.second_immediate.decoded);
	// The three opcode bytes of a 0F 3A instruction.
	ASSERT_EQ(decode(&insn, {0x66, 0x0f, 0x3a, 0x0f, 0xd1, 0x03}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.opcode.size, 3);
	EXPECT_EQ(insn.opcode.bytes[2], 0x0f);
	EXPECT_EQ(insn.first_immediate.value, 3);
	EXPECT_EQ(insn_offset_modrm(&insn), 4);
}

TEST(InsnDecode, LengthsBeyondTheAssemblersChoices)
{
	// Encodings the assembler never emits but processors accept, with
	// lengths checked against objdump.
	const insn_case cases[] = {
		// moves to and from control and debug registers ignore mod
		{"mov %cr4, %edx (mod 2)", {0x0f, 0x20, 0xa2}, 3},
		{"mov %esp, %cr6 (mod 0, r/m 4)", {0x0f, 0x22, 0x34}, 3},
		{"mov %db0, %ebp (mod 1)", {0x0f, 0x21, 0x45}, 3},
		{"data16 mov %ebp, %db6", {0x66, 0x0f, 0x23, 0x75}, 4},
		// an MMX instruction behind a prefix that selects no variant
		{"repnz pmovmskb %mm1, %ebp", {0xf2, 0x0f, 0xd7, 0xe9}, 4},
		{"repz punpcklbw (%eax), %mm0", {0xf3, 0x0f, 0x60, 0x00}, 4},
		// SSE4a stores selected by F2/F3
		{"movntsd %xmm5, (%eax)", {0xf2, 0x0f, 0x2b, 0x28}, 4},
		// two immediates after a ModRM
		{"extrq $1, $2, %xmm1", {0x66, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 6},
		// 16-bit operand size picks the 16-bit immediate
		{"pushw $0x803", {0x66, 0x68, 0x03, 0x08}, 4},
	};
	check_table(cases, sizeof(cases) / sizeof(cases[0]), INSN_MODE_32);
	// 64-bit mode: PUSH imm16 is still 16-bit with 66, near branches are not.
	const insn_case cases64[] = {
		{"pushw $0x803", {0x66, 0x68, 0x03, 0x08}, 4},
		{"data16 jmp rel32", {0x66, 0xe9, 0x48, 0x48, 0xa1, 0x44}, 6},
	};
	check_table(cases64, sizeof(cases64) / sizeof(cases64[0]), INSN_MODE_64);
}

TEST(InsnDecode, Sib)
{
	struct insn insn;
	// 8B 04 24 (mov (%esp), %eax): a SIB, no displacement
	ASSERT_EQ(decode(&insn, {0x8b, 0x04, 0x24}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.sib_byte.size, 1);
	EXPECT_EQ(insn.displacement.size, 0);
	// SIB base 5 with mod 0: disp32 and no base
	ASSERT_EQ(decode(&insn, {0x8b, 0x0c, 0x85, 0x10, 0, 0, 0}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.displacement.size, 4);
	// SIB base 5 with mod 1: EBP plus disp8
	ASSERT_EQ(decode(&insn, {0x8b, 0x4c, 0x5d, 0x00}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.displacement.size, 1);
	// mod 3 with r/m 4 is ESP itself
	ASSERT_EQ(decode(&insn, {0x8b, 0xc4}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.sib_byte.size, 0);
	EXPECT_EQ(insn.length, 2);
}

TEST(InsnDecode, RipRelative)
{
	struct insn insn;
	const std::vector<u8> rip = {0x48, 0x8b, 0x05, 0x78, 0x56, 0x34, 0x12};
	ASSERT_EQ(decode(&insn, rip, INSN_MODE_64), 0);
	EXPECT_TRUE(insn_rip_relative(&insn));
	// The same ModRM is an absolute address in 32-bit mode.
	ASSERT_EQ(decode(&insn, {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, INSN_MODE_32), 0);
	EXPECT_FALSE(insn_rip_relative(&insn));
	ASSERT_EQ(decode(&insn, {0x90}, INSN_MODE_64), 0);
	EXPECT_FALSE(insn_rip_relative(&insn));
}

TEST(InsnDecode, EvexScalableOperandSize)
{
	struct insn insn;
	// EVEX map 4 ADD Ev,Gv with prefix 66 and W0: 16-bit operands.
	ASSERT_EQ(decode(&insn, {0x62, 0xf4, 0x7d, 0x08, 0x01, 0xc1}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 2);
	EXPECT_EQ(insn.length, 6);
	// W1 wins: 64-bit operands.
	ASSERT_EQ(decode(&insn, {0x62, 0xf4, 0xfd, 0x08, 0x01, 0xc1}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 8);
	// No prefix: the default size.
	ASSERT_EQ(decode(&insn, {0x62, 0xf4, 0x7c, 0x08, 0x01, 0xc1}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 4);
	// Group opcodes of the map scale too: 66 EVEX map 4 81 /0 iw.
	ASSERT_EQ(decode(&insn, {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc1, 0x34, 0x12}, INSN_MODE_64), 0);
	EXPECT_EQ(insn.operand_bytes, 2);
	EXPECT_EQ(insn.length, 8);
	EXPECT_EQ(insn.first_immediate.value, 0x1234);
	// Not for other maps: EVEX.66.0F 6F (vmovdqa32) keeps its size.
	ASSERT_EQ(decode(&insn, {0x62, 0xf1, 0x7d, 0x48, 0x6f, 0x00}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.operand_bytes, 4);
	EXPECT_EQ(insn.length, 6);
}

TEST(InatTables, Lookups)
{
	// Primary table additions.
	for (int b = 0x40; b <= 0x4f; b++)
		EXPECT_EQ(inat_get_opcode_attribute(b) & INAT_PFX_MASK, INAT_PFX_REX);
	EXPECT_EQ(inat_get_opcode_attribute(0xc4), INAT_PFX_VEX3 | INAT_MODRM);
	EXPECT_EQ(inat_get_opcode_attribute(0xc5), INAT_PFX_VEX2 | INAT_MODRM);
	EXPECT_EQ(inat_get_opcode_attribute(0x62), INAT_PFX_EVEX | INAT_MODRM);
	EXPECT_EQ(inat_get_opcode_attribute(0xd5), INAT_PFX_REX2 | inat_make_imm(INAT_IMM_BYTE));
	for (int b : {0x70, 0x7f, 0xa0, 0xaf, 0xe0, 0xef})
		EXPECT_TRUE(inat_no_rex2(inat_get_opcode_attribute(b))) << b;
	EXPECT_FALSE(inat_no_rex2(inat_get_opcode_attribute(0x8b)));

	EXPECT_EQ(inat_get_last_prefix_id(0x66), 1);
	EXPECT_EQ(inat_get_last_prefix_id(0xf3), 2);
	EXPECT_EQ(inat_get_last_prefix_id(0xf2), 3);
	EXPECT_EQ(inat_get_last_prefix_id(0xf0), 0);
	EXPECT_EQ(inat_get_last_prefix_id(0x2e), 0);

	// Escape variants: 0F 10 is MOVUPS/MOVUPD/MOVSS/MOVSD, all with ModRM.
	const insn_attr_t esc1 = inat_get_opcode_attribute(0x0f);
	EXPECT_EQ(inat_escape_id(esc1), 1);
	for (int p = 0; p <= 3; p++) {
		insn_attr_t a = inat_get_escape_attribute(0x10, p, esc1);
		EXPECT_TRUE(inat_has_modrm(a) && inat_accept_vex(a)) << p;
	}
	// Prefix 66 on 0F 01 (a group, no variants) keeps the base entry.
	EXPECT_TRUE(inat_is_group(inat_get_escape_attribute(0x01, 1, esc1)));
	// A missing escape table or bad escape word gives 0.
	EXPECT_EQ(inat_get_escape_attribute(0x10, 0, 0), 0u);
	EXPECT_EQ(inat_escape_id(inat_get_escape_attribute(0x38, 0, esc1)), 2);
	EXPECT_EQ(inat_escape_id(inat_get_escape_attribute(0x3a, 0, esc1)), 3);

	// Groups: the member ORed with the opcode word without its group id.
	const insn_attr_t f7 = inat_get_opcode_attribute(0xf7);
	ASSERT_TRUE(inat_is_group(f7));
	insn_attr_t test = inat_get_group_attribute(0x00 /* reg 0 */, 0, f7);
	EXPECT_FALSE(inat_is_group(test));
	EXPECT_TRUE(inat_has_modrm(test));
	EXPECT_EQ(inat_immediate_size(test), (int)INAT_IMM_VWORD32);
	insn_attr_t neg = inat_get_group_attribute(0x18 /* reg 3 */, 0, f7);
	EXPECT_EQ(neg, inat_group_common_attribute(f7));
	// Group variants by last prefix: 0F AE /6 is XSAVEOPT, 66: CLWB.
	const insn_attr_t ae = inat_get_escape_attribute(0xae, 0, esc1);
	EXPECT_TRUE(inat_has_modrm(inat_get_group_attribute(0x30, 1, ae)));

	// AVX lookups.
	EXPECT_EQ(inat_get_avx_attribute(0x58, 32, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 4), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x58, 0, 0), 0u);
	EXPECT_TRUE(inat_accept_vex(inat_get_avx_attribute(0x58, 1, 0)));
	EXPECT_TRUE(inat_must_evex(inat_get_avx_attribute(0x25, 3, 1)));
	EXPECT_TRUE(inat_must_evex(inat_get_avx_attribute(0x58, 5, 0)));
	EXPECT_EQ(inat_immediate_size(inat_get_avx_attribute(0xf8, 7, 3)), (int)INAT_IMM_DWORD);
	EXPECT_EQ(inat_get_avx_attribute(0xf8, 7, 1), 0u); // map 7 has no 66 table
	// A group entry of a map is returned as is, whatever the prefix.
	EXPECT_TRUE(inat_is_group(inat_get_avx_attribute(0x71, 1, 1)));
}

} // namespace
