/*
 * The boundary between interrupted code and the kernel's handlers: the
 * exception, interrupt, system-call and NMI stubs.
 *
 * Every stub builds the 17-word register frame (bx cx dx si di bp ax ds es
 * fs gs orig_ax ip cs flags sp ss). From kernel mode the processor pushes
 * no ss/sp, so the stub builds them itself below a copy of the hardware
 * words and marks the frame with bit 29 of the cs word; the return path
 * then rebuilds the iret frame at the (possibly changed) saved sp.
 */
#include <x86/segment.h>

#define PT_BX		0
#define PT_CX		4
#define PT_DX		8
#define PT_SI		12
#define PT_DI		16
#define PT_BP		20
#define PT_AX		24
#define PT_DS		28
#define PT_ES		32
#define PT_FS		36
#define PT_GS		40
#define PT_ORIG_AX	44
#define PT_IP		48
#define PT_CS		52
#define PT_FLAGS	56
#define PT_SP		60
#define PT_SS		64
#define PT_SIZE		68

#define CS_FROM_KERNEL		(1 << 29)
#define CS_FROM_USER_CR3	(1 << 30)
#define CS_FROM_ENTRY_STACK	(1 << 31)

/* Task-state segment words: ring-0 stack (the entry stack top) and ring-1
 * stack (the running task's stack top). */
#define TSS_SP0		4
#define TSS_SP1		12
#define ENTRY_STACK_SIZE 4096

#define ENOSYS 38
#define EFLAGS_IF	0x200
#define EFLAGS_TF	0x100
#define EFLAGS_AC	0x40000
#define EFLAGS_NT	0x4000

/* The capability bit of SMAP: word 9, bit 20. */
#define X86_FEATURE_SMAP_BIT	(9 * 32 + 20)

/*
 * CLAC where the processor has SMAP, patched in at start-up over three
 * one-byte NOPs: an entry never runs with an interrupted user-access
 * window still open (iret restores the interrupted AC flag).
 */
.macro ASM_CLAC
661:	.skip 3, 0x90
662:
	.pushsection .altinstructions, "a"
	.long 661b - .
	.long 6641f - .
	.word X86_FEATURE_SMAP_BIT
	.word 0
	.byte 662b - 661b
	.byte 6651f - 6641f
	.popsection
	.pushsection .altinstr_replacement, "ax"
6641:	clac
6651:
	.popsection
.endm

/*
 * Common prologue. On entry the stack holds (from low to high) the GS slot,
 * orig_ax and the hardware words ip, cs, flags [, sp, ss from user mode].
 */
.macro SAVE_ALL_FROM_GS_SLOT pt_ax=%eax clac=1
	.if \clac
	ASM_CLAC
	.endif
	cld
	pushl %fs
	pushl $(__KERNEL_PERCPU)
	popl %fs
	andl $0x0000ffff, 16(%esp)		/* the cs word: clear bits 16-31 */
	testl $3, 16(%esp)
	jnz .Lsave_user_\@
	/* Kernel mode: build ss and sp, then copy fs, gs, orig_ax, ip, cs,
	 * flags below them. */
	orl $(CS_FROM_KERNEL), 16(%esp)
	pushl %ss
	pushl %esp
	addl $28, (%esp)			/* the interrupted stack pointer */
	.rept 6
	pushl 28(%esp)
	.endr
.Lsave_user_\@:
	pushl %es
	pushl %ds
	pushl \pt_ax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movl $(__USER_DS), %edx
	movl %edx, %ds
	movl %edx, %es
.endm

/*
 * Move a frame built on the entry stack over to the task's stack. Does
 * nothing when the stack pointer is not on this processor's entry stack.
 */
.macro SWITCH_TO_KERNEL_STACK
	movl %fs:cpu_tss_rw + TSS_SP0, %edi	/* entry-stack top */
	cmpl %edi, %esp
	jae .Lswitch_end_\@
	leal -ENTRY_STACK_SIZE(%edi), %ecx
	cmpl %ecx, %esp
	jb .Lswitch_end_\@
	movl %fs:cpu_tss_rw + TSS_SP1, %ebx	/* task-stack top */
	testl $3, PT_CS(%esp)
	jz .Lswitch_kernel_\@
	movl $PT_SIZE, %ecx
	jmp .Lswitch_copy_\@
