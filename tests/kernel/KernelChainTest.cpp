// Packet-type chains: the kernel's edits and the two splices a module uses
// to stand in front of the kernel's handlers, delivery of frames to the
// handlers, and removals that wait for calls in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "KernelNetSupport.h"

namespace {

using kern::Htons;
using kern::Ipv4;

constexpr std::uint16_t kVlan = 0x8100;   // hashes with IPv4, to bucket 0
constexpr std::uint16_t kDecoy = 0x88B6;  // hashes with ARP, to bucket 6

int Swallow(sk_buff* skb, net_device*, packet_type*) {
    kfree_skb(skb);
    return 0;
}

class ChainTest : public NetTest {
protected:
    std::vector<std::string> Names(const std::vector<packet_type*>& chain) {
        std::vector<std::string> v;
        for (packet_type* pt : chain) v.push_back(names_.count(pt) != 0 ? names_[pt] : "?");
        return v;
    }
    std::vector<std::string> Chain(std::uint16_t type) { return Names(kern::PacketTypeChain(m_, Htons(type))); }
    std::vector<std::string> From(packet_type* pt) {
        std::vector<packet_type*> v;
        for (; pt != nullptr; pt = pt->next) v.push_back(pt);
        return Names(v);
    }
    packet_type* Record(const std::string& name, std::uint16_t type) {
        auto* pt = &records_[name];
        *pt = packet_type{Htons(type), nullptr, &Swallow, nullptr, nullptr};
        names_[pt] = name;
        return pt;
    }
    void SetUp() override {
        names_[kern::KernelIpPacketType(m_)] = "kernel-ip";
        names_[kern::KernelArpPacketType(m_)] = "kernel-arp";
    }

