// Packs a cpio archive in the new ASCII format ("070701") from a list, for
// initial RAM file systems.
//
//   mkcpio [-o OUT] LIST        writes the archive to OUT (default: standard output)
//
// LIST has one entry a line ('#' starts a comment, empty lines are skipped):
//   dir PATH MODE
//   file PATH HOSTFILE MODE
//   node PATH c|b MAJOR MINOR MODE
//   symlink PATH TARGET
// MODE is octal permission bits. PATH is the name inside the archive; a
// leading '/' is dropped, and "." or ".." components or empty names are
// refused. Directories above an entry that the list has not named yet are added
// first (mode 0755); a directory listed after something inside it keeps that
// mode. Every member is owned by 0:0 with time 0 and its own
// inode number, so the same list always gives the same bytes. The archive
// ends with the "TRAILER!!!" member and zero padding to a multiple of 512.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned S_IFDIR_ = 0040000, S_IFREG_ = 0100000, S_IFLNK_ = 0120000,
		   S_IFCHR_ = 0020000, S_IFBLK_ = 0060000;

struct writer {
	std::string out;
	unsigned next_ino = 1;

	void pad4()
	{
		while (out.size() % 4)
			out.push_back('\0');
	}

	void member(const std::string &name, unsigned mode, unsigned nlink, const std::string &data,
		    unsigned rmajor = 0, unsigned rminor = 0, bool trailer = false)
	{
		char hdr[111];
		snprintf(hdr, sizeof(hdr),
			 "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			 trailer ? 0 : next_ino++, mode, 0u, 0u, nlink, 0u,
			 static_cast<unsigned>(data.size()), 0u, 0u, rmajor, rminor,
			 static_cast<unsigned>(name.size() + 1), 0u);
		out.append(hdr, 110);
		out.append(name);
		out.push_back('\0');
		pad4();
		out.append(data);
		pad4();
	}
};

[[noreturn]] void fail(const std::string &where, const std::string &why)
{
	std::cerr << "mkcpio: " << where << ": " << why << "\n";
	exit(1);
}

// The archive name of a path, or an error.
std::string archive_name(const std::string &path, const std::string &where)
{
	size_t i = path.find_first_not_of('/');
	std::string name = i == std::string::npos ? "" : path.substr(i);
	if (name.empty())
		fail(where, "empty name");
	std::stringstream parts(name);
	std::string part;
	while (std::getline(parts, part, '/'))
		if (part.empty() || part == "." || part == "..")
			fail(where, "name \"" + path + "\" is not a plain path");
	if (name.back() == '/')
		fail(where, "name \"" + path + "\" ends with '/'");
	if (name.size() > 4095)
		fail(where, "name too long");
	return name;
}

// A number field of the list: octal modes up to 07777, device numbers in any
// base up to 0xfffff.
unsigned number(const std::string &s, int base, unsigned long max, const std::string &where)
{
	char *end;
	unsigned long v = strtoul(s.c_str(), &end, base);
	if (s.empty() || *end || v > max)
		fail(where, "bad " + std::string(base == 8 ? "mode" : "number") + " \"" + s + "\"");
	return static_cast<unsigned>(v);
}

unsigned octal(const std::string &s, const std::string &where)
{
	return number(s, 8, 07777, where);
}

} // namespace

int main(int argc, char **argv)
{
	std::string out_path, list_path;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-o") && i + 1 < argc)
			out_path = argv[++i];
		else if (list_path.empty())
			list_path = argv[i];
		else
			fail("usage", "mkcpio [-o OUT] LIST");
	}
	if (list_path.empty())
		fail("usage", "mkcpio [-o OUT] LIST");
	std::ifstream list(list_path);
	if (!list)
		fail(list_path, "cannot read");

	writer w;
	std::set<std::string> dirs, names;
	auto parents = [&](const std::string &name) {
		for (size_t slash = name.find('/'); slash != std::string::npos;
		     slash = name.find('/', slash + 1)) {
			std::string dir = name.substr(0, slash);
			if (dirs.insert(dir).second) {
				names.insert(dir);
				w.member(dir, S_IFDIR_ | 0755, 2, "");
			}
		}
	};

	std::string line;
	for (int lineno = 1; std::getline(list, line); lineno++) {
		std::string where = list_path + ":" + std::to_string(lineno);
		if (size_t hash = line.find('#'); hash != std::string::npos)
			line.erase(hash);
		std::istringstream in(line);
		std::vector<std::string> f;
		for (std::string word; in >> word;)
			f.push_back(word);
		if (f.empty())
			continue;
		const std::string &kind = f[0];
		size_t want = kind == "dir" ? 3 : kind == "file" ? 4 : kind == "node" ? 6 : kind == "symlink" ? 3 : 0;
		if (!want)
			fail(where, "unknown entry \"" + kind + "\"");
		if (f.size() != want)
			fail(where, "\"" + kind + "\" takes " + std::to_string(want - 1) + " fields");
		std::string name = archive_name(f[1], where);
		if (kind == "dir" && dirs.count(name))
			continue; // already made as a parent
		if (!names.insert(name).second)
			fail(where, "\"" + name + "\" is listed twice");
		parents(name);
		if (kind == "dir") {
			dirs.insert(name);
			w.member(name, S_IFDIR_ | octal(f[2], where), 2, "");
		} else if (kind == "file") {
			std::ifstream file(f[2], std::ios::binary);
			if (!file)
				fail(where, "cannot read \"" + f[2] + "\"");
			std::ostringstream data;
			data << file.rdbuf();
			w.member(name, S_IFREG_ | octal(f[3], where), 1, data.str());
		} else if (kind == "node") {
			if (f[2] != "c" && f[2] != "b")
				fail(where, "a node is c or b");
			unsigned type = f[2] == "c" ? S_IFCHR_ : S_IFBLK_;
			w.member(name, type | octal(f[5], where), 1, "", number(f[3], 0, 0xfffff, where),
				 number(f[4], 0, 0xfffff, where));
		} else {
			if (f[2].empty() || f[2].size() > 4096)
				fail(where, "bad symbolic-link target");
			w.member(name, S_IFLNK_ | 0777, 1, f[2]);
		}
	}
	w.member("TRAILER!!!", 0, 1, "", 0, 0, true);
	while (w.out.size() % 512)
		w.out.push_back('\0');

	if (out_path.empty()) {
		std::cout.write(w.out.data(), w.out.size());
		return std::cout ? 0 : 1;
	}
	std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
	out.write(w.out.data(), w.out.size());
	out.close();
	if (!out)
		fail(out_path, "cannot write");
	return 0;
}
