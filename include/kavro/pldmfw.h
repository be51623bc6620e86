// Firmware packages in the PLDM for Firmware Update format (package header
// format revision 1): the parser and the update sequence that drives a
// device driver's operations.
#pragma once

#include <kavro/firmware.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct device;

// Descriptor types whose value length is fixed.
enum : u16 {
	PLDM_DESC_ID_PCI_VENDOR_ID = 0x0000,
	PLDM_DESC_ID_IANA_ENTERPRISE_ID = 0x0001,
	PLDM_DESC_ID_UUID = 0x0002,
	PLDM_DESC_ID_PNP_VENDOR_ID = 0x0003,
	PLDM_DESC_ID_ACPI_VENDOR_ID = 0x0004,
	PLDM_DESC_ID_PCI_DEVICE_ID = 0x0100,
	PLDM_DESC_ID_PCI_SUBVENDOR_ID = 0x0101,
	PLDM_DESC_ID_PCI_SUBDEV_ID = 0x0102,
	PLDM_DESC_ID_PCI_REVISION_ID = 0x0103,
	PLDM_DESC_ID_PNP_PRODUCT_ID = 0x0104,
	PLDM_DESC_ID_ACPI_PRODUCT_ID = 0x0105,
	PLDM_DESC_ID_VENDOR_DEFINED = 0xFFFF,
};

// Where a component table lies in the sequence of tables sent.
enum : u8 {
	PLDM_TRANSFER_FLAG_START = 1 << 0,
	PLDM_TRANSFER_FLAG_MIDDLE = 1 << 1,
	PLDM_TRANSFER_FLAG_END = 1 << 2,
};

// One descriptor of a device identifier record; the value points into the image.
struct pldmfw_descriptor {
	struct list_head entry;
	u16 type;
	u16 size;
	const u8 *data;
};

// A device identifier record: which devices it fits and which components
// apply to them.
struct pldmfw_dev_record {
	struct list_head entry;
	struct list_head descs;
	u8 version_type;
	u8 version_len;
	const u8 *version_string;
	u16 package_data_len;
	const u8 *package_data;
	u32 device_update_flags;
	unsigned long *component_bitmap;
	u16 component_bitmap_len;
};

// One component image and its table entry; the data points into the image.
struct pldmfw_component_info {
	struct list_head entry;
	u16 classification;
	u16 identifier;
	u16 options;
	u16 activation_method;
	u32 comparison_stamp;
	u32 component_size;
	const u8 *component_data;
	u8 version_type;
	u8 version_len;
	const u8 *version_string;
	u16 index;
};

struct pldmfw;

// What a driver provides; finish_update may be left empty.
struct pldmfw_device_ops {
	bool (*match_record)(struct pldmfw *context, struct pldmfw_dev_record *record);
	int (*send_package)(struct pldmfw *context, const u8 *data, u16 length);
	int (*send_component_entry)(struct pldmfw *context, struct pldmfw_component_info *component,
				    u8 transfer_flag);
	int (*write_component)(struct pldmfw *context, struct pldmfw_component_info *component);
	int (*finish_update)(struct pldmfw *context);
};

// One update: the driver embeds it in its own state.
struct pldmfw {
	const struct pldmfw_device_ops *ops;
	struct device *dev;
};

int pldmfw_flash_image(struct pldmfw *context, const struct firmware *fw);
bool pldmfw_op_pci_match_record(struct pldmfw *context, struct pldmfw_dev_record *record);
