/* Entry of every test program, and the two system-call paths.
 *
 * At _start the stack pointer points at the argument count, followed by the
 * argument pointers, a null word, the environment pointers, a null word and
 * the auxiliary vector's (type, value) pairs. */

	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp			/* the outermost frame */
	movl %esp, %eax
	andl $-16, %esp
	subl $12, %esp
	pushl %eax			/* user_start(initial stack) */
	call user_start
	hlt
	.size _start, . - _start

/* long user_syscall(long nr, long a1, ..., long a6) */
.macro SYSCALL_STUB name, vdso
	.globl \name
	.type \name, @function
\name:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	movl 20(%esp), %eax
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl 32(%esp), %edx
	movl 36(%esp), %esi
	movl 40(%esp), %edi
	movl 44(%esp), %ebp
.if \vdso
	cmpl $0, user_vsyscall_entry
	je 1f
	call *user_vsyscall_entry
	jmp 2f
.endif
1:	int $0x80
2:	popl %ebx
	popl %esi
	popl %edi
	popl %ebp
	ret
	.size \name, . - \name
.endm

	SYSCALL_STUB user_syscall, 1
	SYSCALL_STUB user_syscall_int80, 0

	.section .note.GNU-stack, "", @progbits
