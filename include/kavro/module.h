// Modules: what the kernel keeps of a loaded module. The loader fills
// this in; the library reads the tables and memory regions below.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct bug_entry;
struct exception_table_entry;

enum mod_mem_type {
	MOD_TEXT,
	MOD_DATA,
	MOD_RODATA,
	MOD_RO_AFTER_INIT,
	MOD_INIT_TEXT,
	MOD_INIT_DATA,
	MOD_INIT_RODATA,
	MOD_MEM_NUM_TYPES,
};

struct module_memory {
	void *base;
	unsigned int size;
};

constexpr unsigned MODULE_NAME_LEN = 56;

struct module {
	char name[MODULE_NAME_LEN];
	struct module_memory mem[MOD_MEM_NUM_TYPES];

	// Exception table, sorted, trimmed when the init memory goes.
	unsigned int num_exentries;
	struct exception_table_entry *extable;

	// Bug table, and the link on the list of modules that have one.
	struct bug_entry *bug_table;
	unsigned int num_bugs;
	struct list_head bug_list;
};

// The list of loaded modules with bug tables, read without a lock.
extern struct list_head bug_table_modules;

// Takes a reference unless the module is going away; a null module (code
// built into the image) always succeeds.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
// Asks user space to load the named module; returns when it is done or failed.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(fmt, ...) __request_module(true, fmt, ##__VA_ARGS__)

// Takes a reference on a module known to be live (null: built-in code).
void __module_get(struct module *mod);
// The module the including code belongs to: none for code built into the image.
#define THIS_MODULE (static_cast<struct module *>(nullptr))
