// Reading a crashed kernel's ELF core header: the checks, the merge of its
// note segments into one, and the layout of the dump file's regions. Kept
// apart from the file itself so that it can be tested on its own.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

// Where the header and the note segments are read from.
struct vmcore_source {
	ssize_t (*read)(void *ctx, char *buf, size_t count, u64 *ppos);
	ssize_t (*read_notes)(void *ctx, char *buf, size_t count, u64 *ppos);
	void *ctx;
};

// One loadable segment of the old memory, rounded out to pages.
struct vmcore_region {
	struct list_head list;
	u64 paddr;
	u64 size;
	u64 offset;
};

struct vmcore_layout {
	char *elfcorebuf;	 // the ELF header and program headers after the merge
	size_t elfcorebuf_sz;	 // the amount read at start-up
	size_t core_size;	 // the file's first section, a multiple of 4096
	char *elfnotes_buf;	 // the merged notes
	size_t elfnotes_sz;	 // a multiple of 4096
	struct list_head regions;
	u64 file_size;
};

// Checks and lays out the header at hdr_addr; 0 or a negative error (the
// layout is left empty on error).
int parse_crash_elf_headers(struct vmcore_layout *l, const struct vmcore_source *src, u64 hdr_addr);
// Frees what a parse made.
void free_vmcore_layout(struct vmcore_layout *l);
