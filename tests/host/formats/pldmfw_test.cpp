#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/crc32.h>
#include <kavro/errno.h>
#include <kavro/pci.h>
#include <kavro/pldmfw.h>
#include <kavro/string.h>

#include "host_layer.h"

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes &b, uint16_t v)
{
	b.push_back(v & 0xff);
	b.push_back(v >> 8);
}
void put32(bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((v >> (8 * i)) & 0xff);
}
void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// An independent CRC-32 (table driven) to build packages with.
uint32_t ref_crc32(const uint8_t *p, size_t n)
{
	static uint32_t table[256];
	if (!table[1])
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
			table[i] = c;
		}
	uint32_t crc = 0xffffffffu;
	while (n--)
		crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

struct desc_layout {
	uint16_t type;
	bytes value;
};

struct record_layout {
	std::vector<desc_layout> descs;
	bytes bitmap; // bitmap bytes; sized to the header's bit length by default
	bytes version = text("set-1.0");
	bytes package_data;
	int record_len_delta = 0;
};

struct component_layout {
	uint16_t classification, identifier;
	uint32_t stamp;
	uint16_t options, activation;
	bytes version;
	bytes image;
	int64_t location_override = -1;
	int64_t size_override = -1;
};

struct package_layout {
	bytes id = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43, 0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
	uint8_t revision = 1;
	uint16_t bitmap_bits = 8;
	bytes version = text("pkg 2.3");
	std::vector<record_layout> records;
	std::vector<component_layout> components;
	int header_size_delta = 0;
	bool corrupt_crc = false;
};

// Lays out a package byte by byte: header with records, component table
// and CRC, then the component images.
bytes build(const package_layout &s)
{
	bytes h;
	append(h, s.id);
	h.push_back(s.revision);
	put16(h, 0); // header size, patched below
	append(h, bytes(13, 0x11));
	put16(h, s.bitmap_bits);
	h.push_back(1);
	h.push_back(static_cast<uint8_t>(s.version.size()));
	append(h, s.version);
	h.push_back(static_cast<uint8_t>(s.records.size()));
	for (const auto &r : s.records) {
		bytes rec;
		put16(rec, 0);
		rec.push_back(static_cast<uint8_t>(r.descs.size()));
		put32(rec, 0x1);
		rec.push_back(1);
		rec.push_back(static_cast<uint8_t>(r.version.size()));
		put16(rec, static_cast<uint16_t>(r.package_data.size()));
		bytes bm = r.bitmap;
		bm.resize(s.bitmap_bits / 8);
		append(rec, bm);
		append(rec, r.version);
		for (const auto &d : r.descs) {
			put16(rec, d.type);
			put16(rec, static_cast<uint16_t>(d.value.size()));
			append(rec, d.value);
		}
		append(rec, r.package_data);
		const uint16_t len = static_cast<uint16_t>(rec.size() + r.record_len_delta);
		rec[0] = len & 0xff;
		rec[1] = len >> 8;
		append(h, rec);
	}
	put16(h, static_cast<uint16_t>(s.components.size()));
	size_t header_size = h.size() + 4;
	for (const auto &c : s.components)
		header_size += 22 + c.version.size();
	size_t location = header_size;
	for (const auto &c : s.components) {
		put16(h, c.classification);
		put16(h, c.identifier);
		put32(h, c.stamp);
		put16(h, c.options);
		put16(h, c.activation);
		put32(h, c.location_override >= 0 ? static_cast<uint32_t>(c.location_override) : location);
		put32(h, c.size_override >= 0 ? static_cast<uint32_t>(c.size_override) : c.image.size());
		h.push_back(1);
		h.push_back(static_cast<uint8_t>(c.version.size()));
		append(h, c.version);
		location += c.image.size();
	}
	const uint16_t hs = static_cast<uint16_t>(header_size + s.header_size_delta);
	h[17] = hs & 0xff;
	h[18] = hs >> 8;
	put32(h, ref_crc32(h.data(), h.size()) ^ (s.corrupt_crc ? 1 : 0));
	for (const auto &c : s.components)
		append(h, c.image);
	return h;
}

