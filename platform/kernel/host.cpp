// The kernel's own IPv4 and ARP handlers, the neighbour table and arp_send.
// The IPv4 handler records what reaches the kernel; a host stack can take
// its buffers. The ARP handler does what a host needs: it learns neighbours
// and answers for the machine's own addresses.
#include <cerrno>
#include <cstring>

#include "arp.h"
#include "byteorder.h"
#include "machine.h"
#include "services.h"
#include "spinlock.h"
#include "time.h"

namespace {

using kern::Services;

constexpr std::size_t kMaxHeld = 3;
// The kernel's own handlers may be handed shared buffers.
void* const kShareable = reinterpret_cast<void*>(1);

void prv_Record(Services& s, kern::Recorder& r, const sk_buff* skb, const net_device* dev) {
    if (!s.bRecord.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(r.mtx);
    r.v.push_back(kern::Received{dev->name, std::vector<std::uint8_t>(skb->data, skb->data + skb->len), skb->pkt_type});
}

int prv_KernelIpRcv(sk_buff* skb, net_device* dev, packet_type*) {
    // Whoever hands a packet to the kernel holds none of the module's locks.
    kern::AssertNoLockHeld("the kernel's IPv4 handler");
    Services& s = kern::CurrentSvc("ip_rcv");
    prv_Record(s, s.recIp, skb, dev);
    kern::HostHandler host;
    {
        std::lock_guard<std::mutex> g(s.mtxHost);
        host = s.fnHostIp;
    }
    if (host) return host(skb, dev);
    kfree_skb(skb);
    return s.iKernelIpResult.load(std::memory_order_relaxed);
}

kern::Neighbour* prv_FindNeighbour(Services& s, const net_device* dev, std::uint32_t ip) {
    for (auto& n : s.vNeigh)
        if (n->ulIp == ip && (dev == nullptr || n->pDev == dev)) return n.get();
    return nullptr;
}

bool prv_KnownNeighbour(Services& s, const net_device* dev, std::uint32_t ip) {
    std::lock_guard<std::mutex> g(s.mtxNeigh);
    return prv_FindNeighbour(s, dev, ip) != nullptr;
}

int prv_KernelArpRcv(sk_buff* skb, net_device* dev, packet_type*) {
    kern::AssertNoLockHeld("the kernel's ARP handler");
    Services& s = kern::CurrentSvc("arp_rcv");
    prv_Record(s, s.recArp, skb, dev);
    const std::uint8_t* a = skb->nh.raw;
    const unsigned int len = skb->len;
    const unsigned int hln = len >= 8 ? a[4] : 0;
    const bool bValid = len >= 8 && kern::LoadBe16(a, 0) == dev->type && kern::LoadBe16(a, 2) == ETH_P_IP &&
                        hln == dev->addr_len && a[5] == 4 && len >= 8 + 2 * (hln + 4) &&
                        (dev->flags & IFF_NOARP) == 0;
    if (bValid) {
        const int op = kern::LoadBe16(a, 6);
        std::uint8_t sha[MAX_ADDR_LEN];
        std::memcpy(sha, a + 8, hln);
        const std::uint32_t sip = kern::LoadRaw32(a, 8 + hln);
        const std::uint32_t tip = kern::LoadRaw32(a, 12 + 2 * hln);
        const bool bForUs = !kern::IsLoopbackNet(tip) && kern::IsLocalAddress(s, tip);
        // A sender that claims one of the machine's own addresses is not believed.
        if (sip != 0 && !kern::IsLocalAddress(s, sip) && (bForUs || prv_KnownNeighbour(s, dev, sip)))
            kern::NeighbourLearn(s, dev, sip, sha);
        if (op == ARPOP_REQUEST && bForUs && sip != tip) arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
    }
    kfree_skb(skb);
    return 0;
}

bool prv_IsBroadcast(Services& s, const net_device* dev, std::uint32_t ip) {
    return ip == 0xFFFFFFFFu || kern::AnyAddress(s, dev, [&](const in_ifaddr& a) { return a.ifa_broadcast == ip; });
}

bool prv_OnDevice(Services& s, const net_device* dev, std::uint32_t ip) {
    return kern::AnyAddress(s, dev, [&](const in_ifaddr& a) { return a.ifa_local == ip; });
}

// Frames an IPv4 packet for a resolved hardware address and queues it.
int prv_Transmit(sk_buff* skb, const void* daddr) {
    net_device* dev = skb->dev;
    skb->protocol = kern::Htons(ETH_P_IP);
    dev->hard_header(skb, dev, ETH_P_IP, daddr, nullptr, skb->len);
    return dev_queue_xmit(skb);
}

void prv_SendHeld(net_device* dev, const std::vector<std::uint8_t>& ip, const std::uint8_t* mac) {
    sk_buff* skb = alloc_skb(kern::LinkReserve(dev) + static_cast<unsigned int>(ip.size()), GFP_ATOMIC);
    if (skb == nullptr) return;
    skb_reserve(skb, kern::LinkReserve(dev));
    std::memcpy(skb_put(skb, static_cast<unsigned int>(ip.size())), ip.data(), ip.size());
    skb->dev = dev;
    skb->nh.raw = skb->data;
    prv_Transmit(skb, mac);
}

}  // namespace

namespace kern {

void RegisterKernelHandlers(Services& s) {
    MachineScope scope(s.m);
    s.ptIp = packet_type{Htons(ETH_P_IP), nullptr, &prv_KernelIpRcv, kShareable, nullptr};
    s.ptArp = packet_type{Htons(ETH_P_ARP), nullptr, &prv_KernelArpRcv, kShareable, nullptr};
    dev_add_pack(&s.ptIp);
    dev_add_pack(&s.ptArp);
}

void NeighbourLearn(Services& s, net_device* dev, std::uint32_t ip, const std::uint8_t* mac) {
    std::deque<std::vector<std::uint8_t>> held;
    std::uint8_t ha[6];
    {
        std::lock_guard<std::mutex> g(s.mtxNeigh);
        Neighbour* n = prv_FindNeighbour(s, dev, ip);
        if (n == nullptr) {
            s.vNeigh.push_back(std::make_unique<Neighbour>(Neighbour{dev, ip, false, {}, 0, {}}));
            n = s.vNeigh.back().get();
        }
        n->bResolved = true;
        std::memcpy(n->abMac.data(), mac, 6);
        std::memcpy(ha, mac, 6);
        held.swap(n->dqHeld);
    }
    for (const auto& ipPacket : held) prv_SendHeld(dev, ipPacket, ha);
}

// The route's output towards a next hop on dev: the hardware address from
// the neighbour table, or an ARP request while the packet waits.
int NeighbourOutput(Services& s, sk_buff* skb, std::uint32_t nexthop) {
    net_device* dev = skb->dev;
    if (skb_headroom(skb) < dev->hard_header_len) {
        sk_buff* n = skb_realloc_headroom(skb, LinkReserve(dev));
        kfree_skb(skb);
        if (n == nullptr) return -ENOMEM;
        skb = n;
    }
    if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) != 0) return prv_Transmit(skb, nullptr);
    if (prv_IsBroadcast(s, dev, nexthop)) return prv_Transmit(skb, dev->broadcast);
    std::uint8_t mac[6];
    bool bResolved = false, bAsk = false;
    {
        std::lock_guard<std::mutex> g(s.mtxNeigh);
        Neighbour* n = prv_FindNeighbour(s, dev, nexthop);
        if (n == nullptr) {
            s.vNeigh.push_back(std::make_unique<Neighbour>(Neighbour{dev, nexthop, false, {}, jiffies, {}}));
            n = s.vNeigh.back().get();
            bAsk = true;
        }
        if (n->bResolved) {
            bResolved = true;
            std::memcpy(mac, n->abMac.data(), 6);
        } else {
            if (n->dqHeld.size() == kMaxHeld) n->dqHeld.pop_front();
            n->dqHeld.emplace_back(skb->data, skb->data + skb->len);
            if (!bAsk && jiffies - n->ulLastRequest >= HZ) {
                n->ulLastRequest = jiffies;
                bAsk = true;
            }
        }
    }
    if (bResolved) return prv_Transmit(skb, mac);
    std::uint32_t src = skb->len >= 20 ? LoadRaw32(skb->data, 12) : 0;
    kfree_skb(skb);
    if (!prv_OnDevice(s, dev, src)) src = PrimaryAddress(dev);
    if (bAsk) arp_send(ARPOP_REQUEST, ETH_P_ARP, nexthop, dev, src, nullptr, nullptr, nullptr);
    return 0;
}

