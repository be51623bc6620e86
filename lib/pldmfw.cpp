// Firmware packages in the PLDM for Firmware Update format: the package is
// validated completely (header, device identifier records, component
// table, CRC) before any driver operation runs; then the record that fits
// the device selects the package data and components sent to the driver.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/crc32.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/pci.h>
#include <kavro/pldmfw.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// f018878c-cb7d-4943-9800-a02f059aca02
constexpr u8 pldm_package_header_id[16] = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
					   0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
constexpr u8 PACKAGE_HEADER_REVISION = 1;
constexpr size_t PACKAGE_HEADER_FIXED = 36;
constexpr size_t RECORD_FIXED = 11;
constexpr size_t COMPONENT_FIXED = 22;

// Parser state, freed when the update ends.
struct pldmfw_priv {
	struct pldmfw *context;
	const struct firmware *fw;
	size_t offset;			// next byte to parse
	u16 header_size;
	u16 component_bitmap_len;	// in bits
	u8 record_count;
	u16 component_count;
	struct list_head records;
	struct list_head components;
	struct pldmfw_dev_record *matching_record;
};

u16 get_le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 get_le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// True when length bytes at offset lie within the image.
bool fits(const struct pldmfw_priv *data, size_t offset, size_t length)
{
	return offset <= data->fw->size && length <= data->fw->size - offset;
}

// Takes length bytes at the parse position; null when the image ends first.
const u8 *take(struct pldmfw_priv *data, size_t length)
{
	if (!fits(data, data->offset, length))
		return nullptr;
	const u8 *p = data->fw->data + data->offset;
	data->offset += length;
	return p;
}

int parse_header(struct pldmfw_priv *data)
{
	const u8 *hdr = take(data, PACKAGE_HEADER_FIXED);

	if (!hdr)
		return -EFAULT;
	if (memcmp(hdr, pldm_package_header_id, sizeof(pldm_package_header_id)))
		return -EINVAL;
	if (hdr[16] != PACKAGE_HEADER_REVISION)
		return -EINVAL;
	data->header_size = get_le16(hdr + 17);
	if (data->fw->size < data->header_size)
		return -EFAULT;
	data->component_bitmap_len = get_le16(hdr + 32);
	if (data->component_bitmap_len % 8)
		return -EINVAL;
	// The package version string is not interpreted.
	if (!take(data, hdr[35]))
		return -EFAULT;
	return 0;
}

// Descriptor types with a fixed value length; others may be any length.
int check_descriptor_length(u16 type, u16 size)
{
	int want;

	switch (type) {
	case PLDM_DESC_ID_PCI_VENDOR_ID:
	case PLDM_DESC_ID_PCI_DEVICE_ID:
	case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
	case PLDM_DESC_ID_PCI_SUBDEV_ID:
		want = 2;
		break;
	case PLDM_DESC_ID_IANA_ENTERPRISE_ID:
	case PLDM_DESC_ID_ACPI_VENDOR_ID:
	case PLDM_DESC_ID_PNP_PRODUCT_ID:
	case PLDM_DESC_ID_ACPI_PRODUCT_ID:
		want = 4;
		break;
	case PLDM_DESC_ID_UUID:
		want = 16;
		break;
	case PLDM_DESC_ID_PNP_VENDOR_ID:
		want = 3;
		break;
	case PLDM_DESC_ID_PCI_REVISION_ID:
		want = 1;
		break;
	default:
		return 0;
	}
	return size == want ? 0 : -EINVAL;
}

int parse_descriptors(struct pldmfw_priv *data, struct pldmfw_dev_record *record, u8 count)
{
	for (unsigned int i = 0; i < count; i++) {
		const u8 *tl = take(data, 4);
		if (!tl)
			return -EFAULT;
		const u16 type = get_le16(tl), size = get_le16(tl + 2);
		const int err = check_descriptor_length(type, size);
		if (err)
			return err;
		const u8 *value = take(data, size);
		if (!value)
			return -EFAULT;

		auto *desc = static_cast<struct pldmfw_descriptor *>(kzalloc(sizeof(struct pldmfw_descriptor), GFP_KERNEL));
		if (!desc)
			return -ENOMEM;
		desc->type = type;
		desc->size = size;
		desc->data = value;
		list_add_tail(&desc->entry, &record->descs);
	}
	return 0;
}