// Two records (the first for another device) and three components; the
// matching record takes components 0 and 2.
package_layout sample()
{
	package_layout s;
	s.records.push_back({{{PLDM_DESC_ID_PCI_VENDOR_ID, {0x86, 0x80}}, {PLDM_DESC_ID_PCI_DEVICE_ID, {0x11, 0x11}}},
			     {0x07}, text("set-A"), text("data-A")});
	s.records.push_back({{{PLDM_DESC_ID_PCI_VENDOR_ID, {0x86, 0x80}},
			      {PLDM_DESC_ID_PCI_DEVICE_ID, {0x22, 0x22}},
			      {0x8000, text("vendor defined, any length")}},
			     {0x05}, text("set-B"), text("data-B")});
	s.components.push_back({10, 100, 0xAAAA0001, 1, 2, text("c0 v1"), text("IMAGE-ZERO")});
	s.components.push_back({11, 101, 0xAAAA0002, 3, 4, text("c1"), text("IMAGE-ONE!!")});
	s.components.push_back({12, 102, 0xAAAA0003, 5, 6, text(""), text("IMAGE-TWO")});
	return s;
}

// A driver that logs every operation.
struct test_driver {
	struct pldmfw ctx;
	std::vector<std::string> calls;
	int match_index = 1; // record to accept (by order of offer); -1 none
	int offered = 0;
	std::string fail_op;
	int fail_err = -EIO;
	std::vector<pldmfw_component_info> seen;
	std::vector<std::string> versions;
	bytes package;
	std::vector<std::vector<desc_layout>> record_descs;
};

test_driver *drv_of(struct pldmfw *c) { return reinterpret_cast<test_driver *>(c); }

bool op_match(struct pldmfw *c, struct pldmfw_dev_record *r)
{
	auto *d = drv_of(c);
	d->calls.push_back("match");
	std::vector<desc_layout> descs;
	struct pldmfw_descriptor *desc;
	list_for_each_entry(desc, &r->descs, entry)
		descs.push_back({desc->type, bytes(desc->data, desc->data + desc->size)});
	d->record_descs.push_back(descs);
	return d->offered++ == d->match_index;
}
int op_package(struct pldmfw *c, const u8 *data, u16 len)
{
	auto *d = drv_of(c);
	d->calls.push_back("package");
	d->package.assign(data, data + len);
	return d->fail_op == "package" ? d->fail_err : 0;
}
int op_entry(struct pldmfw *c, struct pldmfw_component_info *comp, u8 flag)
{
	auto *d = drv_of(c);
	d->calls.push_back("entry " + std::to_string(comp->index) + " " + std::to_string(flag));
	d->seen.push_back(*comp);
	d->versions.emplace_back(reinterpret_cast<const char *>(comp->version_string), comp->version_len);
	return d->fail_op == "entry" ? d->fail_err : 0;
}
int op_write(struct pldmfw *c, struct pldmfw_component_info *comp)
{
	auto *d = drv_of(c);
	d->calls.push_back("write " + std::to_string(comp->index) + " " +
			   std::string(reinterpret_cast<const char *>(comp->component_data), comp->component_size));
	return d->fail_op == "write" ? d->fail_err : 0;
}
int op_finish(struct pldmfw *c)
{
	auto *d = drv_of(c);
	d->calls.push_back("finish");
	return d->fail_op == "finish" ? d->fail_err : 0;
}

const pldmfw_device_ops full_ops = {op_match, op_package, op_entry, op_write, op_finish};
const pldmfw_device_ops no_finish_ops = {op_match, op_package, op_entry, op_write, nullptr};

// Flashes a copy of the image held in a heap block of exactly its size.
int flash(test_driver &d, const bytes &image, const pldmfw_device_ops *ops = &full_ops)
{
	d.ctx.ops = ops;
	d.ctx.dev = nullptr;
	std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size() + 1]);
	memcpy(copy.get(), image.data(), image.size());
	firmware fw = {image.size(), copy.get()};
	const long live = host::live_allocations();
	const int err = pldmfw_flash_image(&d.ctx, &fw);
	EXPECT_EQ(host::live_allocations(), live) << "parsed objects leaked";
	return err;
}

