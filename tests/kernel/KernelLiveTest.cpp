// A machine on the live host. Its timer thread fires timers in real time
// under the bottom-half serialisation and stops cleanly. On a TAP interface
// in a network namespace of the test's own, it answers ARP and ping from
// the Linux side, drops and counts oversize frames, outlives a burst of
// hostile frames, and its teardown joins every thread and leaves nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "../../platform/kernel/live.h"
#include "KernelNetSupport.h"
#include "LiveHost.h"

namespace {

using kern::Htons;
using kern::Ipv4;
using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- The timer thread -----------------------------------------------------------

struct Firing {
    unsigned long ulExpires, ulJiffies;
    bool bOnMachine, bAtomic;
};
std::mutex g_mtxFired;
std::vector<Firing> g_fired;
timer_list g_tick;
std::atomic<int> g_ticks{0};

void Tick(unsigned long rearms) {
    {
        std::lock_guard<std::mutex> g(g_mtxFired);
        g_fired.push_back({g_tick.expires, jiffies, kern::Current() != nullptr, kern::InAtomicContext()});
    }
    g_ticks.fetch_add(1);
    if (rearms > 0) {
        g_tick.data = rearms - 1;
        g_tick.expires = jiffies + 10;
        add_timer(&g_tick);
    }
}

class LiveTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fired.clear();
        g_ticks = 0;
        init_timer(&g_tick);
        lm_.Start();
    }
    void TearDown() override {
        lm_.Stop();
        EXPECT_FALSE(lm_.Clock().TimerThreadRunning());
        EXPECT_EQ(lm_.M().LeakReport(), "");
    }
    kern::LiveMachine lm_{"live"};
    kern::MachineScope scope_{lm_.M()};
};

TEST_F(LiveTimerTest, TimersFireInRealTimeOnTheirMachineInItsBottomHalf) {
    const auto t0 = std::chrono::steady_clock::now();
    g_tick.function = &Tick;
    g_tick.data = 2;
    g_tick.expires = jiffies + 10;
    add_timer(&g_tick);
    ASSERT_TRUE(WaitFor([] { return g_ticks.load() == 3; }));
    // Thirty jiffies went by at 100 Hz, less the part of the first one
    // already gone when the timer was armed.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
    std::lock_guard<std::mutex> g(g_mtxFired);
    ASSERT_EQ(g_fired.size(), 3u);
    for (std::size_t i = 0; i < g_fired.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(g_fired[i].ulJiffies, g_fired[i].ulExpires);  // never early
        EXPECT_TRUE(g_fired[i].bOnMachine);
        // Bottom-half context is only tracked where the lock checks are built.
        if (kern::kLockChecks) {
            EXPECT_TRUE(g_fired[i].bAtomic);
        }
        if (i > 0) {
            EXPECT_GE(g_fired[i].ulJiffies, g_fired[i - 1].ulJiffies + 10);
        }
    }
    EXPECT_EQ(lm_.Clock().PendingTimers(), 0u);
}

std::atomic<int> g_inSlow{0};
void SlowRearming(unsigned long) {
    g_inSlow = 1;
    std::this_thread::sleep_for(50ms);
    g_ticks.fetch_add(1);
    // Re-armed at once and without a stop flag: only the removal ends it.
    g_tick.expires = jiffies;
    add_timer(&g_tick);
    g_inSlow = 0;
}

TEST_F(LiveTimerTest, RemovalWaitsForARunningCallbackAndNoneRunsAfter) {
    g_tick.function = &SlowRearming;
    g_tick.expires = jiffies + 1;
    add_timer(&g_tick);
    ASSERT_TRUE(WaitFor([] { return g_inSlow.load() == 1; }));
    del_timer_sync(&g_tick);
    EXPECT_EQ(g_inSlow.load(), 0);  // it waited for the callback, which re-armed
    const int ticks = g_ticks.load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(g_ticks.load(), ticks);
    EXPECT_EQ(lm_.Clock().PendingTimers(), 0u);
}

