// Runs a test's body as a caller without any effective capability: the
// current task's credentials are overridden by a copy whose effective set
// is empty, and restored at the end of the scope.
#pragma once

#include <kavro/cred.h>

struct unprivileged_scope {
	const struct cred *saved = nullptr;
	unprivileged_scope()
	{
		struct cred *c = prepare_creds();
		if (!c)
			return;
		c->caps_effective = 0;
		saved = override_creds(c);
		put_cred(c);
	}
	~unprivileged_scope()
	{
		if (saved)
			revert_creds(saved);
	}
	bool ok() const { return saved != nullptr; }
};
