// gen-insn-attr: turns the x86 opcode map text (x86-opcode-map.txt) into the
// attribute tables of the instruction decoder.
//
// Usage: gen-insn-attr MAP OUTPUT
//
// This is an ordinary host program run during the build; the file format is
// described at the top of the map.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Attribute word layout; must match arch/x86/include/x86/inat.h.
constexpr uint32_t ESC_OFFS = 5, GRP_OFFS = 7, IMM_OFFS = 12;
constexpr uint32_t MODRM = 1u << 15, FORCE64 = 1u << 16, SCNDIMM = 1u << 17,
		   MOFFSET = 1u << 18, VARIANT = 1u << 19, VEXOK = 1u << 20,
		   VEXONLY = 1u << 21, EVEXONLY = 1u << 22, NO_REX2 = 1u << 23,
		   EVEX_SCALABLE = 1u << 25;
constexpr int MAX_GROUPS = 31, MAX_MAPS = 31, VARIANTS = 4;

struct table {
	uint32_t w[VARIANTS][256] = {};
	bool used[VARIANTS] = {};
	bool defined[VARIANTS][256] = {};
};

// Tables by kind: escapes 0-3 (0 = one-byte map), VEX/EVEX maps 4-31,
// groups 1-31.
table escapes[4];
table avx_maps[MAX_MAPS + 1];
table groups[MAX_GROUPS + 1];
std::map<std::string, int> group_ids;
int nr_groups;

std::string map_path;
int line_no;

[[noreturn]] void fail(const std::string &msg)
{
	std::fprintf(stderr, "%s:%d: %s\n", map_path.c_str(), line_no, msg.c_str());
	std::exit(1);
}

int group_id(const std::string &name)
{
	auto it = group_ids.find(name);
	if (it != group_ids.end())
		return it->second;
	if (nr_groups == MAX_GROUPS)
		fail("too many groups");
	group_ids[name] = ++nr_groups;
	return nr_groups;
}

const std::map<std::string, uint32_t> prefix_names = {
	{"opsize", 1}, {"repe", 2}, {"repne", 3}, {"lock", 4}, {"cs", 5}, {"ds", 6},
	{"es", 7}, {"fs", 8}, {"gs", 9}, {"ss", 10}, {"addrsize", 11}, {"rex", 12},
	{"vex2", 13}, {"vex3", 14}, {"evex", 15}, {"rex2", 16},
};

// Operand syntax of the processor manuals: an upper-case addressing method
// followed by a lower-case operand type (Eb, Gv, Vx, Ib ...). Anything else
// (AL, eAX, DX, 1 ...) names a fixed register or value.
uint32_t operand_attr(const std::string &op, uint32_t attr)
{
	if (op.size() < 2 || op[0] < 'A' || op[0] > 'Z' || op[1] < 'a' || op[1] > 'z')
		return attr;
	const std::string type = op.substr(1);
	auto imm = [&](uint32_t kind) {
		if (attr & (7u << IMM_OFFS)) {
			if (kind != 1)
				fail("second immediate must be a byte: " + op);
			return attr | SCNDIMM;
		}
		return attr | (kind << IMM_OFFS);
	};
	switch (op[0]) {
	case 'C': case 'D': case 'E': case 'G': case 'M': case 'N': case 'P':
	case 'Q': case 'R': case 'S': case 'T': case 'U': case 'V': case 'W':
		return attr | MODRM;
	case 'I':
		if (type == "b")
			return imm(1);
		if (type == "w")
			return imm(2);
		if (type == "d")
			return imm(3);
		if (type == "q")
			return imm(4);
		if (type == "z")
			return imm(6);
		if (type == "v")
			return imm(7);
		fail("unknown immediate " + op);
	case 'J':
		if (type == "b")
			return imm(1);
		if (type == "z")
			return imm(6);
		fail("unknown relative offset " + op);
	case 'A':
		if (type == "p")
			return imm(5);
		fail("unknown direct address " + op);
	case 'O':
		return attr | MOFFSET;
	case 'L': // register in the top bits of a trailing byte
		return imm(1);
	default: // H, B (VEX.vvvv), X, Y (string operands), F (flags)
		return attr;
	}
}

