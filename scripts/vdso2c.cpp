// Turns the linked vDSO into what the kernel carries: checks the image
// (a 32-bit i386 shared object whose one loadable segment starts at file
// offset 0, with no dynamic relocations, its entry points at their fixed
// offsets, and small enough for its pages), pads it to its size, and
// writes the padded image, a header with its layout and an assembly file
// that embeds it.
//
//   vdso2c IMAGE SIZE OUT.bin OUT.h OUT.S
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
struct Ehdr {
	uint8_t ident[16];
	uint16_t type, machine;
	uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
	uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Shdr {
	uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Sym {
	uint32_t name, value, size;
	uint8_t info, other;
	uint16_t shndx;
};
struct Dyn {
	int32_t tag;
	uint32_t val;
};
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, SHT_DYNSYM = 11;
constexpr int32_t DT_RELA = 7, DT_REL = 17, DT_TEXTREL = 22, DT_JMPREL = 23;

std::vector<uint8_t> image;

int fail(const char *what)
{
	std::fprintf(stderr, "vdso2c: %s\n", what);
	return 1;
}

template <typename T> bool read_at(uint32_t off, T *out)
{
	if (off > image.size() || image.size() - off < sizeof(T))
		return false;
	std::memcpy(out, image.data() + off, sizeof(T));
	return true;
}

const char *string_at(uint32_t table_off, uint32_t table_size, uint32_t index)
{
	if (index >= table_size || table_off + table_size > image.size())
		return "";
	const char *s = reinterpret_cast<const char *>(image.data() + table_off + index);
	return std::memchr(s, 0, table_size - index) ? s : "";
}
} // namespace

int main(int argc, char **argv)
{
	if (argc != 6)
		return fail("usage: vdso2c IMAGE SIZE OUT.bin OUT.h OUT.S");
	std::ifstream in(argv[1], std::ios::binary);
	image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	const unsigned long size = std::stoul(argv[2]);
	if (size % 4096)
		return fail("the image size must be a multiple of the page size");
	if (image.size() > size)
		return fail("the linked vDSO is larger than its pages");

	Ehdr eh;
	if (!read_at(0, &eh) || std::memcmp(eh.ident, "\177ELF", 4) || eh.ident[4] != 1 || eh.ident[5] != 1)
		return fail("not a 32-bit little-endian ELF file");
	if (eh.type != 3 || eh.machine != 3)
		return fail("not an i386 shared object");

	int loads = 0;
	for (unsigned i = 0; i < eh.phnum; i++) {
		Phdr ph;
		if (!read_at(eh.phoff + i * eh.phentsize, &ph))
			return fail("truncated program headers");
		if (ph.type == PT_LOAD) {
			loads++;
			if (ph.offset || ph.vaddr || ph.filesz != ph.memsz)
				return fail("the loadable segment must be the file from offset 0, without bss");
		}
		if (ph.type == PT_DYNAMIC) {
			for (uint32_t off = ph.offset; off + sizeof(Dyn) <= ph.offset + ph.filesz; off += sizeof(Dyn)) {
				Dyn d;
				read_at(off, &d);
				if (d.tag == DT_REL || d.tag == DT_RELA || d.tag == DT_TEXTREL || d.tag == DT_JMPREL)
					return fail("the vDSO needs dynamic relocations");
			}
		}
	}
	if (loads != 1)
		return fail("the vDSO must have exactly one loadable segment");

	Shdr strtab;
	if (!read_at(eh.shoff + eh.shstrndx * eh.shentsize, &strtab))
		return fail("no section-name table");
	uint32_t alt_off = 0, alt_len = 0;
	std::vector<std::pair<std::string, uint32_t>> syms;
	for (unsigned i = 0; i < eh.shnum; i++) {
		Shdr sh;
		if (!read_at(eh.shoff + i * eh.shentsize, &sh))
			return fail("truncated section headers");
		if (!std::strcmp(string_at(strtab.offset, strtab.size, sh.name), ".altinstructions")) {
			alt_off = sh.offset;
			alt_len = sh.size;
		}
		if (sh.type == SHT_DYNSYM) {
			Shdr names;
			if (!read_at(eh.shoff + sh.link * eh.shentsize, &names))
				return fail("no dynamic string table");
			for (uint32_t off = sh.offset; off + sizeof(Sym) <= sh.offset + sh.size; off += sizeof(Sym)) {
				Sym s;
				read_at(off, &s);
				syms.emplace_back(string_at(names.offset, names.size, s.name), s.value);
			}
		}
	}
	const struct {
		const char *name;
		uint32_t value;
	} fixed[] = {{"__kernel_vsyscall", 0x560}, {"__kernel_sigreturn", 0x574}, {"__kernel_rt_sigreturn", 0x580}};
	for (const auto &f : fixed) {
		bool found = false;
		for (const auto &s : syms)
			found |= s.first == f.name && s.second == f.value;
		if (!found) {
			std::fprintf(stderr, "vdso2c: %s is not exported at %#x\n", f.name, f.value);
			return 1;
		}
	}
	// Each system call's int $0x80 ends where the kernel expects the landing pads.
	for (uint32_t landing : {0x569u, 0x57cu, 0x587u})
		if (image.size() < landing || image[landing - 2] != 0xcd || image[landing - 1] != 0x80)
			return fail("an int $0x80 does not end at its landing pad");

	image.resize(size, 0);
	std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
						       static_cast<std::streamsize>(image.size()));
	std::ofstream h(argv[4]);
	h << "// Generated by vdso2c from the linked vDSO: its layout.\n#pragma once\n\n"
	  << "constexpr unsigned long VDSO32_IMAGE_SIZE = " << size << ";\n"
	  << "constexpr unsigned long VDSO32_ALT_OFFSET = " << alt_off << ";\n"
	  << "constexpr unsigned long VDSO32_ALT_LENGTH = " << alt_len << ";\n"
	  << "extern \"C\" const unsigned char vdso32_image_data[];\n";
	std::ofstream s(argv[5]);
	s << "/* Generated by vdso2c: the vDSO image the kernel carries. */\n"
	  << "\t.section .rodata.vdso32, \"a\"\n\t.balign 4096\n\t.globl vdso32_image_data\n"
	  << "vdso32_image_data:\n\t.incbin \"" << argv[3] << "\"\n"
	  << "\t.size vdso32_image_data, " << size << "\n"
	  << "\t.section .note.GNU-stack, \"\", @progbits\n";
	return h && s ? 0 : 1;
}
