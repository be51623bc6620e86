// Blocks of code that run at most once in the system's lifetime.
//
// DO_ONCE(func, args...) calls func(args...) the first time any caller gets
// there, under a global spinlock (so usable in any context), and returns
// true for that caller only. DO_ONCE_SLEEPABLE does the same under a global
// mutex for code that may sleep. Each block has a guard key that is switched
// off later from a work item, so that the block then costs one test.
#pragma once

#include <kavro/compiler.h>
#include <kavro/jump_label.h>
#include <kavro/module.h>

struct work_item;

bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod);
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod);

// Switching the guard key off: scheduled from process or atomic context,
// performed by the work item.
void once_disable_jump(struct static_key *key, struct module *mod);
void once_deferred(struct work_item *w);

#define DO_ONCE(func, ...)                                                                  \
	({                                                                                  \
		bool ___ret = false;                                                        \
		static bool ___done = false;                                                \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                                 \
		if (static_branch_unlikely(&___once_key)) {                                 \
			unsigned long ___flags;                                             \
			___ret = __do_once_start(&___done, &___flags);                      \
			if (unlikely(___ret)) {                                             \
				func(__VA_ARGS__);                                          \
				__do_once_done(&___done, &___once_key, &___flags, THIS_MODULE); \
			}                                                                   \
		}                                                                           \
		___ret;                                                                     \
	})

#define DO_ONCE_SLEEPABLE(func, ...)                                                        \
	({                                                                                  \
		bool ___ret = false;                                                        \
		static bool ___done = false;                                                \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                                 \
		if (static_branch_unlikely(&___once_key)) {                                 \
			___ret = __do_once_sleepable_start(&___done);                       \
			if (unlikely(___ret)) {                                             \
				func(__VA_ARGS__);                                          \
				__do_once_sleepable_done(&___done, &___once_key, THIS_MODULE); \
			}                                                                   \
		}                                                                           \
		___ret;                                                                     \
	})
