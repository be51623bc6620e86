/*
 * Early exception stubs: one 16-byte stub per processor exception. Each
 * pushes a dummy error code where the processor pushes none, then the
 * vector number, and enters early_exception_handler with the frame.
 */
#include <x86/segment.h>

	.text
	.align 16
	.globl early_idt_handler_array
early_idt_handler_array:
	vector = 0
	.rept 32
	.if ((0x60227d00 >> vector) & 1) == 0
	pushl $0
	.endif
	pushl $vector
	jmp early_idt_handler_common
	.align 16
	vector = vector + 1
	.endr

early_idt_handler_common:
	cld
	pushl %gs
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movl $(__KERNEL_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	pushl %esp
	call early_exception_handler
	addl $4, %esp
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
	popl %ds
	popl %es
	popl %fs
	popl %gs
	addl $8, %esp
	iret

	.section .note.GNU-stack, "", @progbits
