// The layout of the 256 interrupt vectors.
#pragma once

constexpr unsigned NR_VECTORS = 256;
constexpr unsigned FIRST_EXTERNAL_VECTOR = 0x20;
constexpr unsigned ISA_IRQ_VECTOR_BASE = 0x30;
constexpr unsigned ISA_IRQ_VECTOR(unsigned irq) { return ISA_IRQ_VECTOR_BASE + irq; }
constexpr unsigned IA32_SYSCALL_VECTOR = 0x80;
constexpr unsigned FIRST_SYSTEM_VECTOR = 0xeb;
constexpr unsigned LOCAL_TIMER_VECTOR = 0xec;
constexpr unsigned HYPERV_STIMER0_VECTOR = 0xed;
constexpr unsigned HYPERV_REENLIGHTENMENT_VECTOR = 0xee;
constexpr unsigned MANAGED_IRQ_SHUTDOWN_VECTOR = 0xef;
constexpr unsigned POSTED_INTR_NESTED_VECTOR = 0xf0;
constexpr unsigned POSTED_INTR_WAKEUP_VECTOR = 0xf1;
constexpr unsigned POSTED_INTR_VECTOR = 0xf2;
constexpr unsigned HYPERVISOR_CALLBACK_VECTOR = 0xf3;
constexpr unsigned DEFERRED_ERROR_VECTOR = 0xf4;
constexpr unsigned IRQ_WORK_VECTOR = 0xf6;
constexpr unsigned X86_PLATFORM_IPI_VECTOR = 0xf7;
constexpr unsigned REBOOT_VECTOR = 0xf8;
constexpr unsigned THRESHOLD_APIC_VECTOR = 0xf9;
constexpr unsigned THERMAL_APIC_VECTOR = 0xfa;
constexpr unsigned CALL_FUNCTION_SINGLE_VECTOR = 0xfb;
constexpr unsigned CALL_FUNCTION_VECTOR = 0xfc;
constexpr unsigned RESCHEDULE_VECTOR = 0xfd;
constexpr unsigned ERROR_APIC_VECTOR = 0xfe;
constexpr unsigned SPURIOUS_APIC_VECTOR = 0xff;