int parse_record(struct pldmfw_priv *data)
{
	const size_t start = data->offset;
	const u8 *fixed = take(data, RECORD_FIXED);

	if (!fixed)
		return -EFAULT;

	auto *record = static_cast<struct pldmfw_dev_record *>(kzalloc(sizeof(struct pldmfw_dev_record), GFP_KERNEL));
	if (!record)
		return -ENOMEM;
	INIT_LIST_HEAD(&record->descs);
	list_add_tail(&record->entry, &data->records);

	const u16 record_len = get_le16(fixed);
	const u8 desc_count = fixed[2];
	record->device_update_flags = get_le32(fixed + 3);
	record->version_type = fixed[7];
	record->version_len = fixed[8];
	record->package_data_len = get_le16(fixed + 9);

	record->component_bitmap_len = data->component_bitmap_len;
	const size_t bitmap_bytes = data->component_bitmap_len / 8;
	const u8 *bitmap = take(data, bitmap_bytes);
	if (!bitmap)
		return -EFAULT;
	if (record->component_bitmap_len) {
		record->component_bitmap = bitmap_zalloc(record->component_bitmap_len, GFP_KERNEL);
		if (!record->component_bitmap)
			return -ENOMEM;
		// Bit i of the package's bitmap is bit i of ours on this little-endian machine.
		memcpy(record->component_bitmap, bitmap, bitmap_bytes);
	}

	record->version_string = take(data, record->version_len);
	if (!record->version_string)
		return -EFAULT;

	const int err = parse_descriptors(data, record, desc_count);
	if (err)
		return err;

	record->package_data = take(data, record->package_data_len);
	if (!record->package_data)
		return -EFAULT;

	if (data->offset - start != record_len)
		return -EFAULT;
	return 0;
}

int parse_records(struct pldmfw_priv *data)
{
	const u8 *count = take(data, 1);

	if (!count)
		return -EFAULT;
	data->record_count = *count;
	for (unsigned int i = 0; i < data->record_count; i++) {
		const int err = parse_record(data);
		if (err)
			return err;
	}
	return 0;
}

int parse_components(struct pldmfw_priv *data)
{
	const u8 *count = take(data, 2);

	if (!count)
		return -EFAULT;
	data->component_count = get_le16(count);
	for (unsigned int i = 0; i < data->component_count; i++) {
		const u8 *c = take(data, COMPONENT_FIXED);
		if (!c)
			return -EFAULT;

		auto *comp = static_cast<struct pldmfw_component_info *>(kzalloc(sizeof(struct pldmfw_component_info), GFP_KERNEL));
		if (!comp)
			return -ENOMEM;
		list_add_tail(&comp->entry, &data->components);

		comp->classification = get_le16(c);
		comp->identifier = get_le16(c + 2);
		comp->comparison_stamp = get_le32(c + 4);
		comp->options = get_le16(c + 8);
		comp->activation_method = get_le16(c + 10);
		const u32 location = get_le32(c + 12);
		comp->component_size = get_le32(c + 16);
		comp->version_type = c[20];
		comp->version_len = c[21];
		comp->index = static_cast<u16>(i);

		comp->version_string = take(data, comp->version_len);
		if (!comp->version_string)
			return -EFAULT;

		if (!fits(data, location, comp->component_size))
			return -EFAULT;
		comp->component_data = data->fw->data + location;
	}
	return 0;
}

int verify_crc(struct pldmfw_priv *data)
{
	const size_t crc_offset = data->offset;
	const u8 *stored = take(data, 4);

	if (!stored || data->offset != data->header_size)
		return -EFAULT;
	const u32 crc = ~crc32_le(~0u, data->fw->data, crc_offset);
	return crc == get_le32(stored) ? 0 : -EFAULT;
}

int parse_package(struct pldmfw_priv *data)
{
	int err = parse_header(data);

	if (!err)
		err = parse_records(data);
	if (!err)
		err = parse_components(data);
	if (!err)
		err = verify_crc(data);
	return err;
}

bool component_applies(const struct pldmfw_dev_record *record, const struct pldmfw_component_info *comp)
{
	return comp->index < record->component_bitmap_len && test_bit(comp->index, record->component_bitmap);
}

