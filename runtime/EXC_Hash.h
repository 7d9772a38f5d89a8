// The connection hash: bucket of a connection key in the connection table.
#pragma once

#include <array>
#include <cstddef>

#include "../include/EXC_Types.h"

constexpr int EXC_CT_HASH_BUCKETS = 16384;
constexpr u16 EXC_CT_HASH_MASK = 0x3FFF;
constexpr std::size_t EXC_CT_HASH_KEY_SIZE = 12;

// CRC-16/ARC (reflected 0xA001, initial 0, no final XOR) of n bytes.
u16 EXC_CTHashCrc16(const void* p, std::size_t n);

// Bucket 0..16383 of a key. Addresses and ports are hashed byte for byte as
// held, in the order cluster address, cluster port, client address, client
// port; the client port counts as 0 when the cluster port is the current
// executor's FTP control port, so all control connections of one client to
// one cluster share a bucket.
int EXC_CTHashIndex(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort);

using EXC_CTHashSlices = std::array<std::array<u16, 256>, EXC_CT_HASH_KEY_SIZE>;

// Slice j, entry b: the CRC of byte b followed by j zero bytes. Slice 0 is
// the byte table: entry i is the XOR of v_k over the set bits k of i, where
// v_0 = 0xC0C1 and v_(k+1) = (v_k << 1) ^ 0x4003.
constexpr EXC_CTHashSlices EXC_CTBuildHashSlices() {
    std::array<u16, 8> v{};
    v[0] = 0xC0C1;
    for (std::size_t k = 1; k < v.size(); ++k) v[k] = static_cast<u16>((v[k - 1] << 1) ^ 0x4003);
    EXC_CTHashSlices s{};
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t k = 0; k < 8; ++k)
            if ((i >> k) & 1u) s[0][i] = static_cast<u16>(s[0][i] ^ v[k]);
    for (std::size_t j = 1; j < s.size(); ++j)
        for (std::size_t b = 0; b < 256; ++b)
            s[j][b] = static_cast<u16>((s[j - 1][b] >> 8) ^ s[0][s[j - 1][b] & 0xFFu]);
    return s;
}

inline constexpr EXC_CTHashSlices EXC_aausCTHashSlices = EXC_CTBuildHashSlices();

// The CRC of the key's twelve bytes. With an initial value of 0 the CRC is
// linear in the message: the XOR of one slice entry per byte, the slice of
// a byte being the number of bytes behind it; twelve independent look-ups
// instead of a chain of twelve. The bytes as held are the values' own, low
// first (the host is little-endian).
constexpr u16 EXC_CTHashKeyCrc(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort) {
    const EXC_CTHashSlices& s = EXC_aausCTHashSlices;
    return static_cast<u16>(s[11][ulClusterAddr & 0xFFu] ^ s[10][(ulClusterAddr >> 8) & 0xFFu] ^
                            s[9][(ulClusterAddr >> 16) & 0xFFu] ^ s[8][ulClusterAddr >> 24] ^
                            s[7][usClusterPort & 0xFFu] ^ s[6][usClusterPort >> 8] ^
                            s[5][ulClientAddr & 0xFFu] ^ s[4][(ulClientAddr >> 8) & 0xFFu] ^
                            s[3][(ulClientAddr >> 16) & 0xFFu] ^ s[2][ulClientAddr >> 24] ^
                            s[1][usClientPort & 0xFFu] ^ s[0][usClientPort >> 8]);
}

// EXC_CTHashIndex with the FTP control port given by a caller that holds
// the executor already.
inline int EXC_CTHashIndexFtp(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort,
                              u16 usFtpControlPort) {
    if (usClusterPort == usFtpControlPort) usClientPort = 0;
    return EXC_CTHashKeyCrc(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort) & EXC_CT_HASH_MASK;
}