TEST_F(LiveTimerTest, AStoppedTimerThreadFiresNothingAndLeavesTimersPending) {
    g_tick.function = &Tick;
    g_tick.data = 0;
    g_tick.expires = jiffies + 5;
    add_timer(&g_tick);
    lm_.Stop();
    EXPECT_FALSE(lm_.Running());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_ticks.load(), 0);
    EXPECT_EQ(lm_.Clock().PendingTimers(), 1u);  // for the module's unload to remove
    EXPECT_EQ(del_timer_sync(&g_tick), 1);
    lm_.Start();  // a stopped machine stays stopped
    EXPECT_FALSE(lm_.Running());
}

// Receives on the bottom-half thread and timers on the timer thread never
// overlap on one machine.
constexpr std::uint16_t kProbeType = 0x88B5;
std::atomic<int> g_inside{0}, g_overlaps{0}, g_frames{0};

void Busy() {
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    std::this_thread::sleep_for(200us);
    g_inside.fetch_sub(1);
}

int Probe(sk_buff* skb, net_device*, packet_type*) {
    Busy();
    g_frames.fetch_add(1);
    kfree_skb(skb);
    return 0;
}

void BusyTick(unsigned long) {
    Busy();
    g_ticks.fetch_add(1);
    g_tick.expires = jiffies + 1;
    add_timer(&g_tick);
}

// Handler records outlive a failed test body: the machine's threads may
// still reach them until its teardown.
packet_type g_probe;

TEST_F(LiveTimerTest, ReceivesAndTimersTakeTheMachineInTurn) {
    kern::ConfigureDevices(lm_.M(), "eth0 192.0.2.2/24");
    net_device* eth0 = __dev_get_by_name("eth0");
    g_probe = packet_type{Htons(kProbeType), nullptr, &Probe, nullptr, nullptr};
    dev_add_pack(&g_probe);
    g_tick.function = &BusyTick;
    g_tick.expires = jiffies + 1;
    add_timer(&g_tick);
    // Frames keep coming until a good few ticks have run among them.
    constexpr int kMinFrames = 600, kMinTicks = 5, kMaxFrames = 20000;
    int sent = 0;
    for (; sent < kMaxFrames && (sent < kMinFrames || g_ticks.load() < kMinTicks); ++sent) {
        // The backlog holds a thousand: never more in flight than that.
        ASSERT_TRUE(WaitFor([&] { return sent - g_frames.load() < 500; }));
        kern::InjectFrame(eth0, EthFrame(MacOf(eth0), {2, 1, 1, 1, 1, 1}, kProbeType, Bytes(46, 0)));
    }
    ASSERT_TRUE(WaitFor([&] { return g_frames.load() == sent; }));
    EXPECT_GE(g_ticks.load(), kMinTicks);
    EXPECT_EQ(g_overlaps.load(), 0);
    del_timer_sync(&g_tick);
    dev_remove_pack(&g_probe);
}

// ---- On a TAP interface --------------------------------------------------------------

constexpr const char* kTap = "ostvxt0";
constexpr Mac kMachineMac = {0x02, 0, 0, 0, 2, 2};
const std::uint32_t kMachineIp = Ipv4(192, 0, 2, 2);
const std::uint32_t kLinuxIp = Ipv4(192, 0, 2, 1);

