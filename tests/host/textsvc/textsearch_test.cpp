#include <string.h>

#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/textsearch.h>
#include "host_layer.h"
#include "textsvc_services.h"

namespace {

// A plain byte-by-byte search over the blocks the configuration hands out,
// with the pattern kept after the configuration.
struct naive_priv {
	unsigned int len;
	u8 pattern[];
};

int destroyed;
int finished;

struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	struct ts_config *conf = alloc_ts_config(sizeof(naive_priv) + len, gfp);
	if (IS_ERR(conf))
		return conf;
	auto *priv = static_cast<naive_priv *>(ts_config_priv(conf));
	priv->len = len;
	memcpy(priv->pattern, pattern, len);
	return conf;
}

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	auto *priv = static_cast<naive_priv *>(ts_config_priv(conf));
	const u8 *text;
	unsigned int len = conf->get_next_block(0, &text, conf, state);

	for (unsigned int i = state->offset; i + priv->len <= len; i++) {
		if (!memcmp(text + i, priv->pattern, priv->len)) {
			state->offset = i + priv->len;
			return i;
		}
	}
	return TS_NOMATCH;
}

void naive_destroy(struct ts_config *) { destroyed++; }
void *naive_pattern(struct ts_config *conf) { return static_cast<naive_priv *>(ts_config_priv(conf))->pattern; }
unsigned int naive_pattern_len(struct ts_config *conf) { return static_cast<naive_priv *>(ts_config_priv(conf))->len; }

struct ts_config *failing_init(const void *, unsigned int, gfp_t, int) { return ERR_PTR<struct ts_config>(-EOPNOTSUPP); }

struct module *const naive_module = reinterpret_cast<struct module *>(0x1000);

struct ts_ops naive_ops = {"naive", naive_init, naive_find, naive_destroy, naive_pattern, naive_pattern_len, naive_module, nullptr};

struct TextSearchTest : ::testing::Test {
	void SetUp() override
	{
		host::reset_modules();
		destroyed = 0;
		finished = 0;
		ASSERT_EQ(textsearch_register(&naive_ops), 0);
	}
	void TearDown() override
	{
		textsearch_unregister(&naive_ops);
		host::reset_modules();
	}
};

TEST_F(TextSearchTest, FindsEveryMatchInOneBlockAndPinsTheModule)
{
	struct ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(conf->ops, &naive_ops);
	EXPECT_EQ(host::module_refs(naive_module), 1);
	EXPECT_EQ(textsearch_get_pattern_len(conf), 2u);
	EXPECT_EQ(memcmp(textsearch_get_pattern(conf), "ab", 2), 0);

	conf->finish = [](struct ts_config *, struct ts_state *) { finished++; };
	struct ts_state state;
	const char text[] = "xxabyyab";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 8), 2u);
	EXPECT_EQ(textsearch_next(conf, &state), 6u);
	EXPECT_EQ(textsearch_next(conf, &state), TS_NOMATCH);
	EXPECT_EQ(finished, 3);
	// A new block starts from its beginning again; nothing after it counts.
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text + 4, 3), TS_NOMATCH);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text + 4, 4), 2u);
	const u8 *block;
	EXPECT_EQ(conf->get_next_block(4, &block, conf, &state), 0u);

	textsearch_destroy(conf);
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(host::module_refs(naive_module), 0);
}

TEST_F(TextSearchTest, PrepareErrors)
{
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nope", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_STREQ(host::last_module_request(), ""); // no autoload asked for

	// A module on its way out is not used.
	host::set_module_going(naive_module, true);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	host::set_module_going(naive_module, false);

	// The algorithm's own error comes back and the module reference goes.
	struct ts_ops failing = {"failing", failing_init, naive_find, nullptr, naive_pattern, naive_pattern_len, naive_module, nullptr};
	ASSERT_EQ(textsearch_register(&failing), 0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("failing", "ab", 2, GFP_KERNEL, 0)), -EOPNOTSUPP);
	EXPECT_EQ(host::module_refs(naive_module), 0);
	EXPECT_EQ(textsearch_unregister(&failing), 0);

	// Out of memory inside the algorithm's init.
	host::fail_nth_alloc(1);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0)), -ENOMEM);
	host::fail_nth_alloc(0);
	EXPECT_EQ(host::module_refs(naive_module), 0);
}

struct ts_ops late_ops = {"late", naive_init, naive_find, nullptr, naive_pattern, naive_pattern_len, nullptr, nullptr};

TEST_F(TextSearchTest, AutoloadAsksForTheModuleAndLooksAgain)
{
	host::set_module_request_hook([](const char *name) {
		if (!strcmp(name, "ts_late"))
			textsearch_register(&late_ops);
	});
	struct ts_config *conf = textsearch_prepare("late", "a", 1, GFP_KERNEL, TS_AUTOLOAD);
	EXPECT_STREQ(host::last_module_request(), "ts_late");
	ASSERT_FALSE(IS_ERR(conf));
	struct ts_state state;
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "bba", 3), 2u);
	textsearch_destroy(conf); // no destroy operation: just freed
	EXPECT_EQ(textsearch_unregister(&late_ops), 0);

	EXPECT_EQ(PTR_ERR(textsearch_prepare("other", "a", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	EXPECT_STREQ(host::last_module_request(), "ts_other");
}

TEST_F(TextSearchTest, RegistrationRules)
{
	// A second algorithm of the same name is refused; the first stays.
	struct ts_ops dup = naive_ops;
	dup.init = failing_init;
	EXPECT_EQ(textsearch_register(&dup), -EEXIST);
	struct ts_config *conf = textsearch_prepare("naive", "a", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	textsearch_destroy(conf);

	// Each mandatory operation.
	for (int missing = 0; missing < 5; missing++) {
		struct ts_ops o = {"incomplete", naive_init, naive_find, nullptr, naive_pattern, naive_pattern_len, nullptr, nullptr};
		switch (missing) {
		case 0: o.name = nullptr; break;
		case 1: o.init = nullptr; break;
		case 2: o.find = nullptr; break;
		case 3: o.get_pattern = nullptr; break;
		case 4: o.get_pattern_len = nullptr; break;
		}
		EXPECT_EQ(textsearch_register(&o), -EINVAL) << missing;
	}

	// Removal: only what is registered, and the rest of the list stays.
	struct ts_ops a = {"a", naive_init, naive_find, nullptr, naive_pattern, naive_pattern_len, nullptr, nullptr};
	struct ts_ops b = a;
	b.name = "b";
	ASSERT_EQ(textsearch_register(&a), 0);
	ASSERT_EQ(textsearch_register(&b), 0);
	EXPECT_EQ(textsearch_unregister(&a), 0);
	EXPECT_EQ(textsearch_unregister(&a), -ENOENT);
	conf = textsearch_prepare("b", "x", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	textsearch_destroy(conf);
	conf = textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&b), 0);
}

} // namespace
