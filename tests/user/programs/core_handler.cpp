// A core-dump handler for pipe patterns: "core_handler DIR ARGS...". It
// writes DIR/args (its arguments after DIR, a line each, then its own core
// limit and whether descriptor 3 is open), copies its standard input to
// DIR/core, and creates DIR/done last, just before it exits and so closes
// its input.
#include <user/printf.h>
#include <user/start.h>
#include <user/string.h>
#include <user/sys.h>

namespace {
constexpr int O_WRONLY_CREAT_TRUNC = 0x241;

void path_in(char *out, size_t size, const char *dir, const char *name) { snprintf(out, size, "%s/%s", dir, name); }

bool write_all(int fd, const char *p, size_t n)
{
	while (n) {
		const ssize_t w = sys_write(fd, p, n);
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}
} // namespace

int main(int argc, char **argv, char **)
{
	if (argc < 2)
		return 2;
	const char *dir = argv[1];
	char path[256];
	path_in(path, sizeof(path), dir, "core");
	int fd = sys_open(path, O_WRONLY_CREAT_TRUNC, 0600);
	if (fd < 0)
		return 3;
	static char buf[16384];
	for (;;) {
		const ssize_t n = sys_read(0, buf, sizeof(buf));
		if (n <= 0)
			break;
		if (!write_all(fd, buf, static_cast<size_t>(n)))
			return 4;
	}
	sys_close(fd);

	path_in(path, sizeof(path), dir, "args");
	fd = sys_open(path, O_WRONLY_CREAT_TRUNC, 0600);
	if (fd < 0)
		return 5;
	char line[300];
	for (int i = 2; i < argc; i++) {
		const int n = snprintf(line, sizeof(line), "%s\n", argv[i]);
		write_all(fd, line, static_cast<size_t>(n));
	}
	unsigned long long lim[2] = {};
	syscall(SYS_prlimit64, 0, 4 /* RLIMIT_CORE */, nullptr, lim);
	struct stat64 st;
	const int n = snprintf(line, sizeof(line), "limit=%llu\nfd3=%s\n", lim[0], sys_fstat64(3, &st) ? "closed" : "open");
	write_all(fd, line, static_cast<size_t>(n));
	sys_close(fd);

	// Long enough after the end of the input that a dumper not waiting for
	// the handler has gone on.
	const struct old_timespec32 pause = {0, 200 * 1000 * 1000};
	sys_nanosleep(&pause, nullptr);
	path_in(path, sizeof(path), dir, "done");
	fd = sys_open(path, O_WRONLY_CREAT_TRUNC, 0600);
	sys_close(fd);
	return 0;
}