// The Linux side of the TAP is 192.0.2.1/24 in a namespace of the test's
// own; the machine on it is 192.0.2.2.
class LiveTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_.Ok()) GTEST_SKIP() << "no network namespace for the live tests: " << ns_.Why();
        // A sanitizer's own thread comes with the first thread made: made
        // before the count is taken.
        std::thread([] {}).join();
        iThreads_ = livehost::ThreadCount();
        lm_ = std::make_unique<kern::LiveMachine>("live");
        kern::ConfigureDevices(lm_->M(), "eth0 mac=02:00:00:00:02:02 192.0.2.2/24");
        std::string why;
        const int rc = lm_->BindTap("eth0", kTap, &why);
        if (rc == -ENOENT || rc == -ENODEV || rc == -EPERM || rc == -EACCES) GTEST_SKIP() << "no TAP device: " << why;
        ASSERT_EQ(rc, 0) << why;
        ASSERT_EQ(livehost::ConfigureInterface(kTap, "192.0.2.1", 24, 1500, &why), 0) << why;
        linuxMac_ = livehost::InterfaceMac(kTap);
        eth0_ = kern::FindDevice(lm_->M(), "eth0");
        lm_->Start();
    }
    void TearDown() override {
        if (lm_ == nullptr) return;
        lm_->Stop();
        EXPECT_EQ(lm_->M().LeakReport(), "");
        {
            kern::MachineScope s(lm_->M());
            EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
        }
        lm_.reset();
        EXPECT_EQ(livehost::ThreadCount(), iThreads_);  // every thread joined
        EXPECT_FALSE(livehost::InterfaceExists(kTap));
    }

    Bytes ArpRequest(std::uint32_t target) const {
        Bytes a(28);
        kern::StoreBe16(a.data(), 0, ARPHRD_ETHER);
        kern::StoreBe16(a.data(), 2, ETH_P_IP);
        a[4] = 6;
        a[5] = 4;
        kern::StoreBe16(a.data(), 6, ARPOP_REQUEST);
        std::memcpy(a.data() + 8, linuxMac_.data(), 6);
        kern::StoreRaw32(a.data(), 14, kLinuxIp);
        kern::StoreRaw32(a.data(), 24, target);
        return EthFrame(kBroadcastMac, linuxMac_, ETH_P_ARP, a);
    }
    // An ARP reply from `from` within the time given, or empty.
    static std::optional<Bytes> ArpReplyFrom(livehost::PacketSocket& s, std::uint32_t from, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto f = s.Receive(static_cast<int>(left.count()));
            if (f && f->size() >= 42 && kern::LoadBe16(f->data(), 20) == ARPOP_REPLY &&
                kern::LoadRaw32(f->data(), 28) == from)
                return f;
        }
        return std::nullopt;
    }
    // The echo reply with id and seq, from its IPv4 header on, or empty.
    static std::optional<Bytes> Ping(livehost::IcmpSocket& s, std::uint16_t id, std::uint16_t seq, std::size_t data) {
        if (!s.Send("192.0.2.2", IcmpEcho(8, id, seq, data))) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = s.Receive(2000);
            if (!p || p->size() < 28) continue;
            const std::size_t hlen = ((*p)[0] & 15u) * 4u;
            if (p->size() >= hlen + 8 && (*p)[hlen] == 0 && kern::LoadBe16(p->data(), hlen + 4) == id &&
                kern::LoadBe16(p->data(), hlen + 6) == seq)
                return p;
        }
        return std::nullopt;
    }

    livehost::PrivateNetns ns_;  // first made, last gone
    int iThreads_ = 0;
    std::unique_ptr<kern::LiveMachine> lm_;
    std::array<std::uint8_t, 6> linuxMac_{};
    net_device* eth0_ = nullptr;
};

// The module's place: in front of the kernel's IPv4 handler, handing on.
packet_type* g_kernelIp = nullptr;
packet_type g_frontPt;
std::atomic<int> g_front{0};
int Front(sk_buff* skb, net_device* dev, packet_type*) {
    g_front.fetch_add(1);
    return g_kernelIp->func(skb, dev, g_kernelIp);
}

