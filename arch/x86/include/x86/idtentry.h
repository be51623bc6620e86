// The entry stubs of the interrupt descriptor table (entry_32.S): one per
// exception and system vector, the int 0x80 entry, and the tables of
// external-interrupt and spurious stubs.
#pragma once

extern "C" {
void asm_exc_divide_error();
void asm_exc_debug();
void asm_exc_nmi();
void asm_exc_int3();
void asm_exc_overflow();
void asm_exc_bounds();
void asm_exc_invalid_op();
void asm_exc_device_not_available();
void asm_exc_coproc_segment_overrun();
void asm_exc_invalid_tss();
void asm_exc_segment_not_present();
void asm_exc_stack_segment();
void asm_exc_general_protection();
void asm_exc_page_fault();
void asm_exc_spurious_interrupt_bug();
void asm_exc_coprocessor_error();
void asm_exc_alignment_check();
void asm_exc_machine_check();
void asm_exc_simd_coprocessor_error();
void entry_INT80_32();
void asm_exc_double_fault();
void asm_exc_double_fault_intr();
void asm_sysvec_apic_timer_interrupt();
void asm_sysvec_kvm_posted_intr_nested_ipi();
void asm_sysvec_kvm_posted_intr_wakeup_ipi();
void asm_sysvec_kvm_posted_intr_ipi();
void asm_sysvec_deferred_error();
void asm_sysvec_irq_work();
void asm_sysvec_x86_platform_ipi();
void asm_sysvec_reboot();
void asm_sysvec_threshold();
void asm_sysvec_thermal();
void asm_sysvec_call_function_single();
void asm_sysvec_call_function();
void asm_sysvec_reschedule_ipi();
void asm_sysvec_error_interrupt();
void asm_sysvec_spurious_apic_interrupt();
extern const char irq_entries_start[];
extern const char spurious_entries_start[];
}