.Lswitch_kernel_\@:
	/* A fault while leaving through the entry stack: move everything. */
	movl %edi, %ecx
	subl %esp, %ecx
	orl $(CS_FROM_ENTRY_STACK), PT_CS(%esp)
.Lswitch_copy_\@:
	subl %ecx, %ebx
	movl %esp, %esi
	movl %ebx, %edi
	shrl $2, %ecx
	cld
	rep movsl
	movl %ebx, %esp
.Lswitch_end_\@:
.endm

/* Restores the registers and returns through iret; the frame is at esp. */
.macro RESTORE_REGS_AND_IRET
	testl $(CS_FROM_KERNEL), PT_CS(%esp)
	jz .Lplain_\@
	/* Rebuild ax, ip, cs, flags below the saved sp before moving there. */
	movl PT_SP(%esp), %eax
	subl $16, %eax
	movl PT_AX(%esp), %ecx
	movl %ecx, (%eax)
	movl PT_IP(%esp), %ecx
	movl %ecx, 4(%eax)
	movzwl PT_CS(%esp), %ecx
	movl %ecx, 8(%eax)
	movl PT_FLAGS(%esp), %ecx
	movl %ecx, 12(%eax)
	movl %eax, PT_ORIG_AX(%esp)
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	addl $4, %esp
	popl %ds
	popl %es
	popl %fs
	addl $4, %esp
	popl %esp
	popl %eax
	iret
.Lplain_\@:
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
	addl $8, %esp
.Lirq_return_\@:
	iret
	.pushsection __ex_table, "aw"
	.balign 4
	.long .Lirq_return_\@ - .
	.long asm_iret_error - .
	.long 1
	.popsection
.endm

	.text

/*
 * Exceptions: each stub pushes an error code where the processor pushes
 * none, then the handler's address into the GS slot.
 */
.macro EXC_NOCODE name, handler
	.globl \name
	.align 16
\name:
	pushl $0
	pushl $\handler
	jmp handle_exception
.endm
.macro EXC_CODE name, handler
	.globl \name
	.align 16
\name:
	pushl $\handler
	jmp handle_exception
.endm

EXC_NOCODE asm_exc_divide_error, exc_divide_error
EXC_NOCODE asm_exc_debug, exc_debug
EXC_NOCODE asm_exc_int3, exc_int3
EXC_NOCODE asm_exc_overflow, exc_overflow
EXC_NOCODE asm_exc_bounds, exc_bounds
EXC_NOCODE asm_exc_invalid_op, exc_invalid_op
EXC_NOCODE asm_exc_device_not_available, exc_device_not_available
EXC_NOCODE asm_exc_coproc_segment_overrun, exc_coproc_segment_overrun
EXC_CODE asm_exc_invalid_tss, exc_invalid_tss
EXC_CODE asm_exc_segment_not_present, exc_segment_not_present
EXC_CODE asm_exc_stack_segment, exc_stack_segment
EXC_CODE asm_exc_general_protection, exc_general_protection
EXC_CODE asm_exc_page_fault, exc_page_fault
EXC_NOCODE asm_exc_spurious_interrupt_bug, exc_spurious_interrupt_bug
EXC_NOCODE asm_exc_coprocessor_error, exc_coprocessor_error
EXC_CODE asm_exc_alignment_check, exc_alignment_check
EXC_NOCODE asm_exc_machine_check, exc_machine_check
EXC_NOCODE asm_exc_simd_coprocessor_error, exc_simd_coprocessor_error
EXC_NOCODE asm_iret_error, iret_error
EXC_NOCODE asm_exc_nmi_kvm_vmx, exc_nmi_kvm_vmx

/* System vectors: error code 0 and the handler's address. */
.macro SYSVEC name, handler
	EXC_NOCODE \name, \handler