uint32_t flag_attr(const std::string &flag, uint32_t attr)
{
	auto value = [&]() { return flag.substr(flag.find('=') + 1); };
	if (flag == "+vex")
		return attr | VEXOK;
	if (flag == "+vexonly")
		return attr | VEXOK | VEXONLY;
	if (flag == "+evex") // EVEX form only
		return attr | VEXOK | VEXONLY | EVEXONLY;
	if (flag == "+f64")
		return attr | FORCE64;
	if (flag == "+norex2")
		return attr | NO_REX2;
	if (flag == "+scalable")
		return attr | EVEX_SCALABLE;
	if (flag == "+modrm")
		return attr | MODRM;
	if (flag.rfind("+pfx=", 0) == 0) {
		auto it = prefix_names.find(value());
		if (it == prefix_names.end())
			fail("unknown prefix " + flag);
		return attr | it->second;
	}
	if (flag.rfind("+esc=", 0) == 0) {
		int e = std::atoi(value().c_str());
		if (e < 1 || e > 3)
			fail("bad escape " + flag);
		return attr | (uint32_t)e << ESC_OFFS;
	}
	if (flag.rfind("+grp=", 0) == 0)
		return attr | MODRM | (uint32_t)group_id(value()) << GRP_OFFS;
	fail("unknown flag " + flag);
}

// One alternative: [66:|f3:|f2:] mnemonic [operands] [+flags].
void parse_alternative(const std::string &text, int *variant, uint32_t *attr)
{
	std::istringstream in(text);
	std::string word;
	*variant = 0;
	*attr = 0;
	if (!(in >> word))
		fail("empty alternative");
	if (word == "66:" || word == "f3:" || word == "f2:") {
		*variant = word == "66:" ? 1 : word == "f3:" ? 2 : 3;
		if (!(in >> word))
			fail("prefix without an instruction");
	}
	// word is the mnemonic
	bool operands_seen = false;
	while (in >> word) {
		if (word[0] == '+') {
			*attr = flag_attr(word, *attr);
			continue;
		}
		if (operands_seen)
			fail("operands must be one comma-separated word: " + word);
		operands_seen = true;
		std::stringstream ops(word);
		std::string op;
		while (std::getline(ops, op, ','))
			*attr = operand_attr(op, *attr);
	}
}

int hexval(const std::string &s, int max)
{
	char *end;
	long v = std::strtol(s.c_str(), &end, 16);
	if (s.empty() || *end || v < 0 || v > max)
		fail("bad index " + s);
	return (int)v;
}

void parse_row(table *t, const std::string &line, int max_index, bool legacy)
{
	std::istringstream in(line);
	std::string index;
	in >> index;
	int lo, hi;
	auto dash = index.find('-');
	if (dash == std::string::npos) {
		lo = hi = hexval(index, max_index);
	} else {
		lo = hexval(index.substr(0, dash), max_index);
		hi = hexval(index.substr(dash + 1), max_index);
		if (hi < lo)
			fail("bad range " + index);
	}
	std::string rest;
	std::getline(in, rest);
	std::vector<std::string> alts;
	size_t pos = 0, bar;
	while ((bar = rest.find('|', pos)) != std::string::npos) {
		alts.push_back(rest.substr(pos, bar - pos));
		pos = bar + 1;
	}
	alts.push_back(rest.substr(pos));

	bool has_variants = false;
	uint32_t words[VARIANTS] = {};
	bool present[VARIANTS] = {};
	for (auto &a : alts) {
		int v;
		uint32_t attr;
		parse_alternative(a, &v, &attr);
		if (present[v])
			fail("two alternatives for one prefix");
		present[v] = true;
		words[v] = attr;
		if (v)
			has_variants = true;
	}
	if (has_variants) {
		words[0] |= VARIANT;
		// Legacy encodings with a prefix the row does not name: the
		// untagged form's operands, never valid under VEX.
		for (int v = 1; legacy && v < VARIANTS; v++) {
			if (!present[v]) {
				words[v] = words[0] & ~(VARIANT | VEXOK);
				present[v] = true;
			}
		}
	}
	for (int i = lo; i <= hi; i++) {
		for (int v = 0; v < VARIANTS; v++) {
			if (!present[v] && !(v == 0 && has_variants))
				continue;
			if (t->defined[v][i])
				fail("opcode defined twice");
			t->defined[v][i] = true;
			t->w[v][i] = words[v];
			if (words[v])
				t->used[v] = true;
		}
	}
}

