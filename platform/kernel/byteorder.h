// Byte order and unaligned access for the stand-in's own frame work. The
// stand-in sits below the module's shared headers, so it keeps these few
// helpers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kern {

constexpr std::uint16_t Htons(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
constexpr std::uint16_t Ntohs(std::uint16_t v) { return Htons(v); }
constexpr std::uint32_t Htonl(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr std::uint32_t Ntohl(std::uint32_t v) { return Htonl(v); }

// a.b.c.d in network order, as addresses are held.
constexpr std::uint32_t Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 8) |
           (static_cast<std::uint32_t>(c) << 16) | (static_cast<std::uint32_t>(d) << 24);
}

inline std::uint16_t LoadBe16(const void* p, std::size_t off) {
    const auto* b = static_cast<const std::uint8_t*>(p) + off;
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline void StoreBe16(void* p, std::size_t off, std::uint16_t v) {
    auto* b = static_cast<std::uint8_t*>(p) + off;
    b[0] = static_cast<std::uint8_t>(v >> 8);
    b[1] = static_cast<std::uint8_t>(v);
}
// A 32-bit field kept as it lies on the wire (addresses).
inline std::uint32_t LoadRaw32(const void* p, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(p) + off, sizeof v);
    return v;
}
inline void StoreRaw32(void* p, std::size_t off, std::uint32_t v) {
    std::memcpy(static_cast<std::uint8_t*>(p) + off, &v, sizeof v);
}

// The Internet checksum of n bytes, folded and inverted, ready to store
// big-endian; `sum` carries a pseudo-header's partial sum.
std::uint16_t InetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0);

}  // namespace kern
