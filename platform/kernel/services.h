// Per-machine state of the stand-in's devices, handler chains, routing,
// netfilter, character devices, user memory and modules, and what the
// stand-in's units share about it. Internal to platform/kernel.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fs.h"
#include "inetdevice.h"
#include "module.h"
#include "netdevice.h"
#include "netfilter.h"
#include "netsim.h"

namespace kern {

struct Machine;

// Counts calls in progress through a list (handlers, hooks), so that a
// removal can wait for them. Enter while holding the list's read lock.
class CallGate {
public:
    void Enter();
    void Leave();
    // Waits until the only calls in progress are the calling thread's own.
    void WaitIdleExceptOwn();

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int nTotal_ = 0;
};

// Loopback: what "lo" sends comes back on the machine's own backlog.
class LoopbackBackend : public NetBackend {
public:
    void Transmit(net_device* dev, std::span<const std::uint8_t> frame) override;
};

struct Neighbour {
    net_device* pDev;
    std::uint32_t ulIp;
    bool bResolved;
    std::array<std::uint8_t, 6> abMac;
    unsigned long ulLastRequest;
    std::deque<std::vector<std::uint8_t>> dqHeld;  // IPv4 packets awaiting the address
};

struct Recorder {
    std::mutex mtx;
    std::vector<Received> v;
};

struct UserRegion {
    const std::uint8_t* pBase;
    std::size_t size;
};

struct Services {
    explicit Services(Machine& m);
    ~Services();
    Machine& m;

    // Devices. The list lock covers dev_base and every next link; the
    // address lock covers ip_ptr and the address lists.
    rwlock_t rwDevBase;
    rwlock_t rwInetDev;
    net_device* pDevBase = nullptr;
    net_device* pLoopback = nullptr;
    int iNextIfindex = 1;
    std::atomic<std::uint32_t> ulDefaultGateway{0};
    CaptureBackend capture;
    LoopbackBackend loopback;

    // Handler chains.
    std::shared_mutex mtxPtype;
    std::atomic<std::thread::id> idPtypeWriter{};
    packet_type* pPtypeAll = nullptr;
    packet_type* apPtypeBase[16] = {};
    CallGate gatePtype;

    // Receive. On a live machine netif_rx wakes the bottom-half thread.
    std::mutex mtxBacklog;
    std::deque<sk_buff*> dqBacklog;
    std::condition_variable cvBacklog;
    std::atomic<bool> bBacklogWake{false};
    std::atomic<int> iLastResult{0};
    std::atomic<std::uint64_t> ullHandlerCalls{0};
    std::atomic<std::uint64_t> ullRxDropped{0};

    // The kernel's own handlers.
    packet_type ptIp{};
    packet_type ptArp{};
    Recorder recIp;
    Recorder recArp;
    std::atomic<bool> bRecord{true};
    std::atomic<int> iKernelIpResult{0};
    std::mutex mtxHost;
    HostHandler fnHostIp;
    // The host stack.
    std::atomic<std::uint64_t> ullEchoReplies{0};
    std::atomic<std::uint64_t> ullHostDropped{0};
    std::atomic<std::uint16_t> usHostIpId{0};

    // Neighbours.
    std::mutex mtxNeigh;
    std::vector<std::unique_ptr<Neighbour>> vNeigh;

    // Netfilter.
    std::shared_mutex mtxNf;
    std::vector<nf_hook_ops*> vHooks;  // by priority, then registration
    CallGate gateNf;
    std::atomic<int> iNfFailNext{0};
    std::atomic<int> nNfUnregister{0};

    // Character devices and user memory.
    std::mutex mtxChr;
    std::map<unsigned int, std::pair<std::string, file_operations*>> mapChr;
    bool bNoFreeMajor = false;
    std::mutex mtxUser;
    std::vector<UserRegion> vUser;
    std::uint64_t ullUserFailAt = 0;
    std::uint64_t ullUserCalls = 0;

    // Modules: loads and unloads one at a time.
    std::mutex mtxModules;
    std::vector<std::unique_ptr<module>> vModules;
    std::atomic<module*> pRunning{nullptr};
};

Services& Svc(Machine& m);
Services& CurrentSvc(const char* service);

// Shared between the stand-in's units.
void RegisterKernelHandlers(Services& s);
void ProcessBacklogFrame(Services& s, sk_buff* skb);
// Runs a received frame (data at the link header, dev set) at once in its
// machine's bottom half, then whatever the backlog holds; consumes it.
void ReceiveNow(sk_buff* skb);
// RunBacklog for at most `budget` frames, so that others waiting for the
// bottom half (the timer) get their turn between batches.
std::size_t RunBacklogFor(Machine& m, std::size_t budget);
sk_buff* FrameToBuffer(net_device* dev, std::span<const std::uint8_t> frame);
// Whether an address entry of `only` (null: of any device) satisfies pred.
template <typename Pred>
bool AnyAddress(Services& s, const net_device* only, Pred pred) {
    bool bFound = false;
    read_lock_bh(&s.rwDevBase);
    read_lock_bh(&s.rwInetDev);
    for (net_device* d = s.pDevBase; d != nullptr && !bFound; d = d->next) {
        if (only != nullptr && d != only) continue;
        if (in_device* in = __in_dev_get(d))
            for (in_ifaddr* a = in->ifa_list; a != nullptr && !bFound; a = a->ifa_next) bFound = pred(*a);
    }
    read_unlock_bh(&s.rwInetDev);
    read_unlock_bh(&s.rwDevBase);
    return bFound;
}
// The machine's own address (any device, any entry), for ARP and routing.
inline bool IsLocalAddress(Services& s, std::uint32_t ip) {
    return AnyAddress(s, nullptr, [&](const in_ifaddr& a) { return a.ifa_local == ip; });
}
// 127.0.0.0/8, network order.
inline bool IsLoopbackNet(std::uint32_t ip) { return (ip & 0xFFu) == 127; }
// The first primary address of a device, or 0.
std::uint32_t PrimaryAddress(const net_device* dev);
void NeighbourLearn(Services& s, net_device* dev, std::uint32_t ip, const std::uint8_t* mac);
// The output towards a next hop on skb->dev; the buffer is consumed.
int NeighbourOutput(Services& s, sk_buff* skb, std::uint32_t nexthop);
// Runs the hooks of one point; on NF_ACCEPT the buffer goes on to okfn.
unsigned int NfHookSlow(int pf, int hooknum, sk_buff* skb, const net_device* in, const net_device* out,
                        int (*okfn)(sk_buff*));
// Link-layer headroom a new buffer needs on dev (aligned, plus 16).
unsigned int LinkReserve(const net_device* dev);
// Sends the local stack's buffer (data at the IPv4 header, route attached).
int OutputRouted(sk_buff* skb);

}  // namespace kern