void parse_map(const char *path)
{
	map_path = path;
	std::ifstream in(path);
	if (!in)
		fail("cannot open");
	std::string line;
	table *cur = nullptr;
	int max_index = 255;
	bool legacy = true;
	while (std::getline(in, line)) {
		line_no++;
		auto hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		std::istringstream words(line);
		std::string first, name;
		if (!(words >> first))
			continue;
		if (first == "map") {
			words >> name;
			max_index = 255;
			legacy = name.rfind("vex", 0) != 0;
			if (name == "primary")
				cur = &escapes[0];
			else if (name == "0f")
				cur = &escapes[1];
			else if (name == "0f38")
				cur = &escapes[2];
			else if (name == "0f3a")
				cur = &escapes[3];
			else if (name.rfind("vex", 0) == 0) {
				int m = std::atoi(name.c_str() + 3);
				if (m < 4 || m > MAX_MAPS)
					fail("bad VEX map " + name);
				cur = &avx_maps[m];
			} else
				fail("unknown map " + name);
		} else if (first == "group") {
			if (!(words >> name))
				fail("group without a name");
			cur = &groups[group_id(name)];
			max_index = 7;
			legacy = true;
		} else if (first == "end") {
			cur = nullptr;
		} else {
			if (!cur)
				fail("row outside a map or group");
			parse_row(cur, line, max_index, legacy);
		}
	}
}

void emit_table(FILE *out, const char *name, const uint32_t *w, int n)
{
	std::fprintf(out, "static const insn_attr_t %s[%d] = {\n", name, n);
	for (int i = 0; i < n; i++)
		std::fprintf(out, "%s0x%08x,%s", i % 8 ? " " : "\t", w[i], i % 8 == 7 || i == n - 1 ? "\n" : "");
	std::fprintf(out, "};\n\n");
}

void emit_index(FILE *out, const char *name, int rows, const std::vector<std::string> &cells)
{
	std::fprintf(out, "static const insn_attr_t *const %s[%d][%d] = {\n", name, rows, VARIANTS);
	for (int r = 0; r < rows; r++) {
		std::fprintf(out, "\t{");
		for (int v = 0; v < VARIANTS; v++)
			std::fprintf(out, "%s%s", v ? ", " : "", cells[r * VARIANTS + v].c_str());
		std::fprintf(out, "},\n");
	}
	std::fprintf(out, "};\n\n");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s MAP OUTPUT\n", argv[0]);
		return 2;
	}
	parse_map(argv[1]);
	const std::string tmp = std::string(argv[2]) + ".tmp";
	FILE *out = std::fopen(tmp.c_str(), "w");
	if (!out) {
		std::perror(tmp.c_str());
		return 1;
	}
	std::fprintf(out, "// Generated by gen-insn-attr from x86-opcode-map.txt; do not edit.\n\n");
	emit_table(out, "inat_primary_table", escapes[0].w[0], 256);

	char name[64];
	std::vector<std::string> esc_cells(4 * VARIANTS, "nullptr");
	for (int e = 1; e <= 3; e++) {
		for (int v = 0; v < VARIANTS; v++) {
			// Every escape has all four prefix tables.
			std::snprintf(name, sizeof(name), "inat_escape_table_%d_%d", e, v);
			emit_table(out, name, escapes[e].w[v], 256);
			esc_cells[e * VARIANTS + v] = name;
		}
	}
	emit_index(out, "inat_escape_tables", 4, esc_cells);

	std::vector<std::string> grp_cells((MAX_GROUPS + 1) * VARIANTS, "nullptr");
	for (int g = 1; g <= nr_groups; g++) {
		for (int v = 0; v < VARIANTS; v++) {
			if (!groups[g].used[v])
				continue;
			std::snprintf(name, sizeof(name), "inat_group_table_%d_%d", g, v);
			emit_table(out, name, groups[g].w[v], 8);
			grp_cells[g * VARIANTS + v] = name;
		}
	}
	emit_index(out, "inat_group_tables", MAX_GROUPS + 1, grp_cells);

	std::vector<std::string> avx_cells((MAX_MAPS + 1) * VARIANTS, "nullptr");
	for (int m = 1; m <= 3; m++)
		for (int v = 0; v < VARIANTS; v++)
			avx_cells[m * VARIANTS + v] = esc_cells[m * VARIANTS + v];
	for (int m = 4; m <= MAX_MAPS; m++) {
		for (int v = 0; v < VARIANTS; v++) {
			if (!avx_maps[m].used[v])
				continue;
			std::snprintf(name, sizeof(name), "inat_avx_table_%d_%d", m, v);
			emit_table(out, name, avx_maps[m].w[v], 256);
			avx_cells[m * VARIANTS + v] = name;
		}
	}
	emit_index(out, "inat_avx_tables", MAX_MAPS + 1, avx_cells);

	if (std::fclose(out) || std::rename(tmp.c_str(), argv[2])) {
		std::perror(argv[2]);
		return 1;
	}
	return 0;
}
