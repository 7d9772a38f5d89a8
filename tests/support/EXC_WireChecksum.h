// Checksums of packets on the wire from the RFCs' definitions, independent of
// the module's routines: big-endian words summed in 64 bits, the pseudo-header
// built in a buffer of its own. Each returns 0 when the stored checksum is
// right.
#pragma once

#include <span>
#include <vector>

#include "../../include/EXC_Types.h"

inline u16 EXC_WireChecksum(std::span<const u8> b) {
    u64 sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        sum += static_cast<u64>(b[i]) << 8;
        if (i + 1 < b.size()) sum += b[i + 1];
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<u16>(~sum);
}

// Over the 4 x IHL bytes of the IPv4 header at the start of pkt.
inline u16 EXC_WireIpHeaderChecksum(std::span<const u8> pkt) {
    return EXC_WireChecksum(pkt.first(4u * (pkt[0] & 0x0Fu)));
}

// TCP or UDP: the pseudo-header (addresses, zero, protocol, segment length)
// and the segment from 4 x IHL to the end of pkt.
inline u16 EXC_WireTransportChecksum(std::span<const u8> pkt) {
    const std::size_t ipLen = 4u * (pkt[0] & 0x0Fu);
    const std::size_t segLen = pkt.size() - ipLen;
    std::vector<u8> v(pkt.begin() + 12, pkt.begin() + 20);
    v.insert(v.end(), {0, pkt[9], static_cast<u8>(segLen >> 8), static_cast<u8>(segLen)});
    v.insert(v.end(), pkt.begin() + static_cast<std::ptrdiff_t>(ipLen), pkt.end());
    return EXC_WireChecksum(v);
}
