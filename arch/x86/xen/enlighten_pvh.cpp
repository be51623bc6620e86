// PVH boot: turns the hypervisor's start information into the kernel's
// boot-parameter block. Runs from the PVH entry with the early mapping on,
// before the BSS is cleared: everything it writes lives in initialised data.
#include <kavro/console.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <x86/early_printk.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/hypervisor.h>
#include <x86/xen/pvh.h>

#define __pvhdata __section(".data")

__pvhdata struct hvm_start_info pvh_boot_info;
__pvhdata struct boot_params pvh_bootparams;
__pvhdata enum xen_domain_type xen_domain_type = XEN_NATIVE;
__pvhdata bool xen_pvh;
__pvhdata u32 xen_start_flags;
__pvhdata static u64 pvh_rsdp_paddr;

namespace {
constexpr u32 XEN_CPUID_FIRST_LEAF = 0x40000000;
constexpr u32 XEN_CPUID_LAST_LEAF = 0x4000ff00;
constexpr u16 XEN_HVM_DEBUG_PORT = 0xe9;

// The hypervisor's console port: the only output there is this early.
void xen_raw_console_write(const char *s)
{
	while (*s)
		outb(*s++, XEN_HVM_DEBUG_PORT);
}

[[noreturn]] void pvh_stop(const char *msg)
{
	xen_raw_console_write(msg);
	// The start information that names the early console cannot be
	// trusted here: say it on the first serial port as well.
	early_serial_init("0x3f8,115200");
	early_serial_console.write(&early_serial_console, msg, strlen(msg));
	halt_forever();
}

// Stand-in until the Xen guest code lands: marks the guest as PVH; the
// platform hooks (extra memory, banner) are installed by that code.
void xen_pvh_init(struct boot_params *bp)
{
	xen_pvh = true;
	xen_domain_type = XEN_HVM_DOMAIN;
	xen_start_flags = pvh_boot_info.flags;
}

// Stand-in until the Xen guest code lands: asking the hypervisor for the
// memory map needs hypercalls, which come with it.
int xen_memory_map(struct boot_params *bp) { return -38; }
} // namespace

// The base of the hypervisor's CPUID leaves when running on Xen, else 0.
u32 xen_cpuid_base() { return hypervisor_cpuid_base("XenVMMXenVMM", 2); }

u64 pvh_get_root_pointer() { return pvh_rsdp_paddr; }

extern "C" void xen_prepare_pvh()
{
	const bool on_xen = xen_cpuid_base() != 0;
	const struct hvm_start_info *si = &pvh_boot_info;
	struct boot_params *bp = &pvh_bootparams;

	if (si->magic != XEN_HVM_START_MAGIC_VALUE) {
		char msg[64];
		snprintf(msg, sizeof(msg), "Error: Unexpected magic value (0x%08x)\n", si->magic);
		pvh_stop(msg);
	}

	memset(bp, 0, sizeof(*bp));
	if (on_xen)
		xen_pvh_init(bp);

	if (si->version > 0 && si->memmap_entries) {
		const auto *ent = __va<const hvm_memmap_table_entry>(static_cast<unsigned long>(si->memmap_paddr));
		unsigned n = si->memmap_entries;
		if (n > E820_MAX_ENTRIES_ZEROPAGE)
			n = E820_MAX_ENTRIES_ZEROPAGE;
		for (unsigned i = 0; i < n; i++) {
			bp->e820_table[i].addr = ent[i].addr;
			bp->e820_table[i].size = ent[i].size;
			bp->e820_table[i].type = ent[i].type;
		}
		bp->e820_entries = n;
	} else if (on_xen) {
		int rc = xen_memory_map(bp);
		if (rc) {
			char msg[64];
			snprintf(msg, sizeof(msg), "XENMEM_memory_map failed (%d)\n", rc);
			pvh_stop(msg);
		}
	} else {
		pvh_stop("Error: no memory map in the PVH start information\n");
	}

	if (bp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE - 1) {
		struct boot_e820_entry &isa = bp->e820_table[bp->e820_entries++];
		isa.addr = 0xa0000;
		isa.size = 0x60000;
		isa.type = E820_TYPE_RESERVED;
	} else {
		xen_raw_console_write("Warning: Can fit ISA range into e820\n");
	}

	bp->hdr.cmd_line_ptr = static_cast<u32>(si->cmdline_paddr);
	if (si->nr_modules) {
		const auto *mod = __va<const hvm_modlist_entry>(static_cast<unsigned long>(si->modlist_paddr));
		bp->hdr.ramdisk_image = static_cast<u32>(mod[0].paddr);
		bp->hdr.ramdisk_size = static_cast<u32>(mod[0].size);
	}
	bp->hdr.version = 0x020c;
	bp->hdr.type_of_loader = on_xen ? LOADER_TYPE_XEN_PVH : LOADER_TYPE_DIRECT_PVH;
	pvh_rsdp_paddr = si->rsdp_paddr;
}
