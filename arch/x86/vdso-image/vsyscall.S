/*
 * The vDSO's fixed entry points: the system-call entry routine and the two
 * signal-return trampolines, at the offsets the kernel expects them
 * (0x560, 0x574, 0x580; the linker script places this section at 0x560),
 * and the image's notes.
 */
#include "vdso-alternative.h"

	.section .text.entry, "ax", @progbits
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
	/* The time functions call the entry through this local name. */
	.globl vdso_vsyscall
	.hidden vdso_vsyscall
__kernel_vsyscall:
vdso_vsyscall:
	pushl %ecx
	pushl %edx
	pushl %ebp
	/*
	 * With SYSENTER the four filler bytes become "movl %esp, %ebp;
	 * sysenter": the kernel finds the user stack in ebp and returns to the
	 * landing pad after the int $0x80, which a restarted call backs up to.
	 */
1:	.byte 0x0f, 0x1f, 0x40, 0x00 /* nopl 0(%eax) */
2:
	.pushsection .altinstr_replacement, "ax"
3:	movl %esp, %ebp
	sysenter
4:
	.popsection
	VDSO_ALT_RECORD 1b, 2b, 3b, 4b, VDSO_FEATURE_SEP
	int $0x80
	.globl vdso_int80_landing_pad
	.hidden vdso_int80_landing_pad
vdso_int80_landing_pad:
	popl %ebp
	popl %edx
	popl %ecx
	ret
	.size __kernel_vsyscall, . - __kernel_vsyscall

	.org 0x14, 0x90
	.globl __kernel_sigreturn
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
	popl %eax
	movl $119, %eax
	int $0x80
	.globl vdso_sigreturn_landing_pad
	.hidden vdso_sigreturn_landing_pad
vdso_sigreturn_landing_pad:
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.org 0x20, 0x90
	.globl __kernel_rt_sigreturn
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl $173, %eax
	int $0x80
	.globl vdso_rt_sigreturn_landing_pad
	.hidden vdso_rt_sigreturn_landing_pad
vdso_rt_sigreturn_landing_pad:
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/* Owner "Kavro", type 0: the kernel release the image belongs to. */
	.section .note.Kavro, "a", @note
	.balign 4
	.long 6, 4, 0
	.asciz "Kavro"
	.balign 4
	.long KAVRO_VERSION_CODE
/* Owner "Kavro", type 256: one zero byte. */
	.balign 4
	.long 6, 1, 256
	.asciz "Kavro"
	.balign 4
	.byte 0
	.balign 4

	.section .note.GNU-stack, "", @progbits
