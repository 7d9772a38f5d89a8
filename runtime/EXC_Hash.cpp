#include "EXC_Hash.h"

#include "../include/EXC_ExecutorState.h"

namespace {

constexpr const std::array<u16, 256>& prv_ausTable = EXC_aausCTHashSlices[0];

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

// Every slice entry is what its definition says, by the byte-at-a-time CRC.
constexpr bool prv_SlicesMatchDefinition() {
    for (std::size_t k = 0; k < EXC_aausCTHashSlices.size(); ++k)
        for (unsigned b = 0; b < 256; ++b) {
            u8 msg[EXC_CT_HASH_KEY_SIZE] = {static_cast<u8>(b)};
            if (EXC_aausCTHashSlices[k][b] != prv_Crc(msg, k + 1)) return false;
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
        if (EXC_CTHashKeyCrc(ld(0, 4), ld(6, 4), static_cast<u16>(ld(4, 2)), static_cast<u16>(ld(10, 2))) !=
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
    if (pe == nullptr) return EXC_CTHashKeyCrc(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort) & EXC_CT_HASH_MASK;
    return EXC_CTHashIndexFtp(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, pe->usFtpControlPort);
}
