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

// How an alternative may be encoded: legacy, VEX, EVEX (a set of these).
// The EVEX form of an operation that also has a VEX form goes with the VEX
// form; an EVEX form that stands alone is its own alternative.
constexpr unsigned ENC_LEGACY = 1, ENC_VEX = 2, ENC_EVEX = 4;
// Which VEX/EVEX.W values an alternative covers.
constexpr unsigned W0 = 1, W1 = 2;

// One alternative of a row: its attribute word without the encoding
// permissions, the encodings it takes and the W values it covers.
struct form {
	int variant = 0;
	uint32_t attr = 0;
	unsigned enc = 0; // 0 until an encoding flag is seen
	unsigned w = W0 | W1;
	std::string mnemonic;
};

void set_encoding(form *f, unsigned enc, const std::string &flag)
{
	if (f->enc)
		fail("two encoding flags: " + flag);
	f->enc = enc;
}

void flag_attr(const std::string &flag, form *f)
{
	auto value = [&]() { return flag.substr(flag.find('=') + 1); };
	uint32_t &attr = f->attr;
	if (flag == "+vex")
		set_encoding(f, ENC_LEGACY | ENC_VEX, flag);
	else if (flag == "+vexonly")
		set_encoding(f, ENC_VEX, flag);
	else if (flag == "+vexform") // VEX, and no EVEX form of it
		set_encoding(f, ENC_VEX, flag);
	else if (flag == "+evex") // EVEX form only
		set_encoding(f, ENC_EVEX, flag);
	else if (flag == "+w0" || flag == "+w1") {
		if (f->w != (W0 | W1))
			fail("two W flags: " + flag);
		f->w = flag == "+w0" ? W0 : W1;
	} else if (flag == "+f64")
		attr |= FORCE64;
	else if (flag == "+norex2")
		attr |= NO_REX2;
	else if (flag == "+scalable")
		attr |= EVEX_SCALABLE;
	else if (flag == "+modrm")
		attr |= MODRM;
	else if (flag.rfind("+pfx=", 0) == 0) {
		auto it = prefix_names.find(value());
		if (it == prefix_names.end())
			fail("unknown prefix " + flag);
		attr |= it->second;
	} else if (flag.rfind("+esc=", 0) == 0) {
		int e = std::atoi(value().c_str());
		if (e < 1 || e > 3)
			fail("bad escape " + flag);
		attr |= (uint32_t)e << ESC_OFFS;
	} else if (flag.rfind("+grp=", 0) == 0)
		attr |= MODRM | (uint32_t)group_id(value()) << GRP_OFFS;
	else
		fail("unknown flag " + flag);
}

// The permission bits for a set of encodings. The tables hold one word
// for the legacy, VEX and EVEX forms of an opcode and prefix, so a word
// that allows the legacy form allows every VEX/EVEX form the row names,
// and one that allows VEX allows EVEX too.
uint32_t encoding_attr(unsigned enc)
{
	if (enc & ENC_LEGACY)
		return enc & (ENC_VEX | ENC_EVEX) ? VEXOK : 0;
	if (enc & ENC_VEX)
		return VEXOK | VEXONLY;
	return VEXOK | VEXONLY | EVEXONLY;
}

// One alternative: [66:|f3:|f2:] mnemonic [operands] [+flags].
form parse_alternative(const std::string &text, bool legacy)
{
	std::istringstream in(text);
	std::string word;
	form f;
	if (!(in >> word))
		fail("empty alternative");
	if (word == "66:" || word == "f3:" || word == "f2:") {
		f.variant = word == "66:" ? 1 : word == "f3:" ? 2 : 3;
		if (!(in >> word))
			fail("prefix without an instruction");
	}
	f.mnemonic = word;
	bool operands_seen = false;
	while (in >> word) {
		if (word[0] == '+') {
			flag_attr(word, &f);
			continue;
		}
		if (operands_seen)
			fail("operands must be one comma-separated word: " + word);
		operands_seen = true;
		std::stringstream ops(word);
		std::string op;
		while (std::getline(ops, op, ','))
			f.attr = operand_attr(op, f.attr);
	}
	if (!f.enc) {
		if (!legacy)
			fail("a VEX/EVEX map entry needs +vexonly, +vexform or +evex: " + f.mnemonic);
		f.enc = ENC_LEGACY;
	}
	if (f.w != (W0 | W1) && !(f.enc & (ENC_VEX | ENC_EVEX)))
		fail("a W flag on a legacy form: " + f.mnemonic);
	return f;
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

	// Alternatives for one prefix are the forms of the opcode under that
	// prefix (legacy, VEX, EVEX, W0, W1); they must agree on everything
	// that decides the length, and no two may claim the same encoding
	// and W value.
	bool has_variants = false;
	uint32_t words[VARIANTS] = {};
	bool present[VARIANTS] = {};
	std::vector<form> forms[VARIANTS];
	for (auto &a : alts) {
		form f = parse_alternative(a, legacy);
		for (auto &g : forms[f.variant]) {
			if (g.attr != f.attr)
				fail("forms of one prefix differ in layout: " + g.mnemonic + ", " + f.mnemonic);
			if ((g.enc & f.enc) && (g.w & f.w))
				fail("two alternatives for one prefix, encoding and W: " + g.mnemonic + ", " + f.mnemonic);
		}
		forms[f.variant].push_back(f);
		if (f.variant)
			has_variants = true;
	}
	for (int v = 0; v < VARIANTS; v++) {
		if (forms[v].empty())
			continue;
		unsigned enc = 0;
		for (auto &f : forms[v])
			enc |= f.enc;
		present[v] = true;
		words[v] = forms[v][0].attr | encoding_attr(enc);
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
