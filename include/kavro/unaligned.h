// Little- and big-endian loads and stores at any alignment.
#pragma once

#include <kavro/types.h>

constexpr u16 get_unaligned_le16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return static_cast<u16>(b[0] | b[1] << 8);
}
constexpr u32 get_unaligned_le32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24;
}
constexpr u32 get_unaligned_be32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return static_cast<u32>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}
constexpr u64 get_unaligned_le64(const void *p)
{
	return get_unaligned_le32(p) | static_cast<u64>(get_unaligned_le32(static_cast<const u8 *>(p) + 4)) << 32;
}
constexpr void put_unaligned_le16(u16 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	b[0] = static_cast<u8>(v);
	b[1] = static_cast<u8>(v >> 8);
}
constexpr void put_unaligned_le32(u32 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	for (int i = 0; i < 4; i++)
		b[i] = static_cast<u8>(v >> (8 * i));
}
constexpr void put_unaligned_be32(u32 v, void *p)
{
	u8 *b = static_cast<u8 *>(p);
	for (int i = 0; i < 4; i++)
		b[i] = static_cast<u8>(v >> (24 - 8 * i));
}
constexpr void put_unaligned_be64(u64 v, void *p)
{
	put_unaligned_be32(static_cast<u32>(v >> 32), p);
	put_unaligned_be32(static_cast<u32>(v), static_cast<u8 *>(p) + 4);
}
constexpr void put_unaligned_le64(u64 v, void *p)
{
	put_unaligned_le32(static_cast<u32>(v), p);
	put_unaligned_le32(static_cast<u32>(v >> 32), static_cast<u8 *>(p) + 4);
}