int find_matching_record(struct pldmfw_priv *data)
{
	struct pldmfw_dev_record *record;

	list_for_each_entry(record, &data->records, entry) {
		if (data->context->ops->match_record(data->context, record)) {
			data->matching_record = record;
			return 0;
		}
	}
	return -ENOENT;
}

int send_component_tables(struct pldmfw_priv *data)
{
	struct pldmfw_dev_record *record = data->matching_record;
	struct pldmfw_component_info *comp, *last = nullptr;
	bool first = true;

	list_for_each_entry(comp, &data->components, entry)
		if (component_applies(record, comp))
			last = comp;

	list_for_each_entry(comp, &data->components, entry) {
		if (!component_applies(record, comp))
			continue;
		u8 flag = 0;
		if (first)
			flag |= PLDM_TRANSFER_FLAG_START;
		if (comp == last)
			flag |= PLDM_TRANSFER_FLAG_END;
		if (!flag)
			flag = PLDM_TRANSFER_FLAG_MIDDLE;
		first = false;
		const int err = data->context->ops->send_component_entry(data->context, comp, flag);
		if (err)
			return err;
	}
	return 0;
}

int write_components(struct pldmfw_priv *data)
{
	struct pldmfw_component_info *comp;

	list_for_each_entry(comp, &data->components, entry) {
		if (!component_applies(data->matching_record, comp))
			continue;
		const int err = data->context->ops->write_component(data->context, comp);
		if (err)
			return err;
	}
	return 0;
}

int run_update(struct pldmfw_priv *data)
{
	const struct pldmfw_device_ops *ops = data->context->ops;
	int err = find_matching_record(data);

	if (err)
		return err;
	err = ops->send_package(data->context, data->matching_record->package_data,
				data->matching_record->package_data_len);
	if (err)
		return err;
	err = send_component_tables(data);
	if (err)
		return err;
	err = write_components(data);
	if (err)
		return err;
	if (ops->finish_update)
		return ops->finish_update(data->context);
	return 0;
}

void free_priv(struct pldmfw_priv *data)
{
	struct pldmfw_component_info *comp, *ctmp;
	struct pldmfw_dev_record *record, *rtmp;

	list_for_each_entry_safe(comp, ctmp, &data->components, entry) {
		list_del(&comp->entry);
		kfree(comp);
	}
	list_for_each_entry_safe(record, rtmp, &data->records, entry) {
		struct pldmfw_descriptor *desc, *dtmp;

		list_for_each_entry_safe(desc, dtmp, &record->descs, entry) {
			list_del(&desc->entry);
			kfree(desc);
		}
		bitmap_free(record->component_bitmap);
		list_del(&record->entry);
		kfree(record);
	}
	kfree(data);
}

} // namespace

int pldmfw_flash_image(struct pldmfw *context, const struct firmware *fw)
{
	auto *data = static_cast<struct pldmfw_priv *>(kzalloc(sizeof(struct pldmfw_priv), GFP_KERNEL));
	int err;

	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->records);
	INIT_LIST_HEAD(&data->components);
	data->context = context;
	data->fw = fw;

	err = parse_package(data);
	if (!err)
		err = run_update(data);

	free_priv(data);
	return err;
}

bool pldmfw_op_pci_match_record(struct pldmfw *context, struct pldmfw_dev_record *record)
{
	const struct pci_dev *pdev = to_pci_dev(context->dev);
	// 0 stands for "any" in every field.
	u16 vendor = 0, device = 0, subsystem_vendor = 0, subsystem_device = 0;
	struct pldmfw_descriptor *desc;

	if (!pdev)
		return false;

	list_for_each_entry(desc, &record->descs, entry) {
		u16 *field;

		switch (desc->type) {
		case PLDM_DESC_ID_PCI_VENDOR_ID:
			field = &vendor;
			break;
		case PLDM_DESC_ID_PCI_DEVICE_ID:
			field = &device;
			break;
		case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
			field = &subsystem_vendor;
			break;
		case PLDM_DESC_ID_PCI_SUBDEV_ID:
			field = &subsystem_device;
			break;
		default:
			continue;
		}
		*field = get_le16(desc->data);
	}

	return (!vendor || vendor == pdev->vendor) && (!device || device == pdev->device) &&
	       (!subsystem_vendor || subsystem_vendor == pdev->subsystem_vendor) &&
	       (!subsystem_device || subsystem_device == pdev->subsystem_device);
}
