#include <gtest/gtest.h>

#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/security.h>
#include <kavro/user_namespace.h>

namespace {

constexpr kernel_cap_t bit(int cap) { return 1ull << cap; }

// init_user_ns <- child (owned by uid 1000) <- grandchild (owned by 2000).
struct user_namespace child_ns = {&init_user_ns, 1, {1000}, {}, {}, nullptr, {}};
struct user_namespace grandchild_ns = {&child_ns, 2, {2000}, {}, {}, nullptr, {}};
struct user_namespace sibling_ns = {&init_user_ns, 1, {3000}, {}, {}, nullptr, {}};

struct cred make_cred(u32 euid, struct user_namespace *ns, kernel_cap_t effective)
{
	struct cred c = {};
	c.uid = c.euid = c.suid = c.fsuid = kuid_t{euid};
	c.user_ns = ns;
	c.caps_effective = c.caps_permitted = effective;
	c.caps_bounding = CAP_VALID_MASK;
	return c;
}

TEST(CapabilityRules, CapableTable)
{
	const struct {
		u32 euid;
		struct user_namespace *cred_ns;
		kernel_cap_t effective;
		struct user_namespace *target;
		int cap;
		int expect;
	} cases[] = {
		// In the credentials' own namespace the effective set decides.
		{0, &init_user_ns, CAP_VALID_MASK, &init_user_ns, CAP_SYS_ADMIN, 0},
		{0, &init_user_ns, bit(CAP_SETUID), &init_user_ns, CAP_SYS_ADMIN, -EPERM},
		{0, &init_user_ns, bit(40), &init_user_ns, 40, 0},
		// An ancestor's capability reaches every descendant namespace.
		{0, &init_user_ns, bit(CAP_SYS_ADMIN), &grandchild_ns, CAP_SYS_ADMIN, 0},
		{0, &init_user_ns, 0, &grandchild_ns, CAP_SYS_ADMIN, -EPERM},
		// The owner of a child namespace holds everything in it and below.
		{1000, &init_user_ns, 0, &child_ns, CAP_SYS_ADMIN, 0},
		{1000, &init_user_ns, 0, &grandchild_ns, CAP_SYS_ADMIN, 0},
		{1000, &init_user_ns, 0, &sibling_ns, CAP_SYS_ADMIN, -EPERM},
		{2000, &child_ns, 0, &grandchild_ns, CAP_SETUID, 0},
		{2000, &init_user_ns, 0, &grandchild_ns, CAP_SETUID, -EPERM},
		// A namespace's credentials never reach their ancestors or siblings.
		{0, &child_ns, CAP_VALID_MASK, &init_user_ns, CAP_SYS_ADMIN, -EPERM},
		{0, &child_ns, CAP_VALID_MASK, &sibling_ns, CAP_SYS_ADMIN, -EPERM},
		{0, &child_ns, CAP_VALID_MASK, &grandchild_ns, CAP_SYS_ADMIN, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		const struct cred cred = make_cred(c.euid, c.cred_ns, c.effective);
		EXPECT_EQ(cap_capable(&cred, c.target, c.cap, CAP_OPT_NONE), c.expect) << "case " << i;
	}
}

TEST(CapabilityRules, CapsetSubsetRules)
{
	struct cred old = make_cred(1000, &init_user_ns, bit(1) | bit(2));
	old.caps_permitted = bit(1) | bit(2) | bit(3);
	old.caps_inheritable = bit(4);
	old.caps_bounding = bit(1) | bit(2) | bit(3) | bit(4) | bit(5);
	old.caps_ambient = 0;
	const struct {
		kernel_cap_t e, i, p;
		int expect;
	} cases[] = {
		{bit(1), bit(4), bit(1) | bit(3), 0},
		// Inheritable beyond old pI and pP without CAP_SETPCAP.
		{0, bit(5), bit(1), -EPERM},
		// Permitted may only shrink.
		{0, 0, bit(6), -EPERM},
		// Effective must be within the new permitted set.
		{bit(2), 0, bit(1), -EPERM},
		{bit(1), bit(1) | bit(4), bit(1), 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct cred new_cred = old;
		new_cred.caps_ambient = bit(1) | bit(4);
		const auto &c = cases[i];
		EXPECT_EQ(cap_capset(&new_cred, &old, &c.e, &c.i, &c.p), c.expect) << "case " << i;
		if (!c.expect) {
			EXPECT_EQ(new_cred.caps_effective, c.e);
			EXPECT_EQ(new_cred.caps_permitted, c.p);
			EXPECT_EQ(new_cred.caps_inheritable, c.i);
			// The ambient set keeps only what is both permitted and inheritable.
			EXPECT_EQ(new_cred.caps_ambient, (bit(1) | bit(4)) & c.p & c.i) << "case " << i;
		}
	}
	// With CAP_SETPCAP the inheritable set may take bounding capabilities.
	old.caps_effective |= bit(CAP_SETPCAP);
	struct cred new_cred = old;
	const kernel_cap_t e = 0, i = bit(5), p = bit(1);
	EXPECT_EQ(cap_capset(&new_cred, &old, &e, &i, &p), 0);
	const kernel_cap_t beyond_bounding = bit(7);
	EXPECT_EQ(cap_capset(&new_cred, &old, &e, &beyond_bounding, &p), -EPERM);
}

TEST(CapabilityRules, SetuidFixUp)
{
	const struct cred root = make_cred(0, &init_user_ns, CAP_VALID_MASK);
	// Leaving uid 0 entirely drops permitted, effective and ambient.
	struct cred to_user = root;
	to_user.caps_ambient = bit(3);
	to_user.uid = to_user.euid = to_user.suid = to_user.fsuid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&to_user, &root, LSM_SETID_ID), 0);
	EXPECT_EQ(to_user.caps_permitted, 0u);
	EXPECT_EQ(to_user.caps_effective, 0u);
	EXPECT_EQ(to_user.caps_ambient, 0u);
	// With keep_caps only the effective set goes.
	struct cred keep_old = root;
	keep_old.secure_bits = SECBIT_KEEP_CAPS;
	struct cred kept = keep_old;
	kept.uid = kept.euid = kept.suid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&kept, &keep_old, LSM_SETID_RES), 0);
	EXPECT_EQ(kept.caps_permitted, CAP_VALID_MASK);
	EXPECT_EQ(kept.caps_effective, 0u);
	// Keeping root as saved uid keeps permitted; effective follows euid.
	struct cred saved = root;
	saved.uid = saved.euid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&saved, &root, LSM_SETID_RE), 0);
	EXPECT_EQ(saved.caps_permitted, CAP_VALID_MASK);
	EXPECT_EQ(saved.caps_effective, 0u);
	struct cred back = saved;
	back.euid = kuid_t{0};
	EXPECT_EQ(cap_task_fix_setuid(&back, &saved, LSM_SETID_RE), 0);
	EXPECT_EQ(back.caps_effective, CAP_VALID_MASK);
	// The fs uid moves only the file-system capabilities.
	struct cred fs = root;
	fs.fsuid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&fs, &root, LSM_SETID_FS), 0);
	EXPECT_EQ(fs.caps_effective, CAP_VALID_MASK & ~CAP_FS_MASK);
	struct cred fs_back = fs;
	fs_back.fsuid = kuid_t{0};
	EXPECT_EQ(cap_task_fix_setuid(&fs_back, &fs, LSM_SETID_FS), 0);
	EXPECT_EQ(fs_back.caps_effective, CAP_VALID_MASK);
	// Root kept only as saved uid: leaving it drops effective too.
	struct cred saved_root = make_cred(1000, &init_user_ns, bit(1));
	saved_root.suid = kuid_t{0};
	struct cred left = saved_root;
	left.suid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&left, &saved_root, LSM_SETID_RES), 0);
	EXPECT_EQ(left.caps_effective, 0u);
	EXPECT_EQ(left.caps_permitted, 0u);
	// Between two ordinary users nothing moves; root changing only its
	// real uid keeps everything.
	struct cred plain_old = make_cred(1000, &init_user_ns, 0);
	plain_old.caps_permitted = bit(3);
	struct cred plain = plain_old;
	plain.uid = plain.euid = plain.suid = plain.fsuid = kuid_t{1001};
	EXPECT_EQ(cap_task_fix_setuid(&plain, &plain_old, LSM_SETID_ID), 0);
	EXPECT_EQ(plain.caps_effective, 0u);
	EXPECT_EQ(plain.caps_permitted, bit(3));
	struct cred real_only = root;
	real_only.uid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&real_only, &root, LSM_SETID_RE), 0);
	EXPECT_EQ(real_only.caps_effective, CAP_VALID_MASK);
	// An fs-uid change that keeps root, or keeps a user, changes nothing.
	struct cred fs_root_old = root;
	fs_root_old.caps_effective = bit(0) | bit(CAP_SYS_ADMIN);
	struct cred fs_root = fs_root_old;
	EXPECT_EQ(cap_task_fix_setuid(&fs_root, &fs_root_old, LSM_SETID_FS), 0);
	EXPECT_EQ(fs_root.caps_effective, bit(0) | bit(CAP_SYS_ADMIN));
	struct cred fs_user = fs;
	fs_user.fsuid = kuid_t{1001};
	EXPECT_EQ(cap_task_fix_setuid(&fs_user, &fs, LSM_SETID_FS), 0);
	EXPECT_EQ(fs_user.caps_effective, CAP_VALID_MASK & ~CAP_FS_MASK);
	// no_setuid_fixup leaves the sets alone; unknown kinds are refused.
	struct cred nofix_old = root;
	nofix_old.secure_bits = SECBIT_NO_SETUID_FIXUP;
	struct cred nofix = nofix_old;
	nofix.uid = nofix.euid = nofix.suid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&nofix, &nofix_old, LSM_SETID_ID), 0);
	EXPECT_EQ(nofix.caps_effective, CAP_VALID_MASK);
	EXPECT_EQ(cap_task_fix_setuid(&nofix, &root, 3), -EINVAL);
	struct cred nofix_fs = nofix_old;
	nofix_fs.fsuid = kuid_t{1000};
	EXPECT_EQ(cap_task_fix_setuid(&nofix_fs, &nofix_old, LSM_SETID_FS), 0);
	EXPECT_EQ(nofix_fs.caps_effective, CAP_VALID_MASK);
}

} // namespace
