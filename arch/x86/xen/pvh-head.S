/*
 * PVH entry: a hypervisor (or QEMU's direct kernel boot) starts the image
 * here in 32-bit protected mode without paging, with ebx holding the
 * physical address of the hvm_start_info record. We build the early mapping,
 * let xen_prepare_pvh turn the start information into a boot-parameter block
 * at the kernel's virtual address, then leave paging again and enter the
 * ordinary 32-bit entry with that block.
 */
#include <x86/page.h>

#define pa(x) ((x) - __PAGE_OFFSET)
#define X86_CR0_PE 0x00000001
#define X86_CR0_PG 0x80000000
#define X86_CR4_PAE 0x00000020
#define PVH_CS_SEL 0x08
#define PVH_DS_SEL 0x10
#define START_INFO_SIZE 56

	.section .head.text, "ax"
	.code32
	.globl pvh_start_xen
pvh_start_xen:
	cld
	/*
	 * Find our load address with a call/pop pair; the first word of the
	 * start information serves as a temporary stack and is restored.
	 */
	movl (%ebx), %esi
	leal 4(%ebx), %esp
	call 1f
1:	popl %ebp
	movl %esi, (%ebx)
	subl $pa(1b), %ebp

	leal pa(pvh_gdt)(%ebp), %eax
	movl %eax, pa(pvh_gdt_descr) + 2(%ebp)
	lgdt pa(pvh_gdt_descr)(%ebp)
	movl $PVH_DS_SEL, %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %ecx, %ss
	ljmp $PVH_CS_SEL, $pa(2f)
2:
	/* The image is linked for one physical place; it can run nowhere else. */
	testl %ebp, %ebp
	jnz .Lpvh_stuck

	movl %ebx, %esi
	movl $pa(pvh_boot_info), %edi
	movl $(START_INFO_SIZE / 4), %ecx
	rep movsl

	movl pa(boot_stack_pointer), %esp
	subl $__PAGE_OFFSET, %esp

	/* A processor below the kernel's floor stops here: no CR4, no PAE. */
	pushl pa(pvh_boot_info) + 24	/* the command line's physical address */
	call verify_cpu_floor
	addl $4, %esp

	movl %cr4, %eax
	orl $X86_CR4_PAE, %eax
	movl %eax, %cr4

	call mk_early_pgtbl_32

	movl $pa(initial_page_table), %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $(X86_CR0_PG | X86_CR0_PE), %eax
	movl %eax, %cr0
	ljmp $PVH_CS_SEL, $3f
3:
	addl $__PAGE_OFFSET, %esp
	call xen_prepare_pvh

	/* Back to the identity mapping, then paging and PAE off. */
	ljmp $PVH_CS_SEL, $pa(4f)
4:
	subl $__PAGE_OFFSET, %esp
	movl %cr0, %eax
	andl $~X86_CR0_PG, %eax
	movl %eax, %cr0
	movl %cr4, %eax
	andl $~X86_CR4_PAE, %eax
	movl %eax, %cr4

	movl $pa(pvh_bootparams), %esi
	jmp startup_32

.Lpvh_stuck:
	hlt
	jmp .Lpvh_stuck

	.section .data, "aw"
	.balign 8
pvh_gdt:
	.quad 0
	.quad 0x00cf9a000000ffff	/* 0x08: code, base 0, 4 GiB */
	.quad 0x00cf92000000ffff	/* 0x10: data, base 0, 4 GiB */
	.word 0
pvh_gdt_descr:
	.word 3 * 8 - 1
	.long 0

/* Notes through which the hypervisor's loader finds the entry. */
#define XEN_ELFNOTE(type, desc_directive)	\
	.balign 4;				\
	.long 2f - 1f;				\
	.long 4f - 3f;				\
	.long type;				\
1:	.asciz "Xen";				\
2:	.balign 4;				\
3:	desc_directive;				\
4:	.balign 4

	.section .note.Xen, "a", @note
	XEN_ELFNOTE(18, .long pa(pvh_start_xen))	/* physical 32-bit entry */
	XEN_ELFNOTE(6, .asciz "kavro")			/* guest OS */
	XEN_ELFNOTE(7, .asciz "2.6")			/* guest version */
	XEN_ELFNOTE(5, .asciz "xen-3.0")		/* interface version */
	XEN_ELFNOTE(17, .long 0x00008000)		/* supported features */
	XEN_ELFNOTE(8, .asciz "generic")		/* loader */
	XEN_ELFNOTE(14, .long 1)			/* suspend cancel */

	.section .note.GNU-stack, "", @progbits
