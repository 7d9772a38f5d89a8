// Fixed-width types and small helpers shared by every unit of the module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Incremental checksums and the host-order fields of HA messages assume it.
static_assert(std::endian::native == std::endian::little, "the module assumes a little-endian host");

constexpr u32 EXC_NULL_ADDRESS = 0;

constexpr u16 EXC_bswap16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
constexpr u32 EXC_bswap32(u32 v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
// Network order conversions; the host is little-endian.
constexpr u16 EXC_htons(u16 v) { return EXC_bswap16(v); }
constexpr u16 EXC_ntohs(u16 v) { return EXC_bswap16(v); }
constexpr u32 EXC_htonl(u32 v) { return EXC_bswap32(v); }
constexpr u32 EXC_ntohl(u32 v) { return EXC_bswap32(v); }

// An address written as a.b.c.d, in network order as the module holds it.
constexpr u32 EXC_IpAddr(u8 a, u8 b, u8 c, u8 d) {
    return static_cast<u32>(a) | (static_cast<u32>(b) << 8) | (static_cast<u32>(c) << 16) |
           (static_cast<u32>(d) << 24);
}
