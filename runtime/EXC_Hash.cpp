#include "EXC_Hash.h"

#include <array>
#include <cstring>

#include "../include/EXC_Module.h"

namespace {

// Entry i is the XOR of v_k over the set bits k of i, where v_0 = 0xC0C1 and
// v_(k+1) = (v_k << 1) ^ 0x4003: the byte table of CRC-16/ARC.
constexpr std::array<u16, 256> prv_BuildTable() {
    std::array<u16, 8> v{};
    v[0] = 0xC0C1;
    for (std::size_t k = 1; k < v.size(); ++k) v[k] = static_cast<u16>((v[k - 1] << 1) ^ 0x4003);
    std::array<u16, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        u16 e = 0;
        for (std::size_t k = 0; k < 8; ++k)
            if ((i >> k) & 1u) e = static_cast<u16>(e ^ v[k]);
        t[i] = e;
    }
    return t;
}

constexpr std::array<u16, 256> prv_ausTable = prv_BuildTable();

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

}  // namespace

u16 EXC_CTHashCrc16(const void* p, std::size_t n) { return prv_Crc(static_cast<const u8*>(p), n); }

int EXC_CTHashIndex(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort) {
    const EXC_Executor* pe = peTheVXExecutor;
    if (pe != nullptr && usClusterPort == pe->usFtpControlPort) usClientPort = 0;
    u8 key[EXC_CT_HASH_KEY_SIZE];
    std::memcpy(key + 0, &ulClusterAddr, 4);
    std::memcpy(key + 4, &usClusterPort, 2);
    std::memcpy(key + 6, &ulClientAddr, 4);
    std::memcpy(key + 10, &usClientPort, 2);
    return prv_Crc(key, sizeof key) & EXC_CT_HASH_MASK;
}
