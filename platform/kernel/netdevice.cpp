#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "byteorder.h"
#include "console.h"
#include "if_arp.h"
#include "machine.h"
#include "services.h"

namespace {

using kern::Services;

std::uint32_t prv_Mask(int prefixLen) {
    const std::uint32_t host = prefixLen <= 0 ? 0u : (prefixLen >= 32 ? ~0u : ~0u << (32 - prefixLen));
    return kern::Htonl(host);
}

// Stable per machine and device, distinct between machines on one switch.
void prv_DeriveMac(const kern::Machine& m, int ifindex, unsigned char* mac) {
    std::uint32_t h = 2166136261u;
    for (char c : m.strName) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    mac[0] = 0x02;
    for (int i = 0; i < 4; ++i) mac[1 + i] = static_cast<unsigned char>(h >> (8 * i));
    mac[5] = static_cast<unsigned char>(ifindex);
}

void prv_CopyName(char* to, std::string_view from) {
    const std::size_t n = from.size() < IFNAMSIZ - 1 ? from.size() : IFNAMSIZ - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

[[noreturn]] void prv_Malformed(std::string_view desc, std::string_view why) {
    kern::Panic("device description \"%.*s\": %.*s", static_cast<int>(desc.size()), desc.data(),
                static_cast<int>(why.size()), why.data());
}

bool prv_ParseIp(std::string_view text, std::uint32_t* ip) {
    unsigned a, b, c, d;
    char tail;
    const std::string t(text);
    if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    *ip = kern::Ipv4(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
                     static_cast<std::uint8_t>(d));
    return true;
}

bool prv_ParseMac(std::string_view text, std::array<std::uint8_t, 6>* mac) {
    unsigned v[6];
    char tail;
    const std::string t(text);
    if (std::sscanf(t.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 255) return false;
        (*mac)[i] = static_cast<std::uint8_t>(v[i]);
    }
    return true;
}

unsigned long prv_Number(std::string_view item, std::string_view text, int base) {
    const std::string t(text);
    char* end = nullptr;
    const unsigned long v = std::strtoul(t.c_str(), &end, base);
    if (t.empty() || end == nullptr || *end != '\0') prv_Malformed(item, text);
    return v;
}

std::vector<std::string_view> prv_Split(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t j = s.find_first_of(seps, i);
        const std::size_t end = j == std::string_view::npos ? s.size() : j;
        if (end > i) out.push_back(s.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

}  // namespace

namespace kern {

net_device* CreateDevice(Machine& m, const DeviceConfig& cfg) {
    Services& s = Svc(m);
    auto* dev = new net_device{};
    prv_CopyName(dev->name, cfg.strName);
    dev->flags = cfg.usFlags;
    dev->mtu = cfg.uMtu;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->hard_header = &eth_header;
    dev->pMachine = &m;
    const bool bLoopback = (cfg.usFlags & IFF_LOOPBACK) != 0;
    dev->type = bLoopback ? ARPHRD_LOOPBACK : ARPHRD_ETHER;
    if (!bLoopback) std::memset(dev->broadcast, 0xFF, ETH_ALEN);
    dev->pBackend.store(cfg.pBackend != nullptr ? cfg.pBackend : &s.capture);
    write_lock_bh(&s.rwDevBase);
    dev->ifindex = s.iNextIfindex++;
    if (cfg.bMac)
        std::memcpy(dev->dev_addr, cfg.abMac.data(), ETH_ALEN);
    else if (!bLoopback)
        prv_DeriveMac(m, dev->ifindex, dev->dev_addr);
    net_device** pp = &s.pDevBase;
    while (*pp != nullptr && *pp != s.pLoopback) pp = &(*pp)->next;
    dev->next = *pp;
    *pp = dev;
    write_unlock_bh(&s.rwDevBase);
    return dev;
}

in_ifaddr* AddAddress(net_device* dev, std::uint32_t local, int prefixLen, AddrKind kind, const char* label) {
    Services& s = Svc(*dev->pMachine);
    auto* a = new in_ifaddr{};
    a->ifa_local = a->ifa_address = local;
    a->ifa_prefixlen = static_cast<unsigned char>(prefixLen);
    a->ifa_mask = prv_Mask(prefixLen);
    a->ifa_broadcast = local | ~a->ifa_mask;
    prv_CopyName(a->ifa_label, label != nullptr ? std::string_view(label) : std::string_view(dev->name));
    write_lock_bh(&s.rwInetDev);
    auto* in = __in_dev_get(dev);
    if (in == nullptr) {
        in = new in_device{dev, nullptr};
        dev->ip_ptr = in;
    }
    a->ifa_dev = in;
    bool bSecondary = kind == AddrKind::Secondary;
    if (kind == AddrKind::Auto)
        for (in_ifaddr* p = in->ifa_list; p != nullptr; p = p->ifa_next)
            if ((p->ifa_flags & IFA_F_SECONDARY) == 0 && p->ifa_mask == a->ifa_mask &&
                (p->ifa_local & p->ifa_mask) == (local & a->ifa_mask))
                bSecondary = true;
    if (bSecondary) a->ifa_flags |= IFA_F_SECONDARY;
    // Primaries go behind the last primary, secondaries to the end.
    in_ifaddr** pp = &in->ifa_list;
    while (*pp != nullptr && (bSecondary || ((*pp)->ifa_flags & IFA_F_SECONDARY) == 0)) pp = &(*pp)->ifa_next;
    a->ifa_next = *pp;
    *pp = a;
    write_unlock_bh(&s.rwInetDev);
    return a;
}

net_device* FindDevice(Machine& m, std::string_view name) {
    Services& s = Svc(m);
    read_lock_bh(&s.rwDevBase);
    net_device* d = s.pDevBase;
    while (d != nullptr && name != d->name) d = d->next;
    read_unlock_bh(&s.rwDevBase);
    return d;
}

net_device* Loopback(Machine& m) { return Svc(m).pLoopback; }

void SetDefaultGateway(Machine& m, std::uint32_t gateway) { Svc(m).ulDefaultGateway.store(gateway); }

void AttachBackend(net_device* dev, NetBackend* backend) {
    // A device has one backend: the one it leaves forgets it.
    NetBackend* prev = dev->pBackend.exchange(backend);
    if (prev != nullptr && prev != backend) prev->Detach(dev);
}

void ConfigureDevices(Machine& m, std::string_view description) {
    for (std::string_view item : prv_Split(description, ";\n")) {
        std::vector<std::string_view> tok = prv_Split(item, " \t");
        if (tok.empty()) continue;
        if (tok[0] == "default") {
            std::uint32_t gw;
            if (tok.size() != 3 || tok[1] != "via" || !prv_ParseIp(tok[2], &gw)) prv_Malformed(item, "want: default via IP");
            SetDefaultGateway(m, gw);
            continue;
        }
        DeviceConfig cfg;
        cfg.strName = std::string(tok[0]);
        bool bFlags = false, bMtu = false;
        std::size_t i = 1;
        for (; i < tok.size(); ++i) {
            const std::string_view t = tok[i];
            if (t.starts_with("mac=")) {
                if (!prv_ParseMac(t.substr(4), &cfg.abMac)) prv_Malformed(item, t);
                cfg.bMac = true;
            } else if (t.starts_with("mtu=")) {
                cfg.uMtu = static_cast<unsigned int>(prv_Number(item, t.substr(4), 10));
                bMtu = true;
            } else if (t.starts_with("flags=")) {
                cfg.usFlags = static_cast<unsigned short>(prv_Number(item, t.substr(6), 0));
                bFlags = true;
            } else if (t == "noarp") {
                cfg.usFlags |= IFF_NOARP;
                bFlags = true;
            } else {
                break;  // the addresses follow
            }
        }
        net_device* dev = FindDevice(m, cfg.strName);
        if (dev == nullptr) {
            dev = CreateDevice(m, cfg);
        } else {
            Services& s = Svc(m);
            write_lock_bh(&s.rwDevBase);
            if (cfg.bMac) std::memcpy(dev->dev_addr, cfg.abMac.data(), ETH_ALEN);
            if (bFlags) dev->flags = cfg.usFlags;
            if (bMtu) dev->mtu = cfg.uMtu;
            write_unlock_bh(&s.rwDevBase);
        }
        while (i < tok.size()) {
            const std::string_view t = tok[i++];
            const std::size_t slash = t.find('/');
            std::uint32_t ip;
            if (slash == std::string_view::npos || !prv_ParseIp(t.substr(0, slash), &ip))
                prv_Malformed(item, "want an address a.b.c.d/len");
            const auto len = static_cast<int>(prv_Number(item, t.substr(slash + 1), 10));
            if (len > 32) prv_Malformed(item, t);
            AddrKind kind = AddrKind::Auto;
            std::string label;
            for (; i < tok.size(); ++i) {
                if (tok[i] == "sec")
                    kind = AddrKind::Secondary;
                else if (tok[i] == "pri")
                    kind = AddrKind::Primary;
                else if (tok[i].starts_with("label="))
                    label = std::string(tok[i].substr(6));
                else
                    break;
            }
            AddAddress(dev, ip, len, kind, label.empty() ? nullptr : label.c_str());
        }
    }
}

std::uint32_t PrimaryAddress(const net_device* dev) {
    Services& s = Svc(*dev->pMachine);
    std::uint32_t ip = 0;
    read_lock_bh(&s.rwInetDev);
    if (auto* in = __in_dev_get(dev); in != nullptr && in->ifa_list != nullptr &&
                                      (in->ifa_list->ifa_flags & IFA_F_SECONDARY) == 0)
        ip = in->ifa_list->ifa_local;
    read_unlock_bh(&s.rwInetDev);
    return ip;
}

unsigned int LinkReserve(const net_device* dev) { return ((dev->hard_header_len + 15u) & ~15u) + 16u; }

}  // namespace kern

net_device* __dev_get_by_name(const char* name) { return kern::FindDevice(kern::CurrentOrDie("__dev_get_by_name"), name); }

int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len) {
    unsigned char* h = skb_push(skb, ETH_HLEN);
    kern::StoreBe16(h, 12, static_cast<std::uint16_t>(type != ETH_P_802_3 ? type : len));
    std::memcpy(h + ETH_ALEN, saddr != nullptr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr != nullptr) {
        std::memcpy(h, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    std::memset(h, 0, ETH_ALEN);
    // Devices without ARP need no destination; the others get theirs on output.
    return (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) != 0 ? ETH_HLEN : -ETH_HLEN;
}

unsigned short eth_type_trans(sk_buff* skb, net_device* dev) {
    unsigned char* h = skb->data;
    skb->mac.raw = h;
    skb_pull(skb, ETH_HLEN);
    if ((h[0] & 1) != 0)
        skb->pkt_type = std::memcmp(h, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    else
        skb->pkt_type = std::memcmp(h, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
    if (kern::LoadBe16(h, 12) < 0x600) return kern::Htons(ETH_P_802_3);
    unsigned short proto;
    std::memcpy(&proto, h + 12, sizeof proto);
    return proto;
}

int dev_queue_xmit(sk_buff* skb) {
    net_device* dev = skb->dev;
    if (dev == nullptr) kern::Panic("dev_queue_xmit(%p) without a device", static_cast<void*>(skb));
    if (dev->pMachine != kern::Current())
        kern::Panic("dev_queue_xmit on %s of machine %s while another machine is current", dev->name,
                    dev->pMachine->strName.c_str());
    kern::NetBackend* b = dev->pBackend.load();
    if ((dev->flags & IFF_UP) == 0 || b == nullptr || skb->len > dev->mtu + dev->hard_header_len) {
        dev->stats.tx_dropped.fetch_add(1, std::memory_order_relaxed);
        kfree_skb(skb);
        return 1;
    }
    b->Transmit(dev, std::span<const std::uint8_t>(skb->data, skb->len));
    dev->stats.tx_packets.fetch_add(1, std::memory_order_relaxed);
    kfree_skb(skb);
    return 0;
}

int netif_rx(sk_buff* skb) {
    constexpr std::size_t kMaxBacklog = 1000;
    net_device* dev = skb->dev;
    kern::Services& s = kern::Svc(*dev->pMachine);
    bool bQueued = false;
    {
        std::lock_guard<std::mutex> g(s.mtxBacklog);
        if (s.dqBacklog.size() < kMaxBacklog) {
            s.dqBacklog.push_back(skb);
            bQueued = true;
        }
    }
    if (bQueued) {
        if (s.bBacklogWake.load(std::memory_order_relaxed)) s.cvBacklog.notify_one();
        return NET_RX_SUCCESS;
    }
    dev->stats.rx_dropped.fetch_add(1, std::memory_order_relaxed);
    s.ullRxDropped.fetch_add(1, std::memory_order_relaxed);
    kfree_skb(skb);
    return NET_RX_DROP;
}
