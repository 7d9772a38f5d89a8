// Routing, the route's output, fragmentation and the local stack's output.
#include <cerrno>
#include <cstring>

#include "byteorder.h"
#include "ip.h"
#include "machine.h"
#include "netfilter.h"
#include "route.h"
#include "services.h"

namespace {

using kern::Services;

// The attached subnet holding ip with the longest prefix: only primary
// addresses count, and the loopback device never does.
net_device* prv_Attached(Services& s, std::uint32_t ip, int oif, std::uint32_t* prefsrc) {
    net_device* best = nullptr;
    int bestLen = -1;
    read_lock_bh(&s.rwDevBase);
    read_lock_bh(&s.rwInetDev);
    for (net_device* d = s.pDevBase; d != nullptr; d = d->next) {
        if ((d->flags & IFF_UP) == 0 || (d->flags & IFF_LOOPBACK) != 0 || (oif != 0 && d->ifindex != oif)) continue;
        auto* in = __in_dev_get(d);
        for (in_ifaddr* a = in != nullptr ? in->ifa_list : nullptr;
             a != nullptr && (a->ifa_flags & IFA_F_SECONDARY) == 0; a = a->ifa_next)
            if (((a->ifa_local ^ ip) & a->ifa_mask) == 0 && a->ifa_prefixlen > bestLen) {
                best = d;
                bestLen = a->ifa_prefixlen;
                *prefsrc = a->ifa_local;
            }
    }
    read_unlock_bh(&s.rwInetDev);
    read_unlock_bh(&s.rwDevBase);
    return best;
}

// Completes the checksums of a packet whose lengths agree.
void prv_FinishChecksums(std::uint8_t* p, std::size_t n) {
    if (n < 20) return;
    const std::size_t hlen = (p[0] & 15u) * 4u;
    if (hlen < 20 || hlen > n || kern::LoadBe16(p, 2) != n) return;
    kern::StoreBe16(p, 10, 0);
    kern::StoreBe16(p, 10, kern::InetChecksum(p, hlen));
    if ((kern::LoadBe16(p, 6) & 0x3FFF) != 0) return;  // a fragment: the transport sum spans the datagram
    const std::size_t l4 = n - hlen;
    std::size_t at;
    if (p[9] == 6 && l4 >= 20)
        at = 16;
    else if (p[9] == 17 && l4 >= 8)
        at = 6;
    else
        return;
    std::uint32_t pseudo = p[9] + static_cast<std::uint32_t>(l4);
    for (std::size_t i = 12; i < 20; i += 2) pseudo += kern::LoadBe16(p, i);
    kern::StoreBe16(p + hlen, at, 0);
    std::uint16_t sum = kern::InetChecksum(p + hlen, l4, pseudo);
    if (p[9] == 17 && sum == 0) sum = 0xFFFF;
    kern::StoreBe16(p + hlen, at, sum);
}

}  // namespace

int ip_route_output_key(rtable** rp, const rt_key* key) {
    Services& s = kern::CurrentSvc("ip_route_output_key");
    const std::uint32_t dst = key->dst;
    if (dst == 0) return -ENETUNREACH;
    if (key->src != 0 && !kern::IsLocalAddress(s, key->src)) return -EINVAL;
    net_device* dev;
    std::uint32_t gateway = dst, prefsrc = 0;
    const bool bLocal = kern::IsLoopbackNet(dst) || kern::IsLocalAddress(s, dst);
    if (bLocal) {
        dev = s.pLoopback;
        prefsrc = dst;
    } else {
        dev = prv_Attached(s, dst, key->oif, &prefsrc);
        const std::uint32_t gw = s.ulDefaultGateway.load();
        if (dev == nullptr && gw != 0) {
            dev = prv_Attached(s, gw, key->oif, &prefsrc);
            gateway = gw;
        }
        if (dev == nullptr) return -ENETUNREACH;
    }
    auto* rt = reinterpret_cast<rtable*>(kern::DstAllocSized(s.m, sizeof(rtable), dev, 0));
    if (rt == nullptr) return -ENOMEM;
    rt->u.dst.output = &ip_output;
    rt->u.dst.ulGateway = gateway;
    rt->rt_dst = dst;
    rt->rt_src = key->src != 0 ? key->src : prefsrc;
    rt->rt_gateway = gateway;
    rt->rt_type = bLocal ? RTN_LOCAL : RTN_UNICAST;
    rt->rt_flags = bLocal ? RTCF_LOCAL : 0;
    rt->key = *key;
    *rp = rt;
    return 0;
}

