// IPv4 and IPv6 addresses and socket addresses. Addresses and ports are
// kept in network byte order.
#pragma once

#include <kavro/types.h>

constexpr unsigned short AF_INET = 2;
constexpr unsigned short AF_INET6 = 10;

struct sockaddr {
	unsigned short sa_family;
	char sa_data[14];
};

struct in_addr {
	u32 s_addr;
};

struct sockaddr_in {
	unsigned short sin_family;
	u16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

struct in6_addr {
	union {
		u8 u6_addr8[16];
		u16 u6_addr16[8];
		u32 u6_addr32[4];
	} in6_u;
};

struct sockaddr_in6 {
	unsigned short sin6_family;
	u16 sin6_port;
	u32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};

// The flow-label bits of sin6_flowinfo, in host order.
constexpr u32 IPV6_FLOWLABEL_MASK = 0x0fffffff;
