// Load and store helpers for records that cross a boundary (command records,
// HA messages, packets). Such records are never overlaid by a struct.
#pragma once

#include <cstring>

#include "EXC_Types.h"

// Native (host order, little-endian) access at a byte offset.
inline u8 EXC_Ld8(const void* p, std::size_t off) { return static_cast<const u8*>(p)[off]; }
inline u16 EXC_Ld16(const void* p, std::size_t off) {
    u16 v;
    std::memcpy(&v, static_cast<const u8*>(p) + off, sizeof v);
    return v;
}
inline u32 EXC_Ld32(const void* p, std::size_t off) {
    u32 v;
    std::memcpy(&v, static_cast<const u8*>(p) + off, sizeof v);
    return v;
}
inline u64 EXC_Ld64(const void* p, std::size_t off) {
    u64 v;
    std::memcpy(&v, static_cast<const u8*>(p) + off, sizeof v);
    return v;
}
inline void EXC_St8(void* p, std::size_t off, u8 v) { static_cast<u8*>(p)[off] = v; }
inline void EXC_St16(void* p, std::size_t off, u16 v) { std::memcpy(static_cast<u8*>(p) + off, &v, sizeof v); }
inline void EXC_St32(void* p, std::size_t off, u32 v) { std::memcpy(static_cast<u8*>(p) + off, &v, sizeof v); }
inline void EXC_St64(void* p, std::size_t off, u64 v) { std::memcpy(static_cast<u8*>(p) + off, &v, sizeof v); }

// Big-endian (wire order) fields, converted to and from host values.
inline u16 EXC_LdBe16(const void* p, std::size_t off) { return EXC_ntohs(EXC_Ld16(p, off)); }
inline u32 EXC_LdBe32(const void* p, std::size_t off) { return EXC_ntohl(EXC_Ld32(p, off)); }
inline void EXC_StBe16(void* p, std::size_t off, u16 v) { EXC_St16(p, off, EXC_htons(v)); }
inline void EXC_StBe32(void* p, std::size_t off, u32 v) { EXC_St32(p, off, EXC_htonl(v)); }
