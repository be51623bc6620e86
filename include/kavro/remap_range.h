// Sharing ranges between files: cloning, and deduplication where the bytes
// are already equal. The storage work is the file system's remap_file_range.
#pragma once

#include <kavro/types.h>

struct file;

// Deduplication's answer for ranges whose bytes differ.
constexpr int EBADE = 52;

// Remap flags.
constexpr unsigned int REMAP_FILE_DEDUP = 0x1;
constexpr unsigned int REMAP_FILE_CAN_SHORTEN = 0x2;

// The deduplication request of FIDEDUPERANGE: a header and its destinations.
struct file_dedupe_range_info {
	s64 dest_fd;          // the low 32 bits are used
	u64 dest_offset;
	u64 bytes_deduped;    // out
	s32 status;           // out: 0 same and shared, 1 different, or an error
	u32 reserved;
};
struct file_dedupe_range {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1;
	u32 reserved2;
	struct file_dedupe_range_info info[];
};
static_assert(sizeof(struct file_dedupe_range) == 24 && sizeof(struct file_dedupe_range_info) == 32);
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0;
constexpr s32 FILE_DEDUPE_RANGE_DIFFERS = 1;

// -EINVAL for a negative offset or length, or a range past 2^63; else 0.
int remap_verify_area(struct file *file, s64 pos, s64 len, bool write);
// Makes the destination range share the source's: bytes cloned or an error.
s64 vfs_clone_file_range(struct file *file_in, s64 pos_in, struct file *file_out, s64 pos_out, s64 len,
			 unsigned int remap_flags);
// Shares one destination range where its bytes equal the source's: bytes
// deduplicated, -EBADE when the contents differ, or another error.
s64 vfs_dedupe_file_range_one(struct file *src_file, s64 src_pos, struct file *dst_file, s64 dst_pos, s64 len,
			      unsigned int remap_flags);
// Every destination of the request; their results go into the request.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