TEST_F(LiveTapTest, AnswersArpAndPingFromTheLinuxSide) {
    g_frontPt = packet_type{Htons(ETH_P_IP), nullptr, &Front, nullptr, nullptr};
    {
        kern::MachineScope s(lm_->M());
        ASSERT_EQ(dev_add_pack_detach(&g_frontPt, Htons(ETH_P_IP), &g_kernelIp), 0);
    }
    livehost::PacketSocket arp(kTap, ETH_P_ARP);
    ASSERT_TRUE(arp.Ok());
    struct ArpRow {
        const char* pszDesc;
        std::uint32_t ulTarget;
        bool bAnswered;
    };
    const ArpRow arpRows[] = {
        {"the machine's own address", kMachineIp, true},
        {"an address the machine does not hold", Ipv4(192, 0, 2, 77), false},
    };
    for (const ArpRow& r : arpRows) {
        SCOPED_TRACE(r.pszDesc);
        ASSERT_TRUE(arp.Send(ArpRequest(r.ulTarget)));
        const auto got = ArpReplyFrom(arp, r.ulTarget, r.bAnswered ? 2000 : 300);
        ASSERT_EQ(got.has_value(), r.bAnswered);
        if (!got) continue;
        const Bytes& f = *got;
        EXPECT_EQ(MacAt(f.data()), linuxMac_);
        EXPECT_EQ(MacAt(f.data() + 6), kMachineMac);
        EXPECT_EQ(kern::LoadBe16(f.data(), 12), ETH_P_ARP);
        EXPECT_EQ(kern::LoadBe16(f.data(), 14), ARPHRD_ETHER);
        EXPECT_EQ(kern::LoadBe16(f.data(), 16), ETH_P_IP);
        EXPECT_EQ(f[18], 6);
        EXPECT_EQ(f[19], 4);
        EXPECT_EQ(MacAt(f.data() + 22), kMachineMac);
        EXPECT_EQ(MacAt(f.data() + 32), linuxMac_);
        EXPECT_EQ(kern::LoadRaw32(f.data(), 38), kLinuxIp);
    }

    livehost::IcmpSocket icmp;
    ASSERT_TRUE(icmp.Ok());
    const std::size_t sizes[] = {0, 56, 1472};  // the last fills a frame
    std::uint16_t seq = 0;
    for (std::size_t data : sizes) {
        SCOPED_TRACE(data);
        const auto reply = Ping(icmp, 0x0B0B, ++seq, data);
        ASSERT_TRUE(reply.has_value());
        const Bytes& p = *reply;
        ASSERT_EQ(p.size(), 20 + 8 + data);
        EXPECT_TRUE(IpHeaderChecksumOk(p.data()));
        EXPECT_EQ(RefSum(p.data() + 20, p.size() - 20), 0xFFFF);
        EXPECT_EQ(kern::LoadRaw32(p.data(), 12), kMachineIp);
        EXPECT_EQ(kern::LoadRaw32(p.data(), 16), kLinuxIp);
        const Bytes want = IcmpEcho(8, 0x0B0B, seq, data);
        EXPECT_TRUE(std::equal(want.begin() + 8, want.end(), p.begin() + 28));
    }
    // Counted once sent, which may be just after the reply arrived.
    EXPECT_TRUE(WaitFor([&] { return kern::HostStackStats(lm_->M()).ullEchoReplies == std::size(sizes); }));
    EXPECT_GE(g_front.load(), static_cast<int>(std::size(sizes)));
    kern::MachineScope s(lm_->M());
    dev_remove_pack_reattach(&g_frontPt, g_kernelIp);
}

std::mutex g_mtxProbed;
std::vector<std::size_t> g_probed;
int ProbeLength(sk_buff* skb, net_device*, packet_type*) {
    {
        std::lock_guard<std::mutex> g(g_mtxProbed);
        g_probed.push_back(skb->len + ETH_HLEN);
    }
    kfree_skb(skb);
    return 0;
}

TEST_F(LiveTapTest, FramesPastTheMtuAreDroppedAndCounted) {
    std::string why;
    // The Linux side may send more than the machine's device takes.
    ASSERT_EQ(livehost::ConfigureInterface(kTap, "192.0.2.1", 24, 9000, &why), 0) << why;
    g_probe = packet_type{Htons(kProbeType), nullptr, &ProbeLength, nullptr, nullptr};
    {
        kern::MachineScope s(lm_->M());
        dev_add_pack(&g_probe);
    }
    livehost::PacketSocket out(kTap, kProbeType);
    ASSERT_TRUE(out.Ok());
    struct Row {
        std::size_t size;
        bool bTaken;
    };
    const Row rows[] = {{60, true}, {1514, true}, {1515, false}, {4000, false}, {9014, false}};
    std::size_t taken = 0, oversize = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        ASSERT_TRUE(out.Send(EthFrame(kMachineMac, linuxMac_, kProbeType, Bytes(r.size - 14, 0x5A))));
        (r.bTaken ? taken : oversize) += 1;
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(g_mtxProbed);
            return g_probed.size() == taken && lm_->Taps().Counters(eth0_).ullOversize == oversize;
        }));
        std::lock_guard<std::mutex> g(g_mtxProbed);
        if (r.bTaken) {
            EXPECT_EQ(g_probed.back(), r.size);
        }
    }
    EXPECT_EQ(eth0_->stats.rx_dropped.load(), oversize);
    kern::MachineScope s(lm_->M());
    dev_remove_pack(&g_probe);
}

