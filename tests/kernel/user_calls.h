// Calling system-call wrappers from in-kernel tests with arguments in user
// memory: a page of names and two pages of data at fixed user addresses.
#pragma once

#include <kavro/string.h>
#include <x86/ptrace.h>
#include "deferred_files.h"
#include "user_pages.h"

namespace ktest_user {

// Calls a wrapper with the six argument registers.
inline long call(long (*fn)(const struct pt_regs *), unsigned long bx, unsigned long cx = 0, unsigned long dx = 0,
		 unsigned long si = 0, unsigned long di = 0, unsigned long bp = 0)
{
	struct pt_regs regs = {};
	regs.bx = bx;
	regs.cx = cx;
	regs.dx = dx;
	regs.si = si;
	regs.di = di;
	regs.bp = bp;
	return fn(&regs);
}

// A page of names at base and two data pages after it; unmapped lies
// beyond, for -EFAULT cases.
struct call_area {
	unsigned long base;
	char *names;
	char *buf;
	unsigned long next = 0;
	bool ok;
	explicit call_area(unsigned long at) : base(at)
	{
		names = static_cast<char *>(map_user_page(base));
		buf = static_cast<char *>(map_user_page(base + 0x1000));
		ok = names && buf;
	}
	~call_area()
	{
		unmap_user_page(base);
		unmap_user_page(base + 0x1000);
	}
	call_area(const call_area &) = delete;
	call_area &operator=(const call_area &) = delete;
	// A user copy of s.
	unsigned long name(const char *s)
	{
		const unsigned long at = next;
		strcpy(names + at, s);
		next += strlen(s) + 1;
		return base + at;
	}
	// The user address of the data page and one that is not mapped.
	unsigned long ubuf() const { return base + 0x1000; }
	unsigned long unmapped() const { return base + 0x10000; }
};

} // namespace ktest_user

#include <kavro/cred.h>
#include <kavro/fdtable.h>
#include <kavro/file.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>

namespace ktest_user {

// Gives the test a private, empty descriptor table for its scope.
struct private_fd_table {
	struct files_struct *saved, *mine;
	private_fd_table() : saved(current->files)
	{
		mine = dup_fd(current_files(), nullptr);
		current->files = IS_ERR(mine) ? saved : mine;
	}
	~private_fd_table()
	{
		current->files = saved;
		if (!IS_ERR(mine))
			put_files_struct(mine);
		release_deferred_files();
	}
};

// Runs the scope as an ordinary user: every id (real, effective, saved and
// file-system) becomes id and no capability is left.
struct user_scope {
	const struct cred *saved = nullptr;
	explicit user_scope(u32 id)
	{
		struct cred *c = prepare_creds();
		if (!c)
			return;
		c->uid = c->euid = c->suid = c->fsuid = kuid_t{id};
		c->gid = c->egid = c->sgid = c->fsgid = kgid_t{id};
		c->caps_effective = c->caps_permitted = 0;
		saved = override_creds(c);
		put_cred(c);
	}
	~user_scope()
	{
		if (saved)
			revert_creds(saved);
	}
	bool ok() const { return saved != nullptr; }
};

} // namespace ktest_user
