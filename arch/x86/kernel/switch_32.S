/*
 * The context switch: the outgoing task's callee-saved registers and
 * flags go on its stack (its switch frame), the incoming task's come off
 * its own, and the C half finishes the switch.
 */
	.text
	.globl __switch_to_asm
	.align 16
__switch_to_asm:
	movl 4(%esp), %eax		/* prev */
	movl 8(%esp), %edx		/* next */
	pushl %ebp
	pushl %ebx
	pushl %edi
	pushl %esi
	pushfl
	movl %esp, %ecx			/* prev's switch frame */
	pushl %edx
	pushl %ecx
	pushl %eax
	call switch_save_sp
	popl %eax
	addl $4, %esp
	popl %edx
	pushl %eax
	pushl %edx
	call switch_load_sp		/* next's saved stack pointer */
	popl %edx
	popl %ecx
	movl %eax, %esp
	popfl
	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	pushl %edx
	pushl %ecx
	call __switch_to		/* returns prev */
	addl $8, %esp
	ret

/*
 * A new task's first switch returns here with the switch frame's bx (the
 * thread function) and di (its argument), and prev in eax.
 */
	.globl ret_from_fork_asm
ret_from_fork_asm:
	movl %esp, %ecx			/* the register frame */
	pushl $restore_all_switch_stack
	pushl %edi
	pushl %ebx
	pushl %ecx
	pushl %eax
	call ret_from_fork
	addl $16, %esp
	ret

	.section .note.GNU-stack, "", @progbits
