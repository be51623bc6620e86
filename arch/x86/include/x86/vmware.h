// The VMware guest interface: the hypercall and its commands.
#pragma once

#include <kavro/types.h>

constexpr u32 VMWARE_HYPERVISOR_MAGIC = 0x564d5868;
constexpr u16 VMWARE_HYPERVISOR_PORT = 0x5658;
constexpr u32 VMWARE_CMD_GETVERSION = 0x0a, VMWARE_CMD_GETHZ = 0x2d, VMWARE_CMD_GETVCPU_INFO = 0x44,
	      VMWARE_CMD_STEALCLOCK = 0x5b;
constexpr u32 VMWARE_VCPU_INFO_RESERVED = 1u << 31, VMWARE_VCPU_LEGACY_X2APIC = 1u << 3;
// How a call reaches the hypervisor: 1 VMMCALL, 2 VMCALL, anything else the I/O port.
constexpr u8 VMWARE_CALL_VMMCALL = 1, VMWARE_CALL_VMCALL = 2;
extern u8 vmware_call_mode;

// The call mode from the maximum hypervisor leaf and ECX of leaf 0x40000010.
u8 vmware_mode_from_cpuid(u32 max_leaf, u32 ecx_40000010);
// The hypercall in its unpatched form: in1 to EBX, in3 to EDX, in4 to ESI,
// in5 to EDI; the outputs receive EBX, ECX, EDX, ESI, EDI; the result is EAX.
u32 vmware_hypercall_slow(u32 cmd, u32 in1, u32 in3, u32 in4, u32 in5, u32 *out1, u32 *out2, u32 *out3, u32 *out4,
			  u32 *out5);
// A 64-bit clock the hypervisor updates while the guest reads it: high,
// low, high again until both high reads agree.
u64 vmware_read_clock(const volatile u32 *low, const volatile u32 *high);