using calls = std::vector<std::string>;

TEST(Pldmfw, Crc32MatchesTheCheckValue)
{
	const char *s = "123456789";
	EXPECT_EQ(~crc32_le(~0u, reinterpret_cast<const unsigned char *>(s), 9), 0xCBF43926u);
	EXPECT_EQ(~crc32_le(~0u, nullptr, 0), 0u);
}

TEST(Pldmfw, ValidPackageDrivesTheSequence)
{
	test_driver d;
	ASSERT_EQ(flash(d, build(sample())), 0);
	EXPECT_EQ(d.calls, (calls{"match", "match", "package", "entry 0 1", "entry 2 4", "write 0 IMAGE-ZERO",
				  "write 2 IMAGE-TWO", "finish"}));
	EXPECT_EQ(d.package, text("data-B"));
	// Descriptors reach the driver in package order with their values.
	ASSERT_EQ(d.record_descs.size(), 2u);
	ASSERT_EQ(d.record_descs[1].size(), 3u);
	EXPECT_EQ(d.record_descs[1][1].type, PLDM_DESC_ID_PCI_DEVICE_ID);
	EXPECT_EQ(d.record_descs[1][2].value, text("vendor defined, any length"));
	// Uninterpreted fields pass through unchanged.
	ASSERT_EQ(d.seen.size(), 2u);
	const auto &c2 = d.seen[1];
	EXPECT_EQ(c2.classification, 12);
	EXPECT_EQ(c2.identifier, 102);
	EXPECT_EQ(c2.comparison_stamp, 0xAAAA0003u);
	EXPECT_EQ(c2.options, 5);
	EXPECT_EQ(c2.activation_method, 6);
	EXPECT_EQ(c2.version_len, 0);
	EXPECT_EQ(d.seen[0].version_len, 5);
	EXPECT_EQ(d.versions, (calls{"c0 v1", ""}));

	// Without a finishing operation the sequence simply ends.
	test_driver d2;
	ASSERT_EQ(flash(d2, build(sample()), &no_finish_ops), 0);
	EXPECT_EQ(d2.calls.back(), "write 2 IMAGE-TWO");
}

TEST(Pldmfw, TransferFlags)
{
	const struct {
		uint8_t bitmap;
		calls entries;
	} cases[] = {
		{0x02, {"entry 1 5"}},
		{0x07, {"entry 0 1", "entry 1 2", "entry 2 4"}},
		{0x06, {"entry 1 1", "entry 2 4"}},
		{0x00, {}},
		{0xF8, {}}, // bits without components apply to nothing
	};
	for (const auto &c : cases) {
		package_layout s = sample();
		s.records[1].bitmap = {c.bitmap};
		test_driver d;
		ASSERT_EQ(flash(d, build(s)), 0);
		calls entries;
		for (const auto &call : d.calls)
			if (call.rfind("entry", 0) == 0)
				entries.push_back(call);
		EXPECT_EQ(entries, c.entries) << int(c.bitmap);
	}

	// A 16-bit bitmap reaches component 9.
	package_layout s = sample();
	s.bitmap_bits = 16;
	for (int i = 3; i < 10; i++)
		s.components.push_back({0, 0, 0, 0, 0, {}, text("x")});
	s.records[1].bitmap = {0x00, 0x02};
	test_driver d;
	ASSERT_EQ(flash(d, build(s)), 0);
	EXPECT_EQ(d.calls, (calls{"match", "match", "package", "entry 9 5", "write 9 x", "finish"}));
}

