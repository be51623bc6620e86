// The boot-parameter block (the "zero page") that the boot image, a boot
// loader or the PVH entry hands to the kernel, and the setup header inside it.
// All values are little-endian; offsets are fixed by the x86 boot protocol.
#pragma once

#include <kavro/types.h>

struct __packed screen_info {
	u8 orig_x;              // 0x00 cursor column
	u8 orig_y;              // 0x01 cursor row
	u16 ext_mem_k;          // 0x02
	u16 orig_video_page;    // 0x04
	u8 orig_video_mode;     // 0x06
	u8 orig_video_cols;     // 0x07
	u8 flags;               // 0x08
	u8 unused2;             // 0x09
	u16 orig_video_ega_bx;  // 0x0a
	u16 unused3;            // 0x0c
	u8 orig_video_lines;    // 0x0e
	u8 orig_video_isVGA;    // 0x0f
	u16 orig_video_points;  // 0x10
	u16 lfb_width;          // 0x12
	u16 lfb_height;         // 0x14
	u16 lfb_depth;          // 0x16
	u32 lfb_base;           // 0x18
	u32 lfb_size;           // 0x1c
	u16 cl_magic, cl_offset; // 0x20
	u16 lfb_linelength;     // 0x24
	u8 red_size, red_pos, green_size, green_pos; // 0x26
	u8 blue_size, blue_pos, rsvd_size, rsvd_pos; // 0x2a
	u16 vesapm_seg;         // 0x2e
	u16 vesapm_off;         // 0x30
	u16 pages;              // 0x32
	u16 vesa_attributes;    // 0x34
	u32 capabilities;       // 0x36
	u32 ext_lfb_base;       // 0x3a
	u8 _reserved[2];        // 0x3e
};
static_assert(sizeof(screen_info) == 0x40);

// Display kinds in orig_video_isVGA.
constexpr u8 VIDEO_TYPE_VGAC = 0x22;
constexpr u8 VIDEO_TYPE_VLFB = 0x23;
constexpr u8 VIDEO_TYPE_EFI = 0x70;

struct __packed setup_header {
	u8 setup_sects;          // 0x1f1
	u16 root_flags;          // 0x1f2
	u32 syssize;             // 0x1f4
	u16 ram_size;            // 0x1f8
	u16 vid_mode;            // 0x1fa
	u16 root_dev;            // 0x1fc
	u16 boot_flag;           // 0x1fe
	u16 jump;                // 0x200
	u32 header;              // 0x202
	u16 version;             // 0x206
	u32 realmode_swtch;      // 0x208
	u16 start_sys_seg;       // 0x20c
	u16 kernel_version;      // 0x20e
	u8 type_of_loader;       // 0x210
	u8 loadflags;            // 0x211
	u16 setup_move_size;     // 0x212
	u32 code32_start;        // 0x214
	u32 ramdisk_image;       // 0x218
	u32 ramdisk_size;        // 0x21c
	u32 bootsect_kludge;     // 0x220
	u16 heap_end_ptr;        // 0x224
	u8 ext_loader_ver;       // 0x226
	u8 ext_loader_type;      // 0x227
	u32 cmd_line_ptr;        // 0x228
	u32 initrd_addr_max;     // 0x22c
	u32 kernel_alignment;    // 0x230
	u8 relocatable_kernel;   // 0x234
	u8 min_alignment;        // 0x235
	u16 xloadflags;          // 0x236
	u32 cmdline_size;        // 0x238
	u32 hardware_subarch;    // 0x23c
	u64 hardware_subarch_data; // 0x240
	u32 payload_offset;      // 0x248
	u32 payload_length;      // 0x24c
	u64 setup_data;          // 0x250
	u64 pref_address;        // 0x258
	u32 init_size;           // 0x260
	u32 handover_offset;     // 0x264
	u32 kernel_info_offset;  // 0x268
};
static_assert(sizeof(setup_header) == 0x7b);

// The "HdrS" magic of the setup header.
constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;

// Memory-map entry types.
enum : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
};

struct __packed boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(boot_e820_entry) == 20);

constexpr unsigned E820_MAX_ENTRIES_ZEROPAGE = 128;

struct __packed efi_info {
	u32 efi_loader_signature; // 0x1c0
	u32 efi_systab;           // 0x1c4
	u32 efi_memdesc_size;     // 0x1c8
	u32 efi_memdesc_version;  // 0x1cc
	u32 efi_memmap;           // 0x1d0
	u32 efi_memmap_size;      // 0x1d4
	u32 efi_systab_hi;        // 0x1d8
	u32 efi_memmap_hi;        // 0x1dc
};

struct __packed setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

enum : u32 {
	SETUP_E820_EXT = 1,
	SETUP_PCI = 3,
	SETUP_INDIRECT = 1u << 31,
};

struct __packed boot_params {
	struct screen_info screen_info;   // 0x000
	u8 apm_bios_info[20];             // 0x040
	u8 _pad2[4];                      // 0x054
	u64 tboot_addr;                   // 0x058
	u8 ist_info[16];                  // 0x060
	u64 acpi_rsdp_addr;               // 0x070
	u8 _pad3[8];                      // 0x078
	u8 hd0_info[16];                  // 0x080
	u8 hd1_info[16];                  // 0x090
	u8 sys_desc_table[16];            // 0x0a0
	u8 olpc_ofw_header[16];           // 0x0b0
	u32 ext_ramdisk_image;            // 0x0c0
	u32 ext_ramdisk_size;             // 0x0c4
	u32 ext_cmd_line_ptr;             // 0x0c8
	u8 _pad4[112];                    // 0x0cc
	u32 cc_blob_address;              // 0x13c
	u8 edid_info[128];                // 0x140
	struct efi_info efi_info;         // 0x1c0
	u32 alt_mem_k;                    // 0x1e0
	u32 scratch;                      // 0x1e4
	u8 e820_entries;                  // 0x1e8
	u8 eddbuf_entries;                // 0x1e9
	u8 edd_mbr_sig_buf_entries;       // 0x1ea
	u8 kbd_status;                    // 0x1eb
	u8 secure_boot;                   // 0x1ec
	u8 _pad5[2];                      // 0x1ed
	u8 sentinel;                      // 0x1ef
	u8 _pad6[1];                      // 0x1f0
	struct setup_header hdr;          // 0x1f1
	u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
	u32 edd_mbr_sig_buffer[16];       // 0x290
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; // 0x2d0
	u8 _pad8[48];                     // 0xcd0
	u8 eddbuf[492];                   // 0xd00
	u8 _pad9[276];                    // 0xeec
};
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, hdr.ramdisk_image) == 0x218);
static_assert(offsetof(boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_params, e820_table) == 0x2d0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
static_assert(offsetof(boot_params, efi_info) == 0x1c0);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13c);

// Longest command line the kernel keeps, terminator included.
constexpr unsigned COMMAND_LINE_SIZE = 2048;

// Loader identifiers in hdr.type_of_loader.
constexpr u8 LOADER_TYPE_XEN_PVH = 0x90;
constexpr u8 LOADER_TYPE_DIRECT_PVH = 0xb0;
