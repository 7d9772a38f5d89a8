// An input of the receive fuzz target: one control byte, then the bytes the
// control byte says how to frame.
//
//   bit 7      the receiving device: 0 eth0 (clients, the HA partner),
//              1 eth1 (servers, the remote site)
//   bits 4-5   the debug level: 0 the default (1), 1 level 0, 2 level 5,
//              3 level 9 (every trace formatted)
//   bits 0-3   the framing:
//     raw      the bytes are the whole Ethernet frame
//     ipv4     an Ethernet header from the device's neighbour in front
//              (EtherType 0x0800); the IPv4 header as it comes
//     fitted   the same, with the IPv4 total length set to what arrived
//              and the header checksum made right, and so for the inner
//              packet of a GRE tunnel, so that mutations reach past the
//              length checks
//     arp      the bytes are an ARP body behind a broadcast Ethernet
//              header (EtherType 0x0806)
//   other framings are taken as raw. Tunnels (wide-area, HA) are written
//   whole, so that every byte of their GRE headers is mutated too.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_HaTypes.h"
#include "../platform/linux/EXC_unipacket.h"
#include "../tests/support/lib/EXC_ForwardingMachine.h"
#include "../tests/support/lib/EXC_PacketBuilder.h"

namespace rfz {

enum Framing : u8 { kRaw = 0, kIpv4 = 1, kFitted = 2, kArp = 3 };
constexpr u8 kOnEth1 = 0x80;
constexpr u8 Level(u8 ucSelector) { return static_cast<u8>((ucSelector & 3) << 4); }
constexpr i32 kLevels[4] = {1, 0, 5, 9};

struct Frame {
    bool bEth1;
    i32 iDebugLevel;
    std::vector<u8> bytes;  // from the Ethernet header on
};

inline void PutEth(std::vector<u8>& v, const EXC_Mac& dst, const EXC_Mac& src, u16 usType) {
    v.insert(v.end(), dst.begin(), dst.end());
    v.insert(v.end(), src.begin(), src.end());
    v.push_back(static_cast<u8>(usType >> 8));
    v.push_back(static_cast<u8>(usType));
}

// Total length and header checksum fitted to the packet from at on; the
// inner packet of GRE with a key too.
inline void FitIpv4(std::vector<u8>& v, std::size_t at) {
    if (v.size() < at + 20) return;
    u8* p = v.data() + at;
    const std::size_t n = v.size() - at;
    EXC_StBe16(p, 2, static_cast<u16>(n > 0xFFFF ? 0xFFFF : n));
    std::size_t ihl = 4u * (EXC_Ld8(p, 0) & 0x0F);
    if (ihl < 20 || ihl > n) ihl = 20;
    EXC_St16(p, 10, 0);
    EXC_St16(p, 10, EXC_RefChecksum(p, ihl));
    if (EXC_Ld8(p, 9) == EXC_IPPROTO_GRE && n >= ihl + 8 && EXC_LdBe16(p, ihl) == EXC_GRE_FLAGS_KEY &&
        EXC_LdBe16(p, ihl + 2) == EXC_GRE_PROTO_IPV4)
        FitIpv4(v, at + ihl + 8);
}

// The frame of the wide-area tunnel from another site's executor to ulNFA
// (GRE, key 0xDEADBEEF), or of an HA message from the partner (GRE, the HA
// key, the HA port as protocol), around the payload, from the IPv4 header on.
inline std::vector<u8> Gre(u32 ulSrc, u16 usProtocol, u32 ulKey, std::span<const u8> payload) {
    std::vector<u8> v(28, 0);
    u8* p = v.data();
    EXC_St8(p, 0, 0x45);
    EXC_StBe16(p, 4, 0x4242);
    EXC_St8(p, 8, 64);
    EXC_St8(p, 9, EXC_IPPROTO_GRE);
    EXC_St32(p, 12, ulSrc);
    EXC_St32(p, 16, fwd::kNfa);
    EXC_StBe16(p, 20, EXC_GRE_FLAGS_KEY);
    EXC_StBe16(p, 22, usProtocol);
    EXC_StBe32(p, 24, ulKey);
    v.insert(v.end(), payload.begin(), payload.end());
    FitIpv4(v, 0);
    return v;
}
inline std::vector<u8> WideArea(std::span<const u8> inner) {
    return Gre(fwd::kFarEnd, EXC_GRE_PROTO_IPV4, EXC_GRE_KEY_WAVX_V6, inner);
}
inline std::vector<u8> HaMessage(std::span<const u8> message) {
    return Gre(fwd::kPartner, EXC_HA_PORT_DEFAULT, EXC_GRE_KEY_HA_V6, message);
}

inline Frame Decode(std::span<const u8> in) {
    Frame f{false, kLevels[0], {}};
    if (in.empty()) return f;
    const u8 c = in[0];
    const std::span<const u8> body = in.subspan(1);
    f.bEth1 = (c & kOnEth1) != 0;
    f.iDebugLevel = kLevels[(c >> 4) & 3];
    const EXC_Mac& own = f.bEth1 ? fwd::kEth1Mac : fwd::kEth0Mac;
    const EXC_Mac& neighbour = f.bEth1 ? fwd::kRemoteRouterMac : fwd::kRouterMac;
    std::vector<u8>& v = f.bytes;
    v.reserve(14 + body.size());
    switch (c & 0x0F) {
        case kIpv4:
        case kFitted:
            PutEth(v, own, neighbour, 0x0800);
            v.insert(v.end(), body.begin(), body.end());
            if ((c & 0x0F) == kFitted) FitIpv4(v, 14);
            break;
        case kArp:
            PutEth(v, EXC_kBroadcastMac, neighbour, 0x0806);
            v.insert(v.end(), body.begin(), body.end());
            break;
        default:
            v.assign(body.begin(), body.end());
            break;
    }
    return f;
}

// The input that frames these bytes so.
inline std::vector<u8> Encode(u8 ucControl, std::span<const u8> body) {
    std::vector<u8> v{ucControl};
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

}  // namespace rfz
