// The sleep-type package reader on AML byte strings: the forms firmware
// writes, and damaged or truncated code that must give -ENOENT without
// reading past the end.
#include <gtest/gtest.h>

#include <vector>

#include <kavro/acpi.h>
#include <kavro/errno.h>

namespace {

struct package_case {
	const char *what;
	std::vector<unsigned char> aml;
	int result;
	unsigned char a, b;
};

TEST(AcpiSleepPackage, FormsAndDamage)
{
	const package_case cases[] = {
		{"byte prefixes", {0x10, 0x08, '_', 'S', '5', '_', 0x12, 0x08, 0x04, 0x0a, 0x05, 0x0a, 0x05, 0x00, 0x00}, 0, 5, 5},
		{"root prefix, zero constants", {0x08, '\\', '_', 'S', '5', '_', 0x12, 0x06, 0x04, 0x00, 0x00, 0x00, 0x00}, 0, 0, 0},
		{"one and word forms", {0x08, '_', 'S', '5', '_', 0x12, 0x07, 0x02, 0x01, 0x0b, 0x07, 0x00}, 0, 1, 7},
		{"two-byte package length", {0x08, '_', 'S', '5', '_', 0x12, 0x40, 0x01, 0x02, 0x0a, 0x03, 0x0a, 0x04}, 0, 3, 4},
		{"name used, not declared", {0x70, '_', 'S', '5', '_', 0x12, 0x04, 0x02, 0x00, 0x00}, -ENOENT, 0, 0},
		{"not a package", {0x08, '_', 'S', '5', '_', 0x0a, 0x05}, -ENOENT, 0, 0},
		{"another state", {0x08, '_', 'S', '3', '_', 0x12, 0x04, 0x02, 0x01, 0x01}, -ENOENT, 0, 0},
		{"truncated after the op", {0x08, '_', 'S', '5', '_', 0x12}, -ENOENT, 0, 0},
		{"truncated in an element", {0x08, '_', 'S', '5', '_', 0x12, 0x06, 0x02, 0x0a}, -ENOENT, 0, 0},
		{"empty package", {0x08, '_', 'S', '5', '_', 0x12, 0x02, 0x00}, -ENOENT, 0, 0},
	};
	for (const auto &c : cases) {
		// An exact-size copy, so the sanitizer sees any read past the end.
		auto *buf = new unsigned char[c.aml.size()];
		std::copy(c.aml.begin(), c.aml.end(), buf);
		unsigned char a = 0xee, b = 0xee;
		EXPECT_EQ(acpi_parse_sleep_package(buf, c.aml.size(), "_S5_", &a, &b), c.result) << c.what;
		if (c.result == 0) {
			EXPECT_EQ(a, c.a) << c.what;
			EXPECT_EQ(b, c.b) << c.what;
		}
		delete[] buf;
	}
}

} // namespace
