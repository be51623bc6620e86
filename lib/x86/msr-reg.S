/*
 * Model-specific register accesses with the whole register block:
 * int rdmsr_safe_regs(u32 regs[8]) and int wrmsr_safe_regs(u32 regs[8]).
 * EAX, ECX, EDX, EBX, EBP, ESI and EDI are loaded from the block (slot 4,
 * ESP, is not used), the instruction runs and all seven are stored back.
 * The result is 0, or -EIO (-5) when the instruction faulted: the
 * exception-table fix-up resumes after it with the registers unchanged.
 */
	.text

.macro msr_safe_regs name, insn
	.globl \name
	.type \name, @function
	.balign 16
\name:
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	pushl $-5			/* the result until the access succeeds */
	movl 24(%esp), %eax		/* the block */
	pushl %eax
	movl 4(%eax), %ecx
	movl 8(%eax), %edx
	movl 12(%eax), %ebx
	movl 20(%eax), %ebp
	movl 24(%eax), %esi
	movl 28(%eax), %edi
	movl (%eax), %eax
1:	\insn
	movl $0, 4(%esp)
2:	xchgl %eax, (%esp)		/* the block back, the new EAX kept */
	movl %ecx, 4(%eax)
	movl %edx, 8(%eax)
	movl %ebx, 12(%eax)
	movl %ebp, 20(%eax)
	movl %esi, 24(%eax)
	movl %edi, 28(%eax)
	popl (%eax)
	popl %eax
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
	.size \name, . - \name

	.pushsection __ex_table, "aw"
	.balign 4
	.long 1b - .
	.long 2b - .
	.long 1				/* resume after the instruction */
	.popsection
.endm

msr_safe_regs rdmsr_safe_regs, rdmsr
msr_safe_regs wrmsr_safe_regs, wrmsr

	.section .note.GNU-stack, "", @progbits