    std::map<std::string, packet_type> records_;
    std::map<packet_type*, std::string> names_;
};

TEST_F(ChainTest, TheKernelsHandlersAreInPlaceAtBootAndEditsGoAtTheHead) {
    EXPECT_EQ(Chain(ETH_P_IP), (std::vector<std::string>{"kernel-ip"}));
    EXPECT_EQ(Chain(ETH_P_ARP), (std::vector<std::string>{"kernel-arp"}));
    dev_add_pack(Record("vlan", kVlan));
    dev_add_pack(Record("all", ETH_P_ALL));
    EXPECT_EQ(Chain(ETH_P_IP), (std::vector<std::string>{"vlan", "kernel-ip"}));
    EXPECT_EQ(Chain(ETH_P_ALL), (std::vector<std::string>{"all"}));
    EXPECT_DEATH(dev_add_pack(&records_["vlan"]), "in the chain already");
    dev_remove_pack(&records_["vlan"]);
    dev_remove_pack(&records_["all"]);
    EXPECT_EQ(Chain(ETH_P_IP), (std::vector<std::string>{"kernel-ip"}));
    m_.ClearConsole();
    dev_remove_pack(&records_["vlan"]);
    EXPECT_NE(m_.ConsoleText().find("dev_remove_pack: "), std::string::npos);
    EXPECT_NE(m_.ConsoleText().find(" not found."), std::string::npos);
}

TEST_F(ChainTest, TheModulesSplicesCutInFrontOfTheKernelsRecordAndPutEverythingBack) {
    struct Rec {
        const char* pszName;
        std::uint16_t usType;
    };
    struct Row {
        const char* pszDesc;
        std::uint16_t usType;           // the module's record and the type it looks for
        std::vector<Rec> vNewer;        // registered after the kernel's handlers
        std::vector<Rec> vOlder;        // standing behind the kernel's record
        bool bNoKernelRecord;
        int iReturn;
        std::vector<std::string> vChain, vDetached;
    };
    const Row rows[] = {
        {"the kernel's IPv4 record alone", ETH_P_IP, {}, {}, false, 0, {"module"}, {"kernel-ip"}},
        {"a newer same-bucket record stays in front", ETH_P_IP, {{"vlan", kVlan}}, {}, false, 1,
         {"module", "vlan"}, {"kernel-ip"}},
        {"an older same-bucket record leaves with the kernel's", ETH_P_IP, {}, {{"vlan", kVlan}}, false, 0,
         {"module"}, {"kernel-ip", "vlan"}},
        {"no kernel IPv4 record: nothing is cut", ETH_P_IP, {{"vlan", kVlan}}, {}, true, -ENOENT,
         {"module", "vlan"}, {}},
        {"ARP behind a bucket-6 decoy", ETH_P_ARP, {{"decoy", kDecoy}}, {}, false, 1, {"module", "decoy"},
         {"kernel-arp"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        packet_type* kernel = r.usType == ETH_P_IP ? kern::KernelIpPacketType(m_) : kern::KernelArpPacketType(m_);
        if (r.bNoKernelRecord || !r.vOlder.empty()) dev_remove_pack(kernel);
        for (const Rec& o : r.vOlder) dev_add_pack(Record(o.pszName, o.usType));
        if (!r.bNoKernelRecord && !r.vOlder.empty()) dev_add_pack(kernel);
        for (const Rec& n : r.vNewer) dev_add_pack(Record(n.pszName, n.usType));
        const std::vector<std::string> before = Chain(r.usType);

        packet_type* detached = kernel;  // must be overwritten
        EXPECT_EQ(dev_add_pack_detach(Record("module", r.usType), Htons(r.usType), &detached), r.iReturn);
        EXPECT_EQ(Chain(r.usType), r.vChain);
        EXPECT_EQ(From(detached), r.vDetached);

        dev_remove_pack_reattach(&records_["module"], detached);
        EXPECT_EQ(Chain(r.usType), before);

        for (const auto& [name, rec] : records_)
            if (name != "module") dev_remove_pack(&records_[name]);
        if (r.bNoKernelRecord) dev_add_pack(kernel);
        records_.clear();
        ASSERT_EQ(Chain(r.usType), (std::vector<std::string>{r.usType == ETH_P_IP ? "kernel-ip" : "kernel-arp"}));
    }
}

// A stand-in for the module: forwards to the records it detached.
packet_type g_module;
packet_type* g_pKernelIp = nullptr;
std::atomic<int> g_iForwarded{0};

int Forward(sk_buff* skb, net_device* dev, packet_type*) {
    packet_type* k = g_pKernelIp;
    if (k == nullptr) kern::Panic("forwarding through a null record");
    g_iForwarded.fetch_add(1);
    return k->func(skb, dev, k);
}

TEST_F(ChainTest, FramesDuringLoadAndUnloadReachTheKernelOnce) {
    kern::ConfigureDevices(m_, "eth0 10.0.0.1/24");
    net_device* eth0 = __dev_get_by_name("eth0");
    constexpr int kCycles = 100, kFrames = 400;
    std::atomic<bool> bDone{false};
    std::thread loader([&] {
        kern::MachineScope s(m_);
        for (int i = 0; i < kCycles; ++i) {
            g_module = packet_type{Htons(ETH_P_IP), nullptr, &Forward, nullptr, nullptr};
            ASSERT_EQ(dev_add_pack_detach(&g_module, Htons(ETH_P_IP), &g_pKernelIp), 0);
            std::this_thread::yield();
            dev_remove_pack_reattach(&g_module, g_pKernelIp);
            g_pKernelIp = nullptr;  // no call of the record is in progress now
        }
        bDone = true;
    });
    int sent = 0;
    while (!bDone || sent < kFrames) {
        const Bytes ip = Ipv4Packet(Ipv4(10, 0, 0, 2), Ipv4(10, 0, 0, 1), 17, 4, static_cast<std::uint16_t>(sent));
        kern::InjectFrame(eth0, EthFrame(MacOf(eth0), {0x02, 1, 1, 1, 1, 1}, ETH_P_IP, ip));
        kern::RunBacklog(m_);
        ++sent;
    }
    loader.join();
    const auto got = kern::KernelIpReceived(m_);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
    // The id is 16 bits wide: a fast loader lets it wrap.
    for (int i = 0; i < sent; ++i) EXPECT_EQ(kern::LoadBe16(got[i].bytes.data(), 4), i & 0xFFFF);
    EXPECT_EQ(Chain(ETH_P_IP), (std::vector<std::string>{"kernel-ip"}));
}

spinlock_t g_held;
int ForwardHoldingALock(sk_buff* skb, net_device* dev, packet_type*) {
    spin_lock_bh(&g_held);
    packet_type* k = kern::KernelIpPacketType(*kern::Current());
    return k->func(skb, dev, k);
}

TEST_F(ChainTest, HandingAPacketToTheKernelWithAModuleLockHeldAborts) {
    SKIP_WITHOUT_LOCK_CHECKS();
    kern::ConfigureDevices(m_, "eth0");
    net_device* eth0 = __dev_get_by_name("eth0");
    spin_lock_init(&g_held, "lockExecutor", 2);
    packet_type pt{Htons(ETH_P_IP), nullptr, &ForwardHoldingALock, nullptr, nullptr};
    packet_type* detached = nullptr;
    ASSERT_EQ(dev_add_pack_detach(&pt, Htons(ETH_P_IP), &detached), 0);
    kern::InjectFrame(eth0, EthFrame(MacOf(eth0), {2, 1, 1, 1, 1, 1}, ETH_P_IP,
                                     Ipv4Packet(Ipv4(1, 1, 1, 1), Ipv4(2, 2, 2, 2), 17, 0)));
    EXPECT_DEATH(kern::RunBacklog(m_), "the kernel's IPv4 handler: lock lockExecutor still held");
    dev_remove_pack_reattach(&pt, detached);
    EXPECT_EQ(kern::RunBacklog(m_), 1u);  // straight to the kernel now
    EXPECT_EQ(kern::KernelIpReceived(m_).size(), 1u);
}

struct Seen {
    sk_buff* pSkb;
    int iUsers;
};
std::vector<Seen> g_seen;
std::vector<sk_buff*> g_kept;

int Note(sk_buff* skb, net_device*, packet_type* pt) {
    g_seen.push_back({skb, atomic_read(&skb->users)});
    if (pt->dev != nullptr || pt->data == reinterpret_cast<void*>(2))
        g_kept.push_back(skb);  // keeps its reference for a while
    else
        kfree_skb(skb);
    return static_cast<int>(g_seen.size());
}

TEST_F(ChainTest, EveryMatchingHandlerGetsTheFrameAndUnsharedOnesABufferOfTheirOwn) {
    kern::ConfigureDevices(m_, "eth0; eth1");
    net_device* eth0 = __dev_get_by_name("eth0");
    void* const kShared = reinterpret_cast<void*>(1);
    void* const kSharedKeeps = reinterpret_cast<void*>(2);
    constexpr std::uint16_t kType = 0x88B5;
    struct Row {
        const char* pszDesc;
        std::vector<void*> vData;  // chain order, head first
        std::vector<bool> vOriginal;
    };
    const Row rows[] = {
        {"shared, unshared, shared last", {kShared, nullptr, kShared}, {true, false, true}},
        {"an unshared last while a reference is kept", {kSharedKeeps, nullptr}, {true, false}},
        {"an unshared handler alone", {nullptr}, {true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_seen.clear();
        std::vector<packet_type> pts(r.vData.size());
        for (std::size_t i = pts.size(); i-- > 0;) {
            pts[i] = packet_type{Htons(kType), nullptr, &Note, r.vData[i], nullptr};
            dev_add_pack(&pts[i]);
        }
        kern::InjectFrame(eth0, EthFrame(MacOf(eth0), {0x02, 1, 1, 1, 1, 1}, kType, Bytes(30, 7)));
        EXPECT_EQ(kern::RunBacklog(m_), 1u);
        ASSERT_EQ(g_seen.size(), r.vData.size());
        sk_buff* original = g_seen[0].pSkb;
        for (std::size_t i = 0; i < g_seen.size(); ++i) {
            EXPECT_EQ(g_seen[i].pSkb == original, r.vOriginal[i]) << "handler " << i;
            if (r.vData[i] == nullptr) {
                EXPECT_EQ(g_seen[i].iUsers, 1) << "handler " << i;
            }
        }
        EXPECT_EQ(kern::LastHandlerResult(m_), static_cast<int>(r.vData.size()));
        for (sk_buff* skb : g_kept) kfree_skb(skb);
        g_kept.clear();
        for (packet_type& pt : pts) dev_remove_pack(&pt);
    }
}

TEST_F(ChainTest, AllFramesAndDeviceBoundHandlersSeeWhatIsTheirs) {
    kern::ConfigureDevices(m_, "eth0; eth1");
    net_device* eth0 = __dev_get_by_name("eth0");
    net_device* eth1 = __dev_get_by_name("eth1");
    g_seen.clear();
    packet_type all{Htons(ETH_P_ALL), nullptr, &Note, reinterpret_cast<void*>(1), nullptr};
    packet_type onEth1{Htons(ETH_P_IP), eth1, &Note, reinterpret_cast<void*>(1), nullptr};
    dev_add_pack(&all);
    dev_add_pack(&onEth1);
    for (net_device* d : {eth0, eth1})
        kern::InjectFrame(d, EthFrame(MacOf(d), {0x02, 1, 1, 1, 1, 1}, ETH_P_IP,
                                      Ipv4Packet(Ipv4(1, 1, 1, 1), Ipv4(2, 2, 2, 2), 17, 0)));
    kern::InjectFrame(eth0, Bytes(13, 0));  // shorter than a link header: dropped
    EXPECT_EQ(kern::RunBacklog(m_), 3u);
    EXPECT_EQ(g_seen.size(), 3u);  // all twice, the eth1 record once
    EXPECT_EQ(g_kept.size(), 1u);
    EXPECT_EQ(g_kept[0]->dev, eth1);
    EXPECT_EQ(kern::KernelIpReceived(m_).size(), 2u);
    for (sk_buff* skb : g_kept) kfree_skb(skb);
    g_kept.clear();
    dev_remove_pack(&all);
    dev_remove_pack(&onEth1);
}

// Removals of handlers and hooks wait for calls in progress on other
// threads, and a handler may remove itself.
std::atomic<int> g_iStage{0};
packet_type g_blocking;
nf_hook_ops g_blockingHook;

int BlockInHandler(sk_buff* skb, net_device*, packet_type*) {
    g_iStage = 1;
    while (g_iStage != 2) std::this_thread::yield();
    kfree_skb(skb);
    return 0;
}

unsigned int BlockInHook(unsigned int, sk_buff**, const net_device*, const net_device*, int (*)(sk_buff*)) {
    g_iStage = 1;
    while (g_iStage != 2) std::this_thread::yield();
    return NF_ACCEPT;
}

int RemoveItself(sk_buff* skb, net_device*, packet_type* pt) {
    dev_remove_pack(pt);
    kfree_skb(skb);
    return 0;
}

unsigned int UnregisterItself(unsigned int, sk_buff**, const net_device*, const net_device*, int (*)(sk_buff*)) {
    nf_unregister_hook(&g_blockingHook);
    return NF_ACCEPT;
}

TEST_F(ChainTest, RemovalsWaitForCallsInProgressButNotTheCallersOwn) {
    kern::ConfigureDevices(m_, "eth0 10.0.0.1/24");
    net_device* eth0 = __dev_get_by_name("eth0");
    kern::SetNeighbour(m_, eth0, Ipv4(10, 0, 0, 2), std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 2});
    const Bytes ip = Ipv4Packet(Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2), 17, 4);
    constexpr std::uint16_t kType = 0x88B5;
    struct Row {
        const char* pszDesc;
        std::function<void(bool bSelf)> install;
        std::function<void()> trigger, remove;
    };
    const Row rows[] = {
        {"packet-type handler",
         [&](bool bSelf) {
             g_blocking = packet_type{Htons(kType), nullptr, bSelf ? &RemoveItself : &BlockInHandler, nullptr, nullptr};
             dev_add_pack(&g_blocking);
         },
         [&] {
             kern::InjectFrame(eth0, EthFrame(MacOf(eth0), {2, 1, 1, 1, 1, 1}, kType, Bytes(20, 1)));
             kern::RunBacklog(m_);
         },
         [&] { dev_remove_pack(&g_blocking); }},
        {"netfilter hook",
         [&](bool bSelf) {
             g_blockingHook = nf_hook_ops{{}, bSelf ? &UnregisterItself : &BlockInHook, PF_INET, NF_IP_LOCAL_OUT, 0};
             ASSERT_EQ(nf_register_hook(&g_blockingHook), 0);
         },
         [&] { kern::LocalOut(m_, ip); }, [&] { nf_unregister_hook(&g_blockingHook); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_iStage = 0;
        r.install(false);
        std::thread caller([&] { r.trigger(); });
        while (g_iStage != 1) std::this_thread::yield();
        std::atomic<bool> bRemoved{false};
        std::thread remover([&] {
            kern::MachineScope s(m_);
            r.remove();
            bRemoved = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(bRemoved.load());
        g_iStage = 2;
        remover.join();
        caller.join();
        EXPECT_TRUE(bRemoved.load());

        r.install(true);
        r.trigger();  // would hang if a removal waited for its own thread
    }
    EXPECT_EQ(kern::NfHooksRegistered(m_), 0u);
    EXPECT_EQ(Chain(kType), std::vector<std::string>{});
    kern::Capture(m_).Clear();
}

}  // namespace
