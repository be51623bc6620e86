/*
 * 32-bit entry of the kernel image.
 *
 * startup_32 is entered in 32-bit protected mode with flat segments, paging
 * and interrupts off, the image at physical 0x01000000 and esi pointing at
 * the boot-parameter block. Until paging is on, every global is reached at
 * its link address minus __PAGE_OFFSET.
 */
#include <x86/page.h>
#include <x86/segment.h>

#define pa(x) ((x) - __PAGE_OFFSET)

#define X86_CR0_PE 0x00000001
#define X86_CR0_PG 0x80000000
#define CR0_STATE_NOPAGE 0x00050033
#define CR0_STATE 0x80050033
#define X86_CR4_PAE 0x00000020
#define X86_EFLAGS_ID 0x00200000
#define MSR_EFER 0xc0000080
#define EFER_NX_BIT 11

	.section .head.text, "ax"
	.code32
	.globl startup_32
startup_32:
	cld
	lgdt pa(boot_gdt_descr)
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	movl pa(boot_stack_pointer), %esp
	subl $__PAGE_OFFSET, %esp

	/* Clear the BSS. */
	xorl %eax, %eax
	movl $pa(__bss_start), %edi
	movl $pa(__bss_stop), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	rep stosl

	/* Keep our own copy of the boot parameters and the command line. */
	movl $pa(boot_params), %edi
	movl $(4096 / 4), %ecx
	rep movsl
	movl pa(boot_params) + 0x228, %esi
	andl %esi, %esi
	jz 1f
	movl $pa(boot_command_line), %edi
	movl $(2048 / 4), %ecx
	rep movsl
1:
	/* A processor below this kernel's floor stops here, before PAE paging. */
	pushl $pa(boot_command_line)
	call verify_cpu_floor
	addl $4, %esp

	call mk_early_pgtbl_32

	/* The last directory entry points at the fix-map page table. */
	movl $pa(fixmap_pg_table) + PDE_IDENT_ATTR, %eax
	movl %eax, pa(initial_pg_pmd) + 511 * 8
	movl $0, pa(initial_pg_pmd) + 511 * 8 + 4
	jmp .Lcommon

/*
 * Entry of the other processors; the bring-up code has set
 * boot_stack_pointer and boot_entry_routine for them.
 */
	.globl startup_32_smp
startup_32_smp:
	cld
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl pa(boot_stack_pointer), %esp
	subl $__PAGE_OFFSET, %esp
	movl %eax, %ss

.Lcommon:
	movl $CR0_STATE_NOPAGE, %eax
	movl %eax, %cr0
	pushl $0
	popfl

	/* Without CPUID the processor counts as family 4. */
	movl $-1, pa(early_cpuid_level)
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $X86_EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	testl $X86_EFLAGS_ID, %eax
	jz .Lenable_paging

	xorl %eax, %eax
	cpuid
	movl %eax, pa(early_cpuid_level)
	movl $1, %eax
	cpuid
	andl $~1, %edx		/* anything besides the FPU? */
	jz .Lenable_paging

	movl pa(saved_cr4_features), %eax
	movl %eax, %cr4
	testb $X86_CR4_PAE, %al
	jz .Lenable_paging

	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000000, %eax
	jbe .Lenable_paging
	cmpl $0x8000ffff, %eax
	ja .Lenable_paging
	call verify_cpu
	movl $0x80000001, %eax
	cpuid
	btl $20, %edx
	jnc .Lenable_paging
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_NX_BIT, %eax
	wrmsr

.Lenable_paging:
	movl $pa(initial_page_table), %eax
	movl %eax, %cr3
	movl $CR0_STATE, %eax
	movl %eax, %cr0
	ljmp $(__BOOT_CS), $1f
1:
	addl $__PAGE_OFFSET, %esp

	call early_record_boot_cpu

	movl %cr0, %eax
	andl $0x80000011, %eax
	orl $0x00050022, %eax
	movl %eax, %cr0

	lgdt early_gdt_descr
	ljmp $(__KERNEL_CS), $1f
