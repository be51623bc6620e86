/*
 * The BIOS restart: code that is copied to a fixed page of low memory and
 * entered there, at the same linear and physical address, with paging on,
 * interrupts off and the restart type in %eax (0 BIOS, 1 APM power-off).
 * It turns paging off, drops to 16-bit protected mode through its own
 * descriptor table, leaves protected mode, and jumps to the processor's
 * reset vector, where the firmware starts over as after a reset.
 *
 * The code runs only from its copy, so every address in it is the copy's:
 * REALMODE_RESTART_BASE plus the offset from the start of the code.
 */
#define REALMODE_RESTART_BASE	0x7000
#define RM(label)		(REALMODE_RESTART_BASE + (label) - realmode_restart_code)

	.section .rodata, "a"
	.globl realmode_restart_code
	.globl realmode_restart_code_end
	.align 16
	.code32
realmode_restart_code:
	movl %eax, %esi			/* the restart type */

	/* Paging off: this page is mapped at its own physical address. */
	movl %cr0, %eax
	andl $0x7fffffff, %eax
	movl %eax, %cr0
	jmp 1f
1:
	/* Large pages, address extensions and the rest off, TLB empty. */
	xorl %eax, %eax
	movl %eax, %cr4
	movl %eax, %cr3

	/* 16-bit segments, base 0, 64 KiB. */
	lgdtl RM(restart_gdt_desc)
	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	ljmpl $0x08, $RM(restart_pm16)

	.code16
restart_pm16:
	/* Leave protected mode; keep only the extension-type bit. */
	movl %cr0, %eax
	andl $0x00000010, %eax
	movl %eax, %cr0
	ljmpw $0, $RM(restart_rm)

restart_rm:
	xorw %ax, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movw $RM(restart_stack_top), %sp
	/* The firmware's interrupt vectors at address 0. */
	lidtl RM(restart_rm_idt)

	cmpl $1, %esi
	jne 2f
	/* APM: set the power state of all devices to off. */
	movw $0x5307, %ax
	movw $0x0001, %bx
	movw $0x0003, %cx
	int $0x15
	/* Power-off failed: restart instead. */
2:
	ljmpw $0xf000, $0xfff0

	.align 8
restart_gdt:
	.quad 0
	.quad 0x00009b000000ffff	/* 0x08: 16-bit code, base 0, 64 KiB */
	.quad 0x000093000000ffff	/* 0x10: 16-bit data, base 0, 64 KiB */
restart_gdt_desc:
	.word 3 * 8 - 1
	.long RM(restart_gdt)
	.align 4
restart_rm_idt:
	.word 0x3ff
	.long 0
	.align 16
	.fill 256, 1, 0
restart_stack_top:
realmode_restart_code_end:

	.section .note.GNU-stack, "", @progbits