std::vector<Received> KernelIpReceived(Machine& m) {
    Recorder& r = Svc(m).recIp;
    std::lock_guard<std::mutex> g(r.mtx);
    return r.v;
}

std::vector<Received> KernelArpReceived(Machine& m) {
    Recorder& r = Svc(m).recArp;
    std::lock_guard<std::mutex> g(r.mtx);
    return r.v;
}

void ClearKernelReceived(Machine& m) {
    for (Recorder* r : {&Svc(m).recIp, &Svc(m).recArp}) {
        std::lock_guard<std::mutex> g(r->mtx);
        r->v.clear();
    }
}

void SetKernelRecording(Machine& m, bool on) { Svc(m).bRecord.store(on); }

void SetKernelIpResult(Machine& m, int result) { Svc(m).iKernelIpResult.store(result); }

void SetHostIpHandler(Machine& m, HostHandler handler) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxHost);
    s.fnHostIp = std::move(handler);
}

packet_type* KernelIpPacketType(Machine& m) { return &Svc(m).ptIp; }
packet_type* KernelArpPacketType(Machine& m) { return &Svc(m).ptArp; }

void SetNeighbour(Machine& m, net_device* dev, std::uint32_t ip, std::span<const std::uint8_t, 6> mac) {
    MachineScope scope(m);
    NeighbourLearn(Svc(m), dev, ip, mac.data());
}

