// Reading /proc for the in-kernel tests.
#include <kavro/errno.h>
#include <kavro/file.h>
#include <kavro/fs.h>
#include <kavro/init_syscalls.h>
#include <kavro/read_write.h>
#include <kavro/string.h>

#include "proc_files.h"

// Mounts /proc once for every case.
bool proc_mounted()
{
	static bool mounted;
	if (!mounted) {
		init_mkdir("/proc", 0555);
		mounted = init_mount("proc", "/proc", "proc", 0, nullptr) == 0;
	}
	return mounted;
}

// Reads the whole file into buf (terminated); the length, or an error.
long read_file(const char *path, char *buf, size_t size, size_t chunk)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	long total = 0;
	if (!chunk)
		chunk = size - 1;
	for (;;) {
		size_t want = size - 1 - static_cast<size_t>(total);
		if (want > chunk)
			want = chunk;
		if (!want)
			break;
		const ssize_t n = kernel_read(f, buf + total, want, &pos);
		if (n < 0) {
			total = n;
			break;
		}
		if (n == 0)
			break;
		total += n;
	}
	fput(f);
	if (total >= 0)
		buf[total] = '\0';
	return total;
}

namespace {
bool collect(struct dir_context *ctx, const char *name, int namlen, s64, u64, unsigned int)
{
	struct listing *l = container_of(ctx, struct listing, ctx);
	if (l->len + static_cast<size_t>(namlen) + 2 >= sizeof(l->names) || l->room == 0)
		return false;
	l->room--;
	// A name listed twice means the listing went back over itself.
	const size_t n = static_cast<size_t>(namlen);
	for (size_t at = 0; at + n < l->len; at++) {
		if ((at == 0 || l->names[at - 1] == ' ') && l->names[at + n] == ' ' && memcmp(l->names + at, name, n) == 0) {
			l->repeated = true;
			break;
		}
	}
	memcpy(l->names + l->len, name, static_cast<size_t>(namlen));
	l->len += static_cast<size_t>(namlen);
	l->names[l->len++] = ' ';
	l->names[l->len] = '\0';
	l->count++;
	return true;
}
} // namespace

int list_dir(const char *path, struct listing *l)
{
	*l = {};
	l->ctx.actor = collect;
	struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	// Like getdents with a small buffer: a few names per call, calls until
	// one adds none. A listing that never ends is an error.
	int err = 0;
	for (int round = 0;; round++) {
		if (round == 1000) {
			err = -ELOOP;
			break;
		}
		const int before = l->count;
		l->room = 3;
		err = iterate_dir(f, &l->ctx);
		if (err < 0 || l->count == before)
			break;
	}
	if (err >= 0 && l->repeated)
		err = -ELOOP;
	fput(f);
	return err;
}


struct file *debugfs_test_open(const char *path, unsigned int flags)
{
	static bool mounted;
	if (!mounted) {
		init_mkdir("/kt_debugfs", 0700);
		mounted = init_mount("debugfs", "/kt_debugfs", "debugfs", 0, nullptr) == 0;
	}
	char full[128] = "/kt_debugfs/";
	strlcat(full, path, sizeof(full));
	return filp_open(full, flags, 0);
}

long write_file(const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	const ssize_t n = kernel_write(f, text, len, &pos);
	fput(f);
	return n;
}
