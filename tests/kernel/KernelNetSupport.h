// What the network-side tests share: a machine whose buffers and routes
// must all be given back, and small frame builders.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "../../platform/kernel/byteorder.h"
#include "../../platform/kernel/net.h"
#include "../../platform/kernel/netsim.h"
#include "KernelTestSupport.h"

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline Mac MacOf(const net_device* dev) {
    Mac m;
    std::memcpy(m.data(), dev->dev_addr, 6);
    return m;
}

inline Mac MacAt(const std::uint8_t* p) {
    Mac m;
    std::memcpy(m.data(), p, 6);
    return m;
}

// A buffer holding `bytes` from its data pointer, on dev.
inline sk_buff* BufferOf(net_device* dev, std::span<const std::uint8_t> bytes, unsigned int headroom = 32) {
    sk_buff* skb = alloc_skb(headroom + static_cast<unsigned int>(bytes.size()), GFP_ATOMIC);
    skb_reserve(skb, headroom);
    std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
    skb->dev = dev;
    return skb;
}

inline Bytes EthFrame(const Mac& dst, const Mac& src, std::uint16_t type, std::span<const std::uint8_t> payload) {
    Bytes f(14 + payload.size());
    std::memcpy(f.data(), dst.data(), 6);
    std::memcpy(f.data() + 6, src.data(), 6);
    kern::StoreBe16(f.data(), 12, type);
    if (!payload.empty()) std::memcpy(f.data() + 14, payload.data(), payload.size());
    return f;
}

// An IPv4 header (IHL 5, header checksum set) and `payload` bytes counting
// up from 0; UDP and TCP packets get a zero transport header in front.
inline Bytes Ipv4Packet(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::size_t payload,
                        std::uint16_t id = 0, std::uint16_t fragField = 0) {
    const std::size_t l4 = proto == 6 ? 20 : proto == 17 ? 8 : 0;
    Bytes p(20 + l4 + payload);
    p[0] = 0x45;
    kern::StoreBe16(p.data(), 2, static_cast<std::uint16_t>(p.size()));
    kern::StoreBe16(p.data(), 4, id);
    kern::StoreBe16(p.data(), 6, fragField);
    p[8] = 64;
    p[9] = proto;
    kern::StoreRaw32(p.data(), 12, src);
    kern::StoreRaw32(p.data(), 16, dst);
    if (proto == 6) p[20 + 12] = 0x50;
    if (proto == 17) kern::StoreBe16(p.data(), 24, static_cast<std::uint16_t>(8 + payload));
    for (std::size_t i = 0; i < payload; ++i) p[20 + l4 + i] = static_cast<std::uint8_t>(i);
    kern::StoreBe16(p.data(), 10, kern::InetChecksum(p.data(), 20));
    return p;
}

// An IPv4 header around `payload`: IHL 5 plus `optionWords` words of
// no-operation options, the header checksum set.
inline Bytes Ipv4With(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::span<const std::uint8_t> payload,
                      std::size_t optionWords = 0, std::uint8_t tos = 0);

// The one's complement sum, folded, written apart from the stand-in's own.
inline std::uint16_t RefSum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] * 256u : p[i];
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(sum);
}

inline bool IpHeaderChecksumOk(const std::uint8_t* ip) { return RefSum(ip, (ip[0] & 15u) * 4u) == 0xFFFF; }

inline Bytes Ipv4With(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::span<const std::uint8_t> payload,
                      std::size_t optionWords, std::uint8_t tos) {
    const std::size_t hlen = 20 + 4 * optionWords;
    Bytes p(hlen, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | (hlen / 4));
    p[1] = tos;
    kern::StoreBe16(p.data(), 2, static_cast<std::uint16_t>(hlen + payload.size()));
    p[8] = 64;
    p[9] = proto;
    kern::StoreRaw32(p.data(), 12, src);
    kern::StoreRaw32(p.data(), 16, dst);
    for (std::size_t i = 20; i < hlen; ++i) p[i] = 1;  // no-operation
    kern::StoreBe16(p.data(), 10, static_cast<std::uint16_t>(~RefSum(p.data(), hlen)));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An ICMP echo message (type 8: request, 0: reply) with its checksum; the
// data counts up from 0.
inline Bytes IcmpEcho(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::size_t dataLen) {
    Bytes m(8 + dataLen);
    m[0] = type;
    kern::StoreBe16(m.data(), 4, id);
    kern::StoreBe16(m.data(), 6, seq);
    for (std::size_t i = 0; i < dataLen; ++i) m[8 + i] = static_cast<std::uint8_t>(i);
    kern::StoreBe16(m.data(), 2, static_cast<std::uint16_t>(~RefSum(m.data(), m.size())));
    return m;
}

// The transport checksum of an unfragmented TCP or UDP packet verifies.
inline bool TransportChecksumOk(const Bytes& ip) {
    const std::size_t hlen = (ip[0] & 15u) * 4u;
    const std::size_t l4 = ip.size() - hlen;
    return RefSum(ip.data() + hlen, l4, ip[9] + l4 + RefSum(ip.data() + 12, 8)) == 0xFFFF;
}

// `want` with the transport checksum of `got`, which the local stack filled.
inline Bytes WithTransportChecksumOf(Bytes want, const Bytes& got) {
    const std::size_t at = 20 + (want[9] == 6 ? 16 : 6);
    want[at] = got[at];
    want[at + 1] = got[at + 1];
    return want;
}

// A machine on the virtual clock; every buffer and route must be given back.
class NetTest : public KernelTest {
protected:
    void TearDown() override { EXPECT_EQ(m_.LeakReport(), ""); }
};
