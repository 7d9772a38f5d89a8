// Packet-type handler chains and the delivery of received frames to them.
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "byteorder.h"
#include "console.h"
#include "machine.h"
#include "services.h"
#include "spinlock.h"

namespace {

using kern::Services;

constexpr int kMaxHandlers = 32;
constexpr std::size_t kMaxBacklogRun = 100000;
constexpr std::size_t kReceiveBudget = 16;

void prv_LockChains(Services& s) {
    if (s.idPtypeWriter.load() == std::this_thread::get_id())
        kern::Panic("handler chains: write lock taken again by its holder");
    s.mtxPtype.lock();
    s.idPtypeWriter.store(std::this_thread::get_id());
}

void prv_UnlockChains(Services& s) {
    if (s.idPtypeWriter.load() != std::this_thread::get_id())
        kern::Panic("handler chains: write lock released by a thread that does not hold it");
    s.idPtypeWriter.store(std::thread::id{});
    s.mtxPtype.unlock();
}

class ChainWrite {
public:
    explicit ChainWrite(Services& s) : s_(s) { prv_LockChains(s_); }
    ~ChainWrite() { prv_UnlockChains(s_); }
    ChainWrite(const ChainWrite&) = delete;
    ChainWrite& operator=(const ChainWrite&) = delete;

private:
    Services& s_;
};

packet_type** prv_Head(Services& s, unsigned short type) {
    if (type == kern::Htons(ETH_P_ALL)) return &s.pPtypeAll;
    return &s.apPtypeBase[kern::Ntohs(type) & 15];
}

// The link that points at pt, or null when pt is in no chain.
packet_type** prv_Find(Services& s, const packet_type* pt) {
    packet_type** pp = prv_Head(s, pt->type);
    while (*pp != nullptr && *pp != pt) pp = &(*pp)->next;
    return *pp == pt ? pp : nullptr;
}

void prv_CheckNew(Services& s, const packet_type* pt) {
    if (prv_Find(s, pt) != nullptr) kern::Panic("dev_add_pack: record %p is in the chain already", static_cast<const void*>(pt));
}

struct Call {
    packet_type* pt;
    int (*func)(sk_buff*, net_device*, packet_type*);
    void* data;
};

int prv_Collect(Services& s, const sk_buff* skb, Call* calls) {
    int n = 0;
    auto take = [&](packet_type* pt) {
        if (pt->dev != nullptr && pt->dev != skb->dev) return;
        if (n == kMaxHandlers) kern::Panic("more than %d handlers for one frame", kMaxHandlers);
        calls[n++] = Call{pt, pt->func, pt->data};
    };
    for (packet_type* pt = s.pPtypeAll; pt != nullptr; pt = pt->next) take(pt);
    for (packet_type* pt = *prv_Head(s, skb->protocol); pt != nullptr; pt = pt->next)
        if (pt->type == skb->protocol) take(pt);
    return n;
}

// Every matching handler gets the frame; one that is not safe to share gets
// a buffer of its own, and the last gets the original.
void prv_Deliver(Services& s, sk_buff* skb) {
    Call calls[kMaxHandlers];
    int n;
    {
        std::shared_lock<std::shared_mutex> g(s.mtxPtype);
        n = prv_Collect(s, skb, calls);
        if (n > 0) s.gatePtype.Enter();
    }
    if (n == 0) {
        kfree_skb(skb);
        return;
    }
    net_device* dev = skb->dev;
    for (int i = 0; i < n; ++i) {
        const bool bLast = i == n - 1;
        sk_buff* b;
        if (calls[i].data == nullptr && !(bLast && atomic_read(&skb->users) == 1)) {
            b = skb_copy(skb, GFP_ATOMIC);
            if (bLast) kfree_skb(skb);
            if (b == nullptr) {
                s.ullRxDropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        } else {
            b = bLast ? skb : skb_get(skb);
        }
        const int rc = calls[i].func(b, dev, calls[i].pt);
        s.iLastResult.store(rc, std::memory_order_relaxed);
        s.ullHandlerCalls.fetch_add(1, std::memory_order_relaxed);
    }
    s.gatePtype.Leave();
}

}  // namespace

void dev_add_pack(packet_type* pt) {
    Services& s = kern::CurrentSvc("dev_add_pack");
    ChainWrite w(s);
    prv_CheckNew(s, pt);
    packet_type** head = prv_Head(s, pt->type);
    pt->next = *head;
    *head = pt;
}

void dev_remove_pack(packet_type* pt) {
    Services& s = kern::CurrentSvc("dev_remove_pack");
    bool bFound;
    {
        ChainWrite w(s);
        packet_type** pp = prv_Find(s, pt);
        bFound = pp != nullptr;
        if (bFound) *pp = pt->next;
    }
    if (!bFound) printk("dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
    s.gatePtype.WaitIdleExceptOwn();
}

void br_write_lock_bh(int idx) {
    if (idx != BR_NETPROTO_LOCK) kern::Panic("br_write_lock_bh(%d): no such lock", idx);
    local_bh_disable();
    prv_LockChains(kern::CurrentSvc("br_write_lock_bh"));
}

void br_write_unlock_bh(int idx) {
    if (idx != BR_NETPROTO_LOCK) kern::Panic("br_write_unlock_bh(%d): no such lock", idx);
    prv_UnlockChains(kern::CurrentSvc("br_write_unlock_bh"));
    local_bh_enable();
}

int dev_add_pack_detach(packet_type* pt, unsigned short type, packet_type** ppDetached) {
    Services& s = kern::CurrentSvc("dev_add_pack_detach");
    ChainWrite w(s);
    prv_CheckNew(s, pt);
    packet_type** head = prv_Head(s, pt->type);
    packet_type* before = nullptr;  // the record in front of the match
    packet_type* match = *head;
    int passed = 0;
    while (match != nullptr && match->type != type) {
        before = match;
        match = match->next;
        ++passed;
    }
    *ppDetached = match;
    if (match == nullptr) {
        pt->next = *head;
    } else if (before == nullptr) {
        pt->next = nullptr;
    } else {
        before->next = nullptr;
        pt->next = *head;
    }
    *head = pt;
    return match != nullptr ? passed : -ENOENT;
}

void dev_remove_pack_reattach(packet_type* pt, packet_type* detached) {
    Services& s = kern::CurrentSvc("dev_remove_pack_reattach");
    bool bFound;
    {
        ChainWrite w(s);
        packet_type** pp = prv_Find(s, pt);
        bFound = pp != nullptr;
        if (bFound) {
            packet_type* last = pt;
            while (last->next != nullptr) last = last->next;
            if (detached != nullptr) last->next = detached;
            *pp = pt->next;
        }
    }
    if (!bFound) printk("dev_remove_pack: %p not found.\n", static_cast<void*>(pt));
    s.gatePtype.WaitIdleExceptOwn();
}

namespace kern {

void ProcessBacklogFrame(Services& s, sk_buff* skb) {
    net_device* dev = skb->dev;
    if (skb->len < static_cast<unsigned int>(ETH_HLEN)) {
        dev->stats.rx_dropped.fetch_add(1, std::memory_order_relaxed);
        s.ullRxDropped.fetch_add(1, std::memory_order_relaxed);
        kfree_skb(skb);
        return;
    }
    skb->protocol = eth_type_trans(skb, dev);
    skb->nh.raw = skb->h.raw = skb->data;
    dev->stats.rx_packets.fetch_add(1, std::memory_order_relaxed);
    prv_Deliver(s, skb);
}

namespace {

// In the machine's bottom half: runs the backlog until it is empty or the
// budget is spent.
std::size_t prv_Drain(Services& s, std::size_t budget) {
    std::size_t n = 0;
    while (n < budget) {
        sk_buff* skb;
        {
            std::lock_guard<std::mutex> g(s.mtxBacklog);
            if (s.dqBacklog.empty()) break;
            skb = s.dqBacklog.front();
            s.dqBacklog.pop_front();
        }
        ProcessBacklogFrame(s, skb);
        if (++n > kMaxBacklogRun) Panic("the backlog of %s never empties", s.m.strName.c_str());
    }
    return n;
}

}  // namespace

std::size_t RunBacklog(Machine& m) {
    MachineScope scope(m);
    std::lock_guard<BhLock> bh(m.mtxNetBh);
    SoftirqScope softirq;
    return prv_Drain(Svc(m), kMaxBacklogRun + 1);
}

std::size_t RunBacklogFor(Machine& m, std::size_t budget) {
    MachineScope scope(m);
    std::lock_guard<BhLock> bh(m.mtxNetBh);
    SoftirqScope softirq;
    return prv_Drain(Svc(m), budget);
}

void ReceiveNow(sk_buff* skb) {
    Machine& m = *skb->dev->pMachine;
    Services& s = Svc(m);
    MachineScope scope(m);
    std::lock_guard<BhLock> bh(m.mtxNetBh);
    SoftirqScope softirq;
    ProcessBacklogFrame(s, skb);
    // What the handlers queued meanwhile (loopback) runs in the same hold,
    // within a budget; the rest is the bottom-half thread's.
    prv_Drain(s, kReceiveBudget);
}

int LastHandlerResult(Machine& m) { return Svc(m).iLastResult.load(); }
std::uint64_t HandlerCalls(Machine& m) { return Svc(m).ullHandlerCalls.load(); }

std::size_t Network::RunUntilIdle(std::size_t maxRounds) {
    std::size_t total = 0;
    for (std::size_t round = 0;; ++round) {
        if (round == maxRounds) Panic("the network is still busy after %zu rounds", maxRounds);
        std::size_t moved = 0;
        for (VirtualSwitch* sw : vSwitches_) moved += sw->Deliver();
        for (Machine* m : vMachines_) moved += RunBacklog(*m);
        if (moved == 0) return total;
        total += moved;
    }
}

std::vector<packet_type*> PacketTypeChain(Machine& m, unsigned short typeNetOrder) {
    Services& s = Svc(m);
    std::shared_lock<std::shared_mutex> g(s.mtxPtype);
    std::vector<packet_type*> v;
    for (packet_type* pt = *prv_Head(s, typeNetOrder); pt != nullptr; pt = pt->next) v.push_back(pt);
    return v;
}

sk_buff* FrameToBuffer(net_device* dev, std::span<const std::uint8_t> frame) {
    constexpr unsigned int kReserve = 16;
    sk_buff* skb = alloc_skb(kReserve + static_cast<unsigned int>(frame.size()), GFP_ATOMIC);
    if (skb == nullptr) return nullptr;
    skb_reserve(skb, kReserve);
    std::memcpy(skb_put(skb, static_cast<unsigned int>(frame.size())), frame.data(), frame.size());
    skb->dev = dev;
    return skb;
}

void InjectFrame(net_device* dev, std::span<const std::uint8_t> frame) {
    MachineScope scope(*dev->pMachine);
    sk_buff* skb = FrameToBuffer(dev, frame);
    if (skb == nullptr) {
        Svc(*dev->pMachine).ullRxDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    netif_rx(skb);
}

}  // namespace kern