bool LookupNeighbour(Machine& m, std::uint32_t ip, std::uint8_t* mac) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxNeigh);
    const Neighbour* n = prv_FindNeighbour(s, nullptr, ip);
    if (n == nullptr || !n->bResolved) return false;
    std::memcpy(mac, n->abMac.data(), 6);
    return true;
}

}  // namespace kern

void arp_send(int type, int ptype, std::uint32_t dest_ip, net_device* dev, std::uint32_t src_ip,
              const unsigned char* dest_hw, const unsigned char* src_hw, const unsigned char* target_hw) {
    if ((dev->flags & IFF_NOARP) != 0) return;
    const unsigned int hln = dev->addr_len;
    const unsigned int n = 8 + 2 * (hln + 4);
    const unsigned int reserve = kern::LinkReserve(dev);
    sk_buff* skb = alloc_skb(reserve + n, GFP_ATOMIC);
    if (skb == nullptr) return;
    skb_reserve(skb, reserve);
    unsigned char* a = skb_put(skb, n);
    skb->dev = dev;
    skb->protocol = kern::Htons(static_cast<std::uint16_t>(ptype));
    skb->nh.raw = a;
    if (src_hw == nullptr) src_hw = dev->dev_addr;
    kern::StoreBe16(a, 0, dev->type);
    kern::StoreBe16(a, 2, ETH_P_IP);
    a[4] = static_cast<unsigned char>(hln);
    a[5] = 4;
    kern::StoreBe16(a, 6, static_cast<std::uint16_t>(type));
    std::memcpy(a + 8, src_hw, hln);
    kern::StoreRaw32(a, 8 + hln, src_ip);
    if (target_hw != nullptr)
        std::memcpy(a + 12 + hln, target_hw, hln);
    else
        std::memset(a + 12 + hln, 0, hln);
    kern::StoreRaw32(a, 12 + 2 * hln, dest_ip);
    dev->hard_header(skb, dev, static_cast<unsigned short>(ptype), dest_hw != nullptr ? dest_hw : dev->broadcast,
                     src_hw, skb->len);
    dev_queue_xmit(skb);
}
