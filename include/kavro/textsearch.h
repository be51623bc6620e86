// Pluggable text-search algorithms, searched over data handed out block by
// block (for example the fragments of a packet).
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

struct module;
struct ts_config;

constexpr unsigned int TS_AUTOLOAD = 1;   // load the algorithm's module when missing
constexpr unsigned int TS_IGNORECASE = 2; // match regardless of letter case
constexpr unsigned int TS_NOMATCH = 0xffffffffu;

// The state of one search; cb is scratch space for the block fetcher.
struct ts_state {
	unsigned int offset;
	char cb[48];
};

// An algorithm, registered by its provider.
struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct ts_ops *next; // registry link
};

// A prepared search. The algorithm's own data follows the structure.
struct ts_config {
	struct ts_ops *ops;
	int flags;
	// Hands out the block that starts consumed bytes into the data: its
	// length, 0 when there is no more.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst,
				       struct ts_config *conf, struct ts_state *state);
	// Called after each search, when set.
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

// Allocates a configuration with payload bytes of algorithm data after it;
// an error pointer on failure.
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp);
inline void *ts_config_priv(struct ts_config *conf) { return conf + 1; }

int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);

// Continues a search from where the last match left it.
inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

// Starts a search at the beginning of the data.
inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

inline void *textsearch_get_pattern(struct ts_config *conf) { return conf->ops->get_pattern(conf); }
inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}