.endm
SYSVEC asm_sysvec_apic_timer_interrupt, sysvec_apic_timer_interrupt
SYSVEC asm_sysvec_kvm_posted_intr_nested_ipi, sysvec_kvm_posted_intr_nested_ipi
SYSVEC asm_sysvec_kvm_posted_intr_wakeup_ipi, sysvec_kvm_posted_intr_wakeup_ipi
SYSVEC asm_sysvec_kvm_posted_intr_ipi, sysvec_kvm_posted_intr_ipi
SYSVEC asm_sysvec_deferred_error, sysvec_deferred_error
SYSVEC asm_sysvec_irq_work, sysvec_irq_work
SYSVEC asm_sysvec_x86_platform_ipi, sysvec_x86_platform_ipi
SYSVEC asm_sysvec_reboot, sysvec_reboot
SYSVEC asm_sysvec_threshold, sysvec_threshold
SYSVEC asm_sysvec_thermal, sysvec_thermal
SYSVEC asm_sysvec_call_function_single, sysvec_call_function_single
SYSVEC asm_sysvec_call_function, sysvec_call_function
SYSVEC asm_sysvec_reschedule_ipi, sysvec_reschedule_ipi
SYSVEC asm_sysvec_error_interrupt, sysvec_error_interrupt
SYSVEC asm_sysvec_spurious_apic_interrupt, sysvec_spurious_apic_interrupt

/*
 * Device and spurious vectors: one 8-byte stub per vector pushing the
 * vector as a sign-extended byte.
 */
	.align 8
	.globl irq_entries_start
irq_entries_start:
	vector = 0x20
	.rept 0xeb - 0x20
	.if vector < 0x80
	.byte 0x6a, vector
	.else
	.byte 0x6a, vector - 0x100
	.endif
	jmp asm_common_interrupt
	.align 8
	vector = vector + 1
	.endr

	.align 8
	.globl spurious_entries_start
spurious_entries_start:
	vector = 0xeb
	.rept 0x100 - 0xeb
	.byte 0x6a, vector - 0x100
	jmp asm_spurious_interrupt
	.align 8
	vector = vector + 1
	.endr

asm_common_interrupt:
	pushl $common_interrupt
	jmp handle_exception
asm_spurious_interrupt:
	pushl $spurious_interrupt
	jmp handle_exception

/*
 * The common exception path: handler in the GS slot, error code in
 * orig_ax. The frame-pointer register marks the register frame (its
 * address with bit 31 cleared) for the unwinder.
 */
	.globl handle_exception
handle_exception:
	SAVE_ALL_FROM_GS_SLOT
	SWITCH_TO_KERNEL_STACK
	movl %esp, %ebp
	andl $0x7fffffff, %ebp
	movl PT_GS(%esp), %edi			/* the handler */
	movl PT_ORIG_AX(%esp), %edx		/* the error code */
	movl $-1, PT_ORIG_AX(%esp)
	movl %esp, %eax
	pushl %edx
	pushl %eax
	call *%edi
	addl $8, %esp
	.globl handle_exception_return
handle_exception_return:
	testl $3, PT_CS(%esp)
	jnz restore_all_switch_stack
	testl $(CS_FROM_ENTRY_STACK), PT_CS(%esp)
	jz .Lkernel_return
	/* Back to the entry stack the fault came from: copy, then switch. */
	andl $~(CS_FROM_ENTRY_STACK | CS_FROM_USER_CR3), PT_CS(%esp)
	movl %fs:cpu_tss_rw + TSS_SP1, %ecx
	subl %esp, %ecx
	movl %fs:cpu_tss_rw + TSS_SP0, %edi
	subl %ecx, %edi
	movl %esp, %esi
	movl %edi, %ebx
	shrl $2, %ecx
	cld
	rep movsl
	movl %ebx, %esp
.Lkernel_return:
	RESTORE_REGS_AND_IRET

/*
 * Every return to user mode through iret: the frame moves to the top of
 * the entry stack first when there is one.
 */
	.globl restore_all_switch_stack
restore_all_switch_stack:
	movl %fs:cpu_tss_rw + TSS_SP0, %edi
	testl %edi, %edi
	jz 1f
	subl $PT_SIZE, %edi
	movl %esp, %esi
	movl $(PT_SIZE / 4), %ecx
	cld
	rep movsl
	leal -PT_SIZE(%edi), %esp
1:
	RESTORE_REGS_AND_IRET

/*
 * int 0x80: the system-call gate.
 */
	.globl entry_INT80_32
	.align 16
entry_INT80_32:
	pushl %eax				/* orig_ax: the system-call number */
	pushl $0				/* GS slot */
	SAVE_ALL_FROM_GS_SLOT pt_ax=$-ENOSYS
	SWITCH_TO_KERNEL_STACK
	movl %esp, %eax
	pushl %eax
	call do_int80_syscall_32
	addl $4, %esp
	jmp restore_all_switch_stack