int ip_output(sk_buff* skb) {
    dst_entry* d = skb->dst;
    if (d == nullptr || d->dev == nullptr) kern::Panic("ip_output(%p) without a route", static_cast<void*>(skb));
    skb->dev = d->dev;
    return kern::NeighbourOutput(kern::Svc(*d->dev->pMachine), skb, d->ulGateway);
}

int ip_fragment(sk_buff* skb, int (*output)(sk_buff*)) {
    dst_entry* d = skb->dst;
    if (d == nullptr || d->dev == nullptr) kern::Panic("ip_fragment(%p) without a route", static_cast<void*>(skb));
    net_device* dev = d->dev;
    const std::uint8_t* ip = skb->data;
    const unsigned int hlen = skb->len >= 20 ? (ip[0] & 15u) * 4u : 0;
    const unsigned int tot = skb->len >= 20 ? kern::LoadBe16(ip, 2) : 0;
    if (hlen < 20 || tot < hlen || tot > skb->len) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (dev->mtu < hlen + 8) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    const unsigned int per = (dev->mtu - hlen) & ~7u;
    const std::uint16_t frag = kern::LoadBe16(ip, 6);
    const unsigned int base = (frag & 0x1FFFu) * 8u;
    const bool bMoreAfter = (frag & 0x2000u) != 0;
    for (unsigned int off = 0; off < tot - hlen;) {
        const unsigned int len = tot - hlen - off < per ? tot - hlen - off : per;
        const bool bLast = off + len == tot - hlen;
        sk_buff* f = alloc_skb(kern::LinkReserve(dev) + hlen + len, GFP_ATOMIC);
        if (f == nullptr) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        skb_reserve(f, kern::LinkReserve(dev));
        std::uint8_t* p = skb_put(f, hlen + len);
        // Every fragment carries the whole header, options included.
        std::memcpy(p, ip, hlen);
        std::memcpy(p + hlen, ip + hlen + off, len);
        kern::StoreBe16(p, 2, static_cast<std::uint16_t>(hlen + len));
        const unsigned int more = (!bLast || bMoreAfter) ? 0x2000u : 0u;
        kern::StoreBe16(p, 6, static_cast<std::uint16_t>((frag & 0xC000u) | more | (((base + off) / 8u) & 0x1FFFu)));
        kern::StoreBe16(p, 10, 0);
        kern::StoreBe16(p, 10, kern::InetChecksum(p, hlen));
        f->dev = dev;
        f->dst = dst_clone(d);
        f->protocol = skb->protocol;
        f->nh.raw = f->h.raw = f->data;
        output(f);
        off += len;
    }
    kfree_skb(skb);
    return 0;
}

namespace kern {

int OutputRouted(sk_buff* skb) {
    dst_entry* d = skb->dst;
    if (skb->len > d->dev->mtu) return ip_fragment(skb, d->output);
    return d->output(skb);
}

int LocalOut(Machine& m, std::span<const std::uint8_t> ipPacket) {
    MachineScope scope(m);
    if (ipPacket.size() < 20) return -EINVAL;
    rt_key key{};
    key.dst = LoadRaw32(ipPacket.data(), 16);
    key.src = LoadRaw32(ipPacket.data(), 12);
    rtable* rt = nullptr;
    if (int rc = ip_route_output_key(&rt, &key); rc != 0) return rc;
    net_device* dev = rt->u.dst.dev;
    const auto n = static_cast<unsigned int>(ipPacket.size());
    sk_buff* skb = alloc_skb(LinkReserve(dev) + n, GFP_ATOMIC);
    if (skb == nullptr) {
        ip_rt_put(rt);
        return -ENOMEM;
    }
    skb_reserve(skb, LinkReserve(dev));
    std::memcpy(skb_put(skb, n), ipPacket.data(), n);
    prv_FinishChecksums(skb->data, n);
    skb->dst = &rt->u.dst;  // the lookup's reference
    skb->dev = dev;
    skb->protocol = Htons(ETH_P_IP);
    skb->nh.raw = skb->h.raw = skb->data;
    skb->ip_summed = CHECKSUM_NONE;
    return static_cast<int>(NfHookSlow(PF_INET, NF_IP_LOCAL_OUT, skb, nullptr, dev, &OutputRouted));
}

}  // namespace kern