TEST(Pldmfw, MalformedPackagesAreRejectedBeforeAnyOperation)
{
	struct mcase {
		const char *what;
		int err;
		void (*tweak)(package_layout &);
		void (*patch)(bytes &);
	};
	const mcase cases[] = {
		{"wrong CRC", -EFAULT, [](package_layout &s) { s.corrupt_crc = true; }, nullptr},
		{"wrong identifier", -EINVAL, [](package_layout &s) { s.id[15] ^= 1; }, nullptr},
		{"revision 2", -EINVAL, [](package_layout &s) { s.revision = 2; }, nullptr},
		{"bitmap of 12 bits", -EINVAL, [](package_layout &s) { s.bitmap_bits = 12; }, nullptr},
		{"PCI revision descriptor of 2 bytes", -EINVAL,
		 [](package_layout &s) { s.records[0].descs.push_back({PLDM_DESC_ID_PCI_REVISION_ID, {1, 2}}); }, nullptr},
		{"UUID descriptor of 15 bytes", -EINVAL,
		 [](package_layout &s) { s.records[1].descs.push_back({PLDM_DESC_ID_UUID, bytes(15, 1)}); }, nullptr},
		{"record length too long", -EFAULT, [](package_layout &s) { s.records[0].record_len_delta = 1; }, nullptr},
		{"record length too short", -EFAULT, [](package_layout &s) { s.records[1].record_len_delta = -1; },
		 nullptr},
		{"header size larger than the image", -EFAULT, [](package_layout &s) { s.header_size_delta = 2000; },
		 nullptr},
		{"header size short of the CRC end", -EFAULT, [](package_layout &s) { s.header_size_delta = -1; },
		 nullptr},
		{"header size past the CRC end", -EFAULT, [](package_layout &s) { s.header_size_delta = 4; }, nullptr},
		{"component past the end", -EFAULT,
		 [](package_layout &s) { s.components[2].size_override = s.components[2].image.size() + 1; }, nullptr},
		{"component location wraps", -EFAULT,
		 [](package_layout &s) {
			 s.components[0].location_override = 0xFFFFFFF0;
			 s.components[0].size_override = 0x20;
		 },
		 nullptr},
		{"image shorter than the fixed header", -EFAULT, nullptr, [](bytes &b) { b.resize(35); }},
		{"descriptor count beyond the record", -EFAULT, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		package_layout s = sample();
		if (c.tweak)
			c.tweak(s);
		bytes image = build(s);
		if (c.patch)
			c.patch(image);
		if (!c.tweak && !c.patch) {
			// Raise the first record's descriptor count and fix the CRC:
			// the parse then runs into the second record.
			image[16 + 1 + 2 + 13 + 2 + 2 + 7 + 1 + 2] += 5;
			const size_t crc_at = image[17] | image[18] << 8;
			const uint32_t crc = ref_crc32(image.data(), crc_at - 4);
			memcpy(&image[crc_at - 4], &crc, 4);
		}
		test_driver d;
		EXPECT_EQ(flash(d, image), c.err);
		EXPECT_TRUE(d.calls.empty());
	}

	// A vendor-defined descriptor may have any length.
	package_layout s = sample();
	s.records[1].descs.push_back({0x8000, bytes(1, 0)});
	s.records[1].descs.push_back({PLDM_DESC_ID_VENDOR_DEFINED, bytes(77, 0)});
	s.records[1].descs.push_back({PLDM_DESC_ID_PNP_VENDOR_ID, bytes(3, 0)});
	test_driver d;
	EXPECT_EQ(flash(d, build(s)), 0);
}

TEST(Pldmfw, NoMatchingRecord)
{
	test_driver d;
	d.match_index = -1;
	EXPECT_EQ(flash(d, build(sample())), -ENOENT);
	EXPECT_EQ(d.calls, (calls{"match", "match"}));

	// A package without records matches nothing either.
	package_layout s = sample();
	s.records.clear();
	test_driver e;
	EXPECT_EQ(flash(e, build(s)), -ENOENT);
	EXPECT_TRUE(e.calls.empty());
}

TEST(Pldmfw, FirstDriverErrorEndsTheSequence)
{
	const struct {
		const char *op;
		size_t calls_made;
	} cases[] = {{"package", 3}, {"entry", 4}, {"write", 6}, {"finish", 8}};
	for (const auto &c : cases) {
		test_driver d;
		d.fail_op = c.op;
		d.fail_err = -EBUSY;
		EXPECT_EQ(flash(d, build(sample())), -EBUSY) << c.op;
		EXPECT_EQ(d.calls.size(), c.calls_made) << c.op;
	}
}

TEST(Pldmfw, AllocationFailures)
{
	const bytes image = build(sample());
	// Parser state, two records with bitmaps and 5 descriptors, 3 components.
	int n;
	for (n = 1; n < 40; n++) {
		test_driver d;
		host::fail_nth_alloc(n);
		const int err = flash(d, image);
		host::fail_nth_alloc(0);
		if (err == 0)
			break;
		EXPECT_EQ(err, -ENOMEM) << n;
		EXPECT_TRUE(d.calls.empty()) << n;
	}
	EXPECT_EQ(n, 1 + 1 + 2 * 2 + 5 + 3);
}

TEST(Pldmfw, TruncatedAndCorruptedImages)
{
	const bytes image = build(sample());
	for (size_t len = 0; len < image.size(); len++) {
		test_driver d;
		const int err = flash(d, bytes(image.begin(), image.begin() + len));
		EXPECT_TRUE(err == -EFAULT || err == -EINVAL) << len << " " << err;
		EXPECT_TRUE(d.calls.empty()) << len;
	}

	// Random corruption, with the CRC made to fit so that the results of
	// a full parse are reached as well.
	std::mt19937 rng(7);
	for (int iter = 0; iter < 4000; iter++) {
		bytes b = image;
		const int flips = 1 + rng() % 4;
		for (int i = 0; i < flips; i++)
			b[rng() % b.size()] = static_cast<uint8_t>(rng());
		const size_t hs = b[17] | b[18] << 8;
		if (iter % 2 && hs >= 4 && hs <= b.size()) {
			const uint32_t crc = ref_crc32(b.data(), hs - 4);
			memcpy(&b[hs - 4], &crc, 4);
		}
		test_driver d;
		d.match_index = 0;
		const int err = flash(d, b);
		if (err)
			EXPECT_TRUE(d.calls.empty() || err == -ENOENT);
		else
			EXPECT_EQ(d.calls.back(), "finish");
	}
}

// The PCI function the matching tests pretend the device is.
pci_dev test_pci = {0x8086, 0x1234, 0x1af4, 0x0001};
} // namespace

