// Static calls: a named call slot whose target is patched into an 8-byte
// trampoline in kernel text ("jmp target" or "ret", then the signature
// 0f b9 cc), so that callers make a direct call instead of loading a
// function pointer.
//
//   DEFINE_STATIC_CALL(my_op, default_fn);
//   static_call(my_op)(args);
//   static_call_update(my_op, other_fn);
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct static_call_key {
	void *func;
};

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_TRAMP_STR(name) "__SCT__" #name

template <typename T>
using static_call_type = T;

// functype is the function type of the slot, e.g. void() or u64().
#define DECLARE_STATIC_CALL(name, functype)                          \
	extern struct static_call_key STATIC_CALL_KEY(name);         \
	extern "C" static_call_type<functype> STATIC_CALL_TRAMP(name)

// The trampoline is emitted by a never-called function so that the target
// can be named through an asm operand (C++ names are mangled).
#define __DEFINE_STATIC_CALL_TRAMP(name, insns, ...)                                   \
	[[gnu::used]] static void __sct_emit_##name()                                \
	{                                                                            \
		asm volatile(".pushsection .static_call.text, \"ax\"\n"              \
			     ".balign 4\n"                                           \
			     ".globl " STATIC_CALL_TRAMP_STR(name) "\n"               \
			     ".type " STATIC_CALL_TRAMP_STR(name) ", @function\n"     \
			     STATIC_CALL_TRAMP_STR(name) ":\n"                        \
			     insns "\n"                                              \
			     ".byte 0x0f, 0xb9, 0xcc\n"                              \
			     ".size " STATIC_CALL_TRAMP_STR(name) ", . - "            \
			     STATIC_CALL_TRAMP_STR(name) "\n"                        \
			     ".popsection\n" : : __VA_ARGS__);                       \
	}

#define DEFINE_STATIC_CALL(name, func)                                                     \
	DECLARE_STATIC_CALL(name, decltype(func));                                         \
	struct static_call_key STATIC_CALL_KEY(name) = {reinterpret_cast<void *>(&func)}; \
	__DEFINE_STATIC_CALL_TRAMP(name, ".byte 0xe9\n.long %c0 - (. + 4)", "i"(&func))

// A slot with no target: calling it returns at once (for void functions).
#define DEFINE_STATIC_CALL_NULL(name, functype)                          \
	DECLARE_STATIC_CALL(name, functype);                             \
	struct static_call_key STATIC_CALL_KEY(name) = {nullptr};        \
	__DEFINE_STATIC_CALL_TRAMP(name, ".byte 0xc3, 0xcc, 0x90, 0x90, 0x90")

#define static_call(name) (STATIC_CALL_TRAMP(name))
#define static_call_query(name) (STATIC_CALL_KEY(name).func)

void __static_call_update(struct static_call_key *key, void *tramp, void *func);
// Start-up only: points the trampoline at func with a plain write.
void __static_call_update_early(void *tramp, void *func);

// func must have the slot's type (or be nullptr).
#define static_call_update(name, func)                                                \
	do {                                                                          \
		decltype(&STATIC_CALL_TRAMP(name)) __sc_func = (func);                \
		__static_call_update(&STATIC_CALL_KEY(name),                          \
				     reinterpret_cast<void *>(&STATIC_CALL_TRAMP(name)), \
				     reinterpret_cast<void *>(__sc_func));            \
	} while (0)
