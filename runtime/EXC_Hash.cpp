#include "EXC_Hash.h"

#include <array>

#include "../include/EXC_ExecutorState.h"

namespace {

using Table = std::array<u16, 256>;

// Entry i is the XOR of v_k over the set bits k of i, where v_0 = 0xC0C1 and
// v_(k+1) = (v_k << 1) ^ 0x4003: the byte table of CRC-16/ARC.
constexpr Table prv_BuildTable() {
    std::array<u16, 8> v{};
    v[0] = 0xC0C1;
    for (std::size_t k = 1; k < v.size(); ++k) v[k] = static_cast<u16>((v[k - 1] << 1) ^ 0x4003);
    Table t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        u16 e = 0;
        for (std::size_t k = 0; k < 8; ++k)
            if ((i >> k) & 1u) e = static_cast<u16>(e ^ v[k]);
        t[i] = e;
    }
    return t;
}

constexpr Table prv_ausTable = prv_BuildTable();

// The table must equal the bit-at-a-time reflected CRC of every byte.
constexpr bool prv_TableMatchesBitwise() {
    for (unsigned i = 0; i < 256; ++i) {
        u16 crc = static_cast<u16>(i);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? static_cast<u16>((crc >> 1) ^ 0xA001) : static_cast<u16>(crc >> 1);
        if (crc != prv_ausTable[i]) return false;
    }
    return true;
}
static_assert(prv_TableMatchesBitwise());

constexpr u16 prv_Crc(const u8* p, std::size_t n) {
    u16 crc = 0;
    for (std::size_t i = 0; i < n; ++i) crc = static_cast<u16>((crc >> 8) ^ prv_ausTable[(crc ^ p[i]) & 0xFFu]);
    return crc;
}

constexpr bool prv_CheckValue() {
    const u8 s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return prv_Crc(s, sizeof s) == 0xBB3D;
}
static_assert(prv_CheckValue());

// Slicing by four: entry b of table k is the CRC of byte b followed by k
// zero bytes, so four bytes cost four independent look-ups instead of a
// chain of four. The 16-bit register only ever meets the first two bytes.
constexpr std::array<Table, 4> prv_BuildSlices() {
    std::array<Table, 4> s{};
    s[0] = prv_ausTable;
    for (std::size_t k = 1; k < s.size(); ++k)
        for (std::size_t b = 0; b < 256; ++b)
            s[k][b] = static_cast<u16>((s[k - 1][b] >> 8) ^ prv_ausTable[s[k - 1][b] & 0xFFu]);
    return s;
}

constexpr std::array<Table, 4> prv_aausSlice = prv_BuildSlices();

// Four message bytes, first byte lowest, into the register.
constexpr u16 prv_Slice(u16 crc, u32 w) {
    w ^= crc;
    return static_cast<u16>(prv_aausSlice[3][w & 0xFFu] ^ prv_aausSlice[2][(w >> 8) & 0xFFu] ^
                            prv_aausSlice[1][(w >> 16) & 0xFFu] ^ prv_aausSlice[0][w >> 24]);
}

// The key's bytes as held are the values' own bytes, low first (the host
// is little-endian), so the twelve bytes go in as three words.
constexpr u16 prv_KeyCrc(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort) {
    u16 crc = prv_Slice(0, ulClusterAddr);
    crc = prv_Slice(crc, usClusterPort | ulClientAddr << 16);
    return prv_Slice(crc, ulClientAddr >> 16 | static_cast<u32>(usClientPort) << 16);
}

// Every slice entry is what its definition says, by the byte-at-a-time CRC.
constexpr bool prv_SlicesMatchDefinition() {
    for (std::size_t k = 0; k < prv_aausSlice.size(); ++k)
        for (unsigned b = 0; b < 256; ++b) {
            const u8 msg[4] = {static_cast<u8>(b), 0, 0, 0};
            if (prv_aausSlice[k][b] != prv_Crc(msg, k + 1)) return false;
        }
    return true;
}
static_assert(prv_SlicesMatchDefinition());

// And the sliced key CRC is the byte-at-a-time one of the key's bytes, for
// all-ones and pseudo-random keys.
constexpr bool prv_KeyCrcMatchesBytewise() {
    for (unsigned seed = 0; seed < 64; ++seed) {
        u32 x = 0x9E3779B9u * (seed + 1);
        u8 key[EXC_CT_HASH_KEY_SIZE] = {};
        for (u8& b : key) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = seed == 0 ? 0xFF : static_cast<u8>(x >> 24);
        }
        const auto ld = [&](std::size_t off, std::size_t n) {
            u32 v = 0;
            for (std::size_t i = 0; i < n; ++i) v |= static_cast<u32>(key[off + i]) << (8 * i);
            return v;
        };
        if (prv_KeyCrc(ld(0, 4), ld(6, 4), static_cast<u16>(ld(4, 2)), static_cast<u16>(ld(10, 2))) !=
            prv_Crc(key, sizeof key))
            return false;
    }
    return true;
}
static_assert(prv_KeyCrcMatchesBytewise());

}  // namespace

u16 EXC_CTHashCrc16(const void* p, std::size_t n) { return prv_Crc(static_cast<const u8*>(p), n); }

int EXC_CTHashIndex(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort) {
    const EXC_Executor* pe = peTheVXExecutor;
    if (pe != nullptr && usClusterPort == pe->usFtpControlPort) usClientPort = 0;
    return prv_KeyCrc(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort) & EXC_CT_HASH_MASK;
}