// Frames no well-behaved host sends: random bytes, cut headers, lengths
// that lie, options, wrong checksums, ARP of every shape, echo requests from
// anywhere. Seeded, so a failure repeats.
class HostileFrames {
public:
    HostileFrames(const Mac& from, const Mac& machine) : from_(from), machine_(machine) {}
    Bytes Next() {
        Bytes f;
        switch (Pick(6)) {
            case 0:
                f.resize(Pick(1515));
                for (auto& b : f) b = Byte();
                return f;
            case 1:
                f = EthFrame(Dst(), from_, ETH_P_IP, Ip(Pick(6) == 0 ? Pick(256) : kProtocols[Pick(5)]));
                break;
            case 2:
                f = EthFrame(Dst(), from_, ETH_P_ARP, Arp());
                break;
            case 3:
                f = EthFrame(Dst(), from_, ETH_P_IP, Ipv4With(Source(), kMachineIp, 1, Echo()));
                break;
            case 4: {
                Bytes p = Ipv4With(Source(), kMachineIp, 1, Echo(), Pick(11));
                p[Pick(p.size())] = Byte();  // one byte wrong anywhere
                f = EthFrame(Dst(), from_, ETH_P_IP, p);
                break;
            }
            default:
                f = EthFrame(Dst(), from_, static_cast<std::uint16_t>(Pick(65536)), Bytes(Pick(200), Byte()));
                break;
        }
        if (Pick(3) == 0) f.resize(Pick(f.size() + 1));  // cut anywhere
        if (f.size() > 1514) f.resize(1514);
        return f;
    }

private:
    static constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47, 4};
    std::size_t Pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Pick(256)); }
    Mac Dst() { return Pick(4) == 0 ? kBroadcastMac : machine_; }
    std::uint32_t Source() {
        // Never the Linux side itself: its neighbour entry stays true.
        const std::uint32_t ip = Pick(2) == 0 ? Ipv4(192, 0, 2, static_cast<std::uint8_t>(3 + Pick(250)))
                                               : static_cast<std::uint32_t>(rng_());
        return ip == kLinuxIp ? 0 : ip;
    }
    Bytes Echo() { return IcmpEcho(8, static_cast<std::uint16_t>(Pick(65536)), 1, Pick(1400)); }
    Bytes Ip(std::size_t proto) {
        Bytes payload(Pick(1400));
        for (auto& b : payload) b = Byte();
        Bytes p = Ipv4With(Source(), Pick(2) == 0 ? kMachineIp : static_cast<std::uint32_t>(rng_()),
                           static_cast<std::uint8_t>(proto), payload, Pick(11));
        if (Pick(2) == 0) p[0] = static_cast<std::uint8_t>(0x40 | Pick(16));            // header length
        if (Pick(2) == 0) kern::StoreBe16(p.data(), 2, static_cast<std::uint16_t>(Pick(65536)));  // total length
        if (Pick(3) == 0) kern::StoreBe16(p.data(), 6, static_cast<std::uint16_t>(Pick(65536)));  // fragment field
        return p;
    }
    Bytes Arp() {
        Bytes a(8 + Pick(40));
        for (auto& b : a) b = Byte();
        if (Pick(2) == 0 && a.size() >= 28) {
            kern::StoreBe16(a.data(), 0, ARPHRD_ETHER);
            kern::StoreBe16(a.data(), 2, ETH_P_IP);
            a[4] = Pick(2) == 0 ? 6 : Byte();
            a[5] = Pick(2) == 0 ? 4 : Byte();
            kern::StoreRaw32(a.data(), 14, Source());
            if (Pick(2) == 0) kern::StoreRaw32(a.data(), 24, kMachineIp);
        }
        return a;
    }

    Mac from_, machine_;
    std::mt19937 rng_{20240601u};
};