1:
	movl $(__KERNEL_DS), %eax
	movl %eax, %ss
	movl $(__USER_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl $(__KERNEL_PERCPU), %eax
	movl %eax, %fs
	xorl %eax, %eax
	movl %eax, %gs
	lldt %ax

	call *boot_entry_routine
1:	hlt
	jmp 1b

/*
 * verify_cpu: 0 in eax when the processor is usable, 1 otherwise. Also
 * switches off a stray execute-disable lock on Intel processors.
 */
	.globl verify_cpu
verify_cpu:
	pushfl
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl %esi
	pushl $0
	popfl

	pushfl
	popl %eax
	movl %eax, %ebx
	xorl $X86_EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	cmpl %eax, %ebx
	jz .Lverify_fail

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lverify_fail
	/* "GenuineIntel" */
	cmpl $0x756e6547, %ebx
	jnz .Lverify_features
	cmpl $0x49656e69, %edx
	jnz .Lverify_features
	cmpl $0x6c65746e, %ecx
	jnz .Lverify_features

	movl $1, %eax
	cpuid
	movl %eax, %esi
	movl %eax, %ebx
	shrl $8, %ebx
	andl $0xf, %ebx			/* family */
	cmpl $6, %ebx
	ja .Lverify_clear_xd
	jb .Lverify_features
	movl %esi, %ebx
	shrl $4, %ebx
	andl $0xf, %ebx			/* model */
	movl %esi, %ecx
	shrl $12, %ecx
	andl $0xf0, %ecx		/* extended model */
	orl %ecx, %ebx
	cmpl $0xd, %ebx
	jb .Lverify_features
.Lverify_clear_xd:
	movl $0x1a0, %ecx
	rdmsr
	btrl $2, %edx			/* bit 34: execute-disable off */
	jnc .Lverify_features
	wrmsr

.Lverify_features:
	movl $1, %eax
	cpuid
	andl $0x8141, %edx		/* FPU, PAE, CX8, CMOV */
	cmpl $0x8141, %edx
	jnz .Lverify_fail
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lverify_fail
	xorl %eax, %eax
	jmp .Lverify_out
.Lverify_fail:
	movl $1, %eax
.Lverify_out:
	popl %esi
	popl %edx
	popl %ecx
	popl %ebx
	popfl
	ret

	.section .data, "aw"
	.align 4
	.globl boot_stack_pointer
boot_stack_pointer:
	.long init_stack + 8192 - 76
	.globl boot_entry_routine
boot_entry_routine:
	.long i386_start_kernel
	.globl saved_cr4_features
saved_cr4_features:
	.long X86_CR4_PAE
	.globl early_cpuid_level
early_cpuid_level:
	.long -1

	/* Initial page table: entries 0 and 3 share the one middle directory. */
	.align 32
	.globl initial_page_table
initial_page_table:
	.long pa(initial_pg_pmd) + 0x001, 0
	.long 0, 0
	.long 0, 0
	.long pa(initial_pg_pmd) + 0x001, 0

	.align 8
boot_gdt:
	.quad 0
	.quad 0
	.quad 0x00cf9a000000ffff	/* 0x10: code, base 0, 4 GiB */
	.quad 0x00cf92000000ffff	/* 0x18: data, base 0, 4 GiB */
	.word 0
boot_gdt_descr:
	.word 4 * 8 - 1
	.long pa(boot_gdt)

	.word 0
	.globl early_gdt_descr
early_gdt_descr:
	.word GDT_ENTRIES * 8 - 1
	.long gdt_page

	/* The first task's stack. */
	.section .data..init_task, "aw"
	.align 8192
	.globl init_stack
init_stack:
	.fill 8192, 1, 0

	.section .bss..pmd, "aw", @nobits
	.align 4096
	.globl initial_pg_pmd
initial_pg_pmd:
	.fill 4096, 1, 0

	.section .bss..page_aligned, "aw", @nobits
	.align 4096
	.globl fixmap_pg_table
fixmap_pg_table:
	.fill 4096, 1, 0

	.section .note.GNU-stack, "", @progbits
