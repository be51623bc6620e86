// Fixed-width integer types and the basic scalar types of the kernel.
#pragma once

#include <kavro/compiler.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using ssize_t = int; // the signed counterpart of size_t
using phys_addr_t = u64;
using gfp_t = unsigned int;
using umode_t = unsigned short; // file type and permission bits

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "Kavro is a 32-bit kernel");
