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
	.if vector == 3
	jmp early_idt_int3
	.else
	.if ((0x60227d00 >> vector) & 1) == 0
	pushl $0
	.endif
	pushl $vector
	jmp early_idt_handler_common
	.endif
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

/*
 * Breakpoints. The return frame is moved 16 bytes down, leaving a gap below
 * the interrupted stack where an emulated call can push its return address.
 * early_int3_handler returns the stack pointer to resume with; the return
 * frame is rebuilt just below it.
 */
early_idt_int3:
	subl $16, %esp
	pushl %eax
	movl 20(%esp), %eax
	movl %eax, 4(%esp)
	movl 24(%esp), %eax
	movl %eax, 8(%esp)
	movl 28(%esp), %eax
	movl %eax, 12(%esp)
	popl %eax
	pushl $0
	pushl $3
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
	call early_int3_handler
	addl $4, %esp
	movl %eax, 48(%esp)	/* the error-code slot takes the new stack pointer */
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
	addl $4, %esp		/* new sp, ip, cs, flags */
	pushl %eax
	pushl %ecx
	movl 8(%esp), %eax
	movl 20(%esp), %ecx
	movl %ecx, -4(%eax)
	movl 16(%esp), %ecx
	movl %ecx, -8(%eax)
	movl 12(%esp), %ecx
	movl %ecx, -12(%eax)
	subl $12, %eax
	movl %eax, 8(%esp)
	popl %ecx
	popl %eax
	movl (%esp), %esp
	iret

	.section .note.GNU-stack, "", @progbits