/*
 * SYSENTER: the processor enters with interrupts off, on the entry stack,
 * and saves nothing. The vDSO put the user stack pointer in ebp.
 */
	.globl entry_SYSENTER_32
	.globl __begin_SYSENTER_singlestep_region
	.globl __end_SYSENTER_singlestep_region
	.align 16
entry_SYSENTER_32:
__begin_SYSENTER_singlestep_region:
	/* The task-stack top lies 0x200c bytes above the entry-stack top. */
	movl 0x200c(%esp), %esp
	pushl $(__USER_DS)			/* ss */
	pushl $0				/* sp, filled in from bp */
	pushfl					/* flags */
	pushl $(__USER_CS)			/* cs */
	pushl $0				/* ip, set to the landing pad */
	pushl %eax				/* orig_ax */
	pushl $0				/* GS slot */
	/* No CLAC here: the flags test below clears AC with the others. */
	SAVE_ALL_FROM_GS_SLOT pt_ax=$-ENOSYS clac=0
	/* A user that set NT, AC or TF enters with them: clear them. Until
	 * then a single-stepping user's trap flag traps every instruction
	 * here; the debug handler ignores those steps (the single-step
	 * region ends after the instruction that follows the fix). */
	testl $(EFLAGS_NT | EFLAGS_AC | EFLAGS_TF), PT_FLAGS(%esp)
	jz 1f
	pushl $0x2
	popfl
1:
	movl %esp, %eax
__end_SYSENTER_singlestep_region:
	pushl %eax
	call do_SYSENTER_32
	addl $4, %esp
	testb %al, %al
	jz restore_all_switch_stack

	/* Fast exit: flags and ax go to the top of the entry stack. */
	movl %fs:cpu_tss_rw + TSS_SP0, %edi
	subl $8, %edi
	movl PT_FLAGS(%esp), %eax
	andl $~EFLAGS_IF, %eax
	movl %eax, (%edi)
	movl PT_AX(%esp), %eax
	movl %eax, 4(%edi)
	movl PT_IP(%esp), %edx
	movl PT_SP(%esp), %ecx
	/* The user's FS comes back next: keep the entry-stack slot in ax. */
	movl %edi, %eax
1:	mov PT_FS(%esp), %fs
	.pushsection __ex_table, "aw"
	.balign 4
	.long 1b - .
	.long .Lsysenter_fix_fs - .
	.long 1
	.popsection
	popl %ebx
	addl $8, %esp				/* cx and dx are the exit registers */
	popl %esi
	popl %edi
	popl %ebp
	movl %eax, %esp
	popfl
	popl %eax
	sti
	sysexit
.Lsysenter_fix_fs:
	movl $0, PT_FS(%esp)
	jmp 1b

/*
 * NMI: no stack switch except away from the entry stack.
 */
	.globl asm_exc_nmi
	.align 16
asm_exc_nmi:
	pushl %eax
	pushl $0
	SAVE_ALL_FROM_GS_SLOT
	movl %esp, %ebp
	andl $0x7fffffff, %ebp
	movl %esp, %eax
	movl %fs:cpu_tss_rw + TSS_SP0, %edi
	cmpl %edi, %esp
	jae .Lnmi_same_stack
	leal -ENTRY_STACK_SIZE(%edi), %ecx
	cmpl %ecx, %esp
	jb .Lnmi_same_stack
	movl %esp, %ebx
	movl %fs:cpu_tss_rw + TSS_SP1, %esp
	pushl %eax
	call exc_nmi
	movl %ebx, %esp
	jmp .Lnmi_return
.Lnmi_same_stack:
	pushl %eax
	call exc_nmi
	addl $4, %esp
.Lnmi_return:
	RESTORE_REGS_AND_IRET

/*
 * Double fault: a task gate switched to the double-fault task-state
 * segment, with its own stack. Never returns.
 */
	.globl asm_exc_double_fault
asm_exc_double_fault:
	clts
	pushl $0x2
	popfl
	call doublefault_shim
1:	hlt
	jmp 1b

/*
 * Double fault through an interrupt gate, while no double-fault task-state
 * segment exists: an ordinary exception frame (the error code is 0).
 */
EXC_CODE asm_exc_double_fault_intr, exc_double_fault_intr

	.section .note.GNU-stack, "", @progbits