struct pci_dev *to_pci_dev(struct device *dev) { return dev ? &test_pci : nullptr; }

namespace {

TEST(Pldmfw, PciRecordMatching)
{
	struct mcase {
		const char *what;
		std::vector<desc_layout> descs;
		bool match;
	};
	const mcase cases[] = {
		{"vendor and device", {{0x0000, {0x86, 0x80}}, {0x0100, {0x34, 0x12}}}, true},
		{"device 0 matches any", {{0x0000, {0x86, 0x80}}, {0x0100, {0, 0}}}, true},
		{"no PCI descriptors", {{0x0002, bytes(16, 1)}}, true},
		{"other device", {{0x0000, {0x86, 0x80}}, {0x0100, {0x35, 0x12}}}, false},
		{"other vendor", {{0x0000, {0x87, 0x80}}}, false},
		{"later descriptor overrides", {{0x0100, {0x99, 0x99}}, {0x0100, {0x34, 0x12}}}, true},
		{"later any overrides", {{0x0100, {0x34, 0x12}}, {0x0100, {0x35, 0x12}}, {0x0100, {0, 0}}}, true},
		{"subsystem fits", {{0x0101, {0xf4, 0x1a}}, {0x0102, {0x01, 0x00}}}, true},
		{"subsystem device differs", {{0x0101, {0xf4, 0x1a}}, {0x0102, {0x02, 0x00}}}, false},
	};
	static const pldmfw_device_ops pci_ops = {pldmfw_op_pci_match_record, op_package, op_entry, op_write,
						  nullptr};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		package_layout s = sample();
		s.records.resize(1);
		s.records[0].descs = c.descs;
		test_driver d;
		d.ctx.ops = &pci_ops;
		const bytes image = build(s);
		firmware fw = {image.size(), image.data()};
		int dummy_dev;
		d.ctx.dev = reinterpret_cast<struct device *>(&dummy_dev);
		EXPECT_EQ(pldmfw_flash_image(&d.ctx, &fw), c.match ? 0 : -ENOENT);
		// A device that is not a PCI function matches nothing.
		d.ctx.dev = nullptr;
		EXPECT_EQ(pldmfw_flash_image(&d.ctx, &fw), -ENOENT);
	}
}

} // namespace
