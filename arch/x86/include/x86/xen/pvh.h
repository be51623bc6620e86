// PVH direct boot: the start information a hypervisor passes at the PVH
// entry, as the Xen interface lays it out.
#pragma once

#include <kavro/bootparam.h>
#include <kavro/types.h>

constexpr u32 XEN_HVM_START_MAGIC_VALUE = 0x336ec578;

struct __packed hvm_start_info {
	u32 magic;
	u32 version;
	u32 flags;
	u32 nr_modules;
	u64 modlist_paddr;
	u64 cmdline_paddr;
	u64 rsdp_paddr;
	u64 memmap_paddr;
	u32 memmap_entries;
	u32 reserved;
};
static_assert(sizeof(hvm_start_info) == 56);

struct __packed hvm_modlist_entry {
	u64 paddr;
	u64 size;
	u64 cmdline_paddr;
	u64 reserved;
};

struct __packed hvm_memmap_table_entry {
	u64 addr;
	u64 size;
	u32 type;
	u32 reserved;
};

extern struct hvm_start_info pvh_boot_info;
extern struct boot_params pvh_bootparams;

enum xen_domain_type { XEN_NATIVE = 0, XEN_PV_DOMAIN = 1, XEN_HVM_DOMAIN = 2 };
extern enum xen_domain_type xen_domain_type;
extern bool xen_pvh;
extern u32 xen_start_flags;

extern "C" void pvh_start_xen();
extern "C" void xen_prepare_pvh();
u32 xen_cpuid_base();
u64 pvh_get_root_pointer();
