// The live machine's own host stack, as small as a host on the wire needs:
// ICMP echo requests to its own addresses are answered through the local
// output path; everything else that reaches it is dropped and counted. ARP
// is the kernel's ARP handler's (host.cpp).
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "machine.h"
#include "services.h"

namespace {

using kern::Services;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeader = 8;

// An address no host answers: unset, limited broadcast, multicast or
// class E, or a subnet broadcast of the machine's.
bool prv_NotAHost(Services& s, std::uint32_t ip) {
    const std::uint8_t first = static_cast<std::uint8_t>(ip & 0xFFu);
    if (ip == 0 || ip == 0xFFFFFFFFu || first >= 224) return true;
    return kern::AnyAddress(s, nullptr, [&](const in_ifaddr& a) { return a.ifa_broadcast == ip; });
}

// The echo reply to an echo request, or empty when the packet gets none.
// Every length is checked before it is read: the packet is outside input.
std::vector<std::uint8_t> prv_EchoReply(Services& s, const sk_buff* skb, const net_device* dev) {
    const std::uint8_t* p = skb->data;
    const std::size_t len = skb->len;
    if (len < 20 || (p[0] >> 4) != 4) return {};
    const std::size_t hlen = (p[0] & 15u) * 4u;
    const std::size_t tot = kern::LoadBe16(p, 2);
    if (hlen < 20 || tot < hlen || tot > len || kern::InetChecksum(p, hlen) != 0) return {};
    if ((kern::LoadBe16(p, 6) & 0x3FFFu) != 0) return {};  // no reassembly here
    if (p[9] != kIcmp || skb->pkt_type != PACKET_HOST) return {};
    const std::uint32_t src = kern::LoadRaw32(p, 12);
    const std::uint32_t dst = kern::LoadRaw32(p, 16);
    // 127/8 only ever comes from the loopback device.
    if ((dev->flags & IFF_LOOPBACK) == 0 && (kern::IsLoopbackNet(src) || kern::IsLoopbackNet(dst))) return {};
    if (prv_NotAHost(s, src) || !kern::IsLocalAddress(s, dst)) return {};
    const std::size_t icmpLen = tot - hlen;
    const std::uint8_t* icmp = p + hlen;
    if (icmpLen < kIcmpHeader || icmp[0] != kEchoRequest || icmp[1] != 0 || kern::InetChecksum(icmp, icmpLen) != 0)
        return {};

    // Options are not echoed; the header checksum is the output path's.
    std::vector<std::uint8_t> r(20 + icmpLen);
    r[0] = 0x45;
    r[1] = p[1];
    kern::StoreBe16(r.data(), 2, static_cast<std::uint16_t>(r.size()));
    kern::StoreBe16(r.data(), 4, s.usHostIpId.fetch_add(1, std::memory_order_relaxed));
    r[8] = 64;
    r[9] = kIcmp;
    kern::StoreRaw32(r.data(), 12, dst);
    kern::StoreRaw32(r.data(), 16, src);
    std::uint8_t* out = r.data() + 20;
    std::memcpy(out, icmp, icmpLen);
    out[0] = kEchoReply;
    kern::StoreBe16(out, 2, 0);
    kern::StoreBe16(out, 2, kern::InetChecksum(out, icmpLen));
    return r;
}

int prv_HostIpReceive(sk_buff* skb, net_device* dev) {
    kern::Machine& m = *dev->pMachine;
    Services& s = kern::Svc(m);
    const std::vector<std::uint8_t> reply = prv_EchoReply(s, skb, dev);
    kfree_skb(skb);
    // A reply a local-output hook took is sent as far as this stack knows.
    const int rc = reply.empty() ? -1 : kern::LocalOut(m, reply);
    if (rc == static_cast<int>(NF_ACCEPT) || rc == static_cast<int>(NF_STOLEN)) {
        s.ullEchoReplies.fetch_add(1, std::memory_order_relaxed);
        return NET_RX_SUCCESS;
    }
    s.ullHostDropped.fetch_add(1, std::memory_order_relaxed);
    return NET_RX_DROP;
}

}  // namespace

namespace kern {

void EnableHostStack(Machine& m, bool on) { SetHostIpHandler(m, on ? HostHandler(&prv_HostIpReceive) : HostHandler()); }

HostStackCounters HostStackStats(Machine& m) {
    const Services& s = Svc(m);
    return HostStackCounters{s.ullEchoReplies.load(), s.ullHostDropped.load()};
}

}  // namespace kern