TEST_F(LiveTapTest, AHostileBurstLeavesTheMachineRunningAndClean) {
    livehost::PacketSocket out(kTap, ETH_P_IP);
    ASSERT_TRUE(out.Ok());
    HostileFrames gen(linuxMac_, kMachineMac);
    constexpr int kFrames = 3000, kStep = 200;
    int sent = 0;
    for (int i = 0; i < kFrames; ++i) {
        if (out.Send(gen.Next())) ++sent;
        // Paced, so that the interface's own queue never overflows.
        if (i % kStep == kStep - 1)
            (void)WaitFor([&] {
                const kern::TapCounters c = lm_->Taps().Counters(eth0_);
                return c.ullReceived + c.ullOversize >= static_cast<std::uint64_t>(sent);
            });
    }
    EXPECT_GT(sent, kFrames * 9 / 10);  // the Linux side refuses only frames too short for a link header
    EXPECT_GT(kern::HostStackStats(lm_->M()).ullDropped, 0u);

    // Still answering: ARP first, which also sets right any neighbour entry
    // the burst spoiled, then ping.
    livehost::PacketSocket arp(kTap, ETH_P_ARP);
    ASSERT_TRUE(arp.Send(ArpRequest(kMachineIp)));
    EXPECT_TRUE(ArpReplyFrom(arp, kMachineIp, 2000).has_value());
    livehost::IcmpSocket icmp;
    EXPECT_TRUE(Ping(icmp, 0x0C0C, 1, 56).has_value());
}

TEST_F(LiveTapTest, BindingsAndTheirRefusals) {
    std::string why;
    ASSERT_EQ(livehost::MakePersistentTap("ostvxp0", &why), 0) << why;
    kern::ConfigureDevices(lm_->M(), "eth1 192.0.2.66/26; eth2; eth3");
    struct Row {
        const char* pszDesc;
        const char* pszDev;
        const char* pszIf;
        int iReturn;
    };
    const Row rows[] = {
        {"an existing persistent interface", "eth1", "ostvxp0", 0},
        {"a device bound already", "eth0", "ostvxt9", -EBUSY},
        {"an interface that is not a TAP", "eth2", "lo", -EINVAL},
        {"a name too long for an interface", "eth3", "ostvx-far-too-long", -EINVAL},
        {"no such device", "eth7", "ostvxt8", -ENODEV},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        why.clear();
        EXPECT_EQ(lm_->BindTap(r.pszDev, r.pszIf, &why), r.iReturn);
        EXPECT_EQ(why.empty(), r.iReturn == 0) << why;
    }
    EXPECT_EQ(lm_->Taps().Bound(), 2u);
    lm_->Stop();
    EXPECT_EQ(lm_->Taps().Bound(), 0u);
    EXPECT_TRUE(livehost::InterfaceExists("ostvxp0"));  // the set-up's to remove
    EXPECT_EQ(livehost::RemovePersistentTap("ostvxp0"), 0);
    EXPECT_FALSE(livehost::InterfaceExists("ostvxp0"));

    // A machine that ends lets its TAP interfaces go, readers joined.
    kern::TapBackend tap;
    {
        kern::RealClock clock;
        kern::Machine other("other", &clock);
        kern::ConfigureDevices(other, "eth0 192.0.2.9/24");
        ASSERT_EQ(tap.Bind(kern::FindDevice(other, "eth0"), "ostvxt2", &why), 0) << why;
        EXPECT_TRUE(livehost::InterfaceExists("ostvxt2"));
    }
    EXPECT_EQ(tap.Bound(), 0u);
    EXPECT_FALSE(livehost::InterfaceExists("ostvxt2"));
}

}  // namespace
