// Loading and unloading the module: what each step installs and what a
// failing step leaves, the handlers put in front of the kernel's in one
// splice each, the hook that may be missing, the tick, and frames that
// arrive while the module comes and goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../engine/EXC_EngineState.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../include/EXC_Version.h"
#include "../../platform/kernel/byteorder.h"
#include "../../platform/kernel/if_ether.h"
#include "../../platform/kernel/netsim.h"
#include "../../platform/linux/EXC_BindingState.h"
#include "../../platform/linux/EXC_Linux.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../../runtime/EXC_Time.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/lib/EXC_CommandBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"

namespace {

using Chain = std::vector<std::string>;

constexpr u16 kVlan = 0x8100;   // hashes with IPv4
constexpr u16 kDecoy = 0x88B6;  // hashes with ARP

constexpr u32 kOwn = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kPeer = EXC_IpAddr(10, 0, 0, 2);
const u8 kPeerMac[6] = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};

std::string Banner(const char* pszWhat) {
    return std::string("Ostrel load balancer version ") + szVXVersion + " " + pszWhat + "\n";
}

int Swallow(sk_buff* skb, net_device*, packet_type*) {
    kfree_skb(skb);
    return 0;
}

std::vector<u8> EthFrame(const u8* dst, u16 usType, const std::vector<u8>& payload) {
    std::vector<u8> f(14 + payload.size());
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, kPeerMac, 6);
    EXC_StBe16(f.data(), 12, usType);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

// An ARP request from the peer for tpa.
std::vector<u8> ArpRequest(u32 ulTpa) {
    std::vector<u8> a(28, 0);
    EXC_StBe16(a.data(), 0, 1);
    EXC_StBe16(a.data(), 2, ETH_P_IP);
    a[4] = 6;
    a[5] = 4;
    EXC_StBe16(a.data(), 6, 1);
    std::memcpy(a.data() + 8, kPeerMac, 6);
    EXC_St32(a.data(), 14, kPeer);
    EXC_St32(a.data(), 24, ulTpa);
    return a;
}

class ModuleLoadTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& [name, pt] : records_) dev_remove_pack(&pt);
        for (packet_type* pt : vRestore_) dev_add_pack(pt);
        if (lm_.Loaded()) {
            EXPECT_EQ(lm_.Unload(), 0);
        }
        EXC_ExpectCleanUnload(lm_);
        EXPECT_EQ(clock_.PendingTimers(), 0u);
    }

    kern::Machine& M() { return lm_.M(); }
    net_device* Eth0() { return kern::FindDevice(M(), "eth0"); }
    packet_type* KernelIp() { return kern::KernelIpPacketType(M()); }
    packet_type* KernelArp() { return kern::KernelArpPacketType(M()); }

    // A record of this test in the chains, with a name for the chain lists.
    packet_type* Record(const std::string& name, u16 usType) {
        packet_type& pt = records_[name];
        pt = packet_type{kern::Htons(usType), nullptr, &Swallow, nullptr, nullptr};
        return &pt;
    }
    // The kernel's record leaves for the test; tear-down puts it back.
    void Remove(packet_type* pt) {
        dev_remove_pack(pt);
        vRestore_.push_back(pt);
    }
    std::string Name(const packet_type* pt) {
        if (pt == KernelIp()) return "kernel-ip";
        if (pt == KernelArp()) return "kernel-arp";
        if (EXC_ModuleState* pms = EXC_ModuleStateOf(M())) {
            if (pt == &pms->binding.ptIp) return "module-ip";
            if (pt == &pms->binding.ptArp) return "module-arp";
        }
        for (auto& [name, rec] : records_)
            if (&rec == pt) return name;
        return "?";
    }
    Chain Names(u16 usType) {
        Chain v;
        for (packet_type* pt : kern::PacketTypeChain(M(), kern::Htons(usType))) v.push_back(Name(pt));
        return v;
    }
    Chain From(const packet_type* pt) {
        Chain v;
        for (; pt != nullptr; pt = pt->next) v.push_back(Name(pt));
        return v;
    }
    EXC_BindingState& Binding() { return lm_.Mod().binding; }

    // The module's state and the device are gone, and so is anything of a
    // failed load.
    void ExpectNothingInstalled(const Chain& ip, const Chain& arp) {
        EXPECT_FALSE(lm_.Loaded());
        EXPECT_EQ(EXC_ModuleStateOf(M()), nullptr);
        EXPECT_EQ(Names(ETH_P_IP), ip);
        EXPECT_EQ(Names(ETH_P_ARP), arp);
        EXPECT_EQ(kern::NfHooksRegistered(M()), 0u);
        EXPECT_EQ(clock_.PendingTimers(), 0u);
        file* filp = nullptr;
        EXPECT_EQ(kern::OpenDevice(M(), "ostvx", &filp), -ENODEV);
        EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
    }

    kern::VirtualClock clock_;
    EXC_LoadedMachine lm_{&clock_, {.strDevices = "eth0 mac=02:00:00:00:00:01 10.0.0.1/24", .bLoad = false}};
    kern::MachineScope scope_{lm_.M()};
    std::map<std::string, packet_type> records_;
    std::vector<packet_type*> vRestore_;
};

TEST_F(ModuleLoadTest, ALoadInstallsEveryPartAndAnUnloadTakesThemAway) {
    ASSERT_EQ(lm_.Load(), 0);
    EXPECT_EQ(M().ConsoleText(), Banner("starting"));
    EXPECT_EQ(peTheVXExecutor, &eTheVXExecutor);
    EXPECT_NE(eTheVXExecutor.pcs, nullptr);
    u32 ulChunks = 0;
    for (const EXC_MemoryPoolChunk* p = eTheVXExecutor.mpConnectionRecords.pmpcFirst; p != nullptr;
         p = p->pmpcNext.load())
        ++ulChunks;
    EXPECT_EQ(ulChunks, 400u);
    // The kernel's handlers are reached only through the module's.
    EXPECT_EQ(Names(ETH_P_IP), (Chain{"module-ip"}));
    EXPECT_EQ(From(Binding().psysip_packet_type), (Chain{"kernel-ip"}));
    EXPECT_EQ(Binding().ptIp.func, &EXC_ip_input);
    EXPECT_EQ(Binding().ptIp.data, nullptr);
    EXPECT_EQ(Names(ETH_P_ARP), (Chain{"module-arp"}));
    EXPECT_EQ(From(Binding().psysarp_packet_type), (Chain{"kernel-arp"}));
    EXPECT_EQ(Binding().ptArp.func, &EXC_arphandler);
    EXPECT_NE(Binding().ptArp.data, nullptr);
    EXPECT_EQ(kern::NfHooksRegistered(M()), 1u);
    EXPECT_EQ(Binding().nfoLocalOut.hooknum, NF_IP_LOCAL_OUT);
    EXPECT_EQ(Binding().nfoLocalOut.pf, PF_INET);
    EXPECT_EQ(Binding().nfoLocalOut.priority, 0);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    EXPECT_EQ(Binding().tlTick.expires, jiffies + 50);
    // The device is there, and commands reach the executor through it.
    EXC_Command c(EXC_COMMAND_SetExecutorExtra, 0x20);
    c.U32(0x10, 0x5151);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(eTheVXExecutor.ulControllerWord2, 0x5151u);

    M().ClearConsole();
    EXPECT_EQ(lm_.Unload(), 0);
    EXPECT_EQ(M().ConsoleText(), Banner("stopping"));
    EXC_ExpectCleanUnload(lm_);
    EXPECT_EQ(Names(ETH_P_IP), (Chain{"kernel-ip"}));
    EXPECT_EQ(Names(ETH_P_ARP), (Chain{"kernel-arp"}));
}

TEST_F(ModuleLoadTest, WithoutAFreeMajorTheLoadFailsWithTheKernelsCode) {
    kern::SetNoFreeMajor(M(), true);
    EXPECT_EQ(lm_.Load(), -EBUSY);
    kern::SetNoFreeMajor(M(), false);
    ExpectNothingInstalled({"kernel-ip"}, {"kernel-arp"});
}

// The build's -16 and -17 both reach the loader as -12; the device goes
// again and nothing else was installed.
TEST_F(ModuleLoadTest, AFailedBuildFailsTheLoadWithMinusTwelve) {
    struct Row {
        const char* what;
        std::size_t ulFailingSize;
    };
    const Row rows[] = {
        {"no chunk record (-17)", sizeof(EXC_MemoryPoolChunk)},
        {"no server block (-16)", EXC_MPAlignUp(sizeof(EXC_Server)) + EXC_MP_HEADER_SIZE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t n = r.ulFailingSize;
        kern::FailKmallocIf([n](std::size_t size, gfp_t) { return size == n; });
        EXPECT_EQ(lm_.Load(), -12);
        kern::ClearKmallocFaults();
        ExpectNothingInstalled({"kernel-ip"}, {"kernel-arp"});
    }
}

// A hook that cannot be registered leaves the module running without it,
// and the unload does not unregister what was never registered.
TEST_F(ModuleLoadTest, AFailedHookRegistrationStillLoadsAndIsNotUnregistered) {
    kern::FailNextNfRegister(M(), -ENOMEM);
    ASSERT_EQ(lm_.Load(), 0);
    EXPECT_EQ(kern::NfHooksRegistered(M()), 0u);
    EXPECT_FALSE(Binding().bHookRegistered);
    EXPECT_EQ(lm_.Unload(), 0);
    EXPECT_EQ(kern::NfUnregisterCalls(M()), 0);
}

TEST_F(ModuleLoadTest, WithoutAKernelIpv4HandlerTheLoadFailsAndReleasesTheDevice) {
    Remove(KernelIp());
    dev_add_pack(Record("vlan", kVlan));
    EXPECT_EQ(lm_.Load(), -19);
    ExpectNothingInstalled({"vlan"}, {"kernel-arp"});
    EXPECT_EQ(M().ConsoleText(), Banner("starting"));
}

// Same-bucket records: a newer one stays in front of the kernel's handler,
// an older one behind it leaves with it; the unload puts back each chain
// as it was.
TEST_F(ModuleLoadTest, TheModuleCutsInFrontOfTheKernelsRecordOfEachType) {
    struct Row {
        const char* what;
        u16 usType;
        std::vector<std::pair<const char*, u16>> vNewer, vOlder;
        bool bNoKernelRecord;
        Chain loaded, detached;
    };
    const Row rows[] = {
        {"a newer same-bucket IPv4 record stays", ETH_P_IP, {{"vlan", kVlan}}, {}, false,
         {"module-ip", "vlan"}, {"kernel-ip"}},
        {"an older one leaves with the kernel's", ETH_P_IP, {}, {{"vlan", kVlan}}, false, {"module-ip"},
         {"kernel-ip", "vlan"}},
        {"a bucket-6 decoy in front of the kernel's ARP record", ETH_P_ARP, {{"decoy", kDecoy}}, {}, false,
         {"module-arp", "decoy"}, {"kernel-arp"}},
        {"no kernel ARP record: nothing is cut", ETH_P_ARP, {{"decoy", kDecoy}}, {}, true, {"module-arp", "decoy"},
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        packet_type* kernel = r.usType == ETH_P_IP ? KernelIp() : KernelArp();
        if (r.bNoKernelRecord || !r.vOlder.empty()) dev_remove_pack(kernel);
        for (const auto& [name, type] : r.vOlder) dev_add_pack(Record(name, type));
        if (!r.bNoKernelRecord && !r.vOlder.empty()) dev_add_pack(kernel);
        for (const auto& [name, type] : r.vNewer) dev_add_pack(Record(name, type));
        const Chain before = Names(r.usType);

        ASSERT_EQ(lm_.Load(), 0);
        EXPECT_EQ(Names(r.usType), r.loaded);
        EXPECT_EQ(From(r.usType == ETH_P_IP ? Binding().psysip_packet_type : Binding().psysarp_packet_type), r.detached);
        ASSERT_EQ(lm_.Unload(), 0);
        EXPECT_EQ(Names(r.usType), before);

        for (auto& [name, pt] : records_) dev_remove_pack(&pt);
        records_.clear();
        if (r.bNoKernelRecord) dev_add_pack(kernel);
        ASSERT_EQ(Names(r.usType), (Chain{r.usType == ETH_P_IP ? "kernel-ip" : "kernel-arp"}));
    }
}

// ARP that the module does not answer goes to the kernel's ARP handler,
// past a same-bucket record in front of it; with no kernel ARP handler it
// is freed.
TEST_F(ModuleLoadTest, UnansweredArpReachesTheKernelsArpHandlerOrIsFreed) {
    dev_add_pack(Record("decoy", kDecoy));
    ASSERT_EQ(lm_.Load(), 0);
    const u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    kern::InjectFrame(Eth0(), EthFrame(bcast, ETH_P_ARP, ArpRequest(EXC_IpAddr(10, 0, 0, 77))));
    kern::RunBacklog(M());
    EXPECT_EQ(kern::KernelArpReceived(M()).size(), 1u);
    ASSERT_EQ(lm_.Unload(), 0);

    kern::ClearKernelReceived(M());
    Remove(KernelArp());
    ASSERT_EQ(lm_.Load(), 0);
    EXPECT_EQ(Binding().psysarp_packet_type, nullptr);
    kern::InjectFrame(Eth0(), EthFrame(bcast, ETH_P_ARP, ArpRequest(EXC_IpAddr(10, 0, 0, 77))));
    kern::RunBacklog(M());
    EXPECT_TRUE(kern::KernelArpReceived(M()).empty());
    EXPECT_TRUE(M().LeakReport().empty()) << M().LeakReport();
}

// A second thread injects IPv4 and ARP frames while the module is loaded
// and unloaded 100 times: no frame finds a null handler, and each reaches
// the kernel's handler of its type exactly once.
TEST_F(ModuleLoadTest, FramesDuringLoadsAndUnloadsReachTheKernelOnce) {
    constexpr int kCycles = 100;
    std::atomic<bool> bDone{false};
    int nSent = 0;
    std::thread sender([&] {
        const u8* own = Eth0()->dev_addr;
        const u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        while (!bDone.load() || nSent < 2 * kCycles) {
            const auto id = static_cast<u16>(nSent);
            kern::InjectFrame(Eth0(), EthFrame(own, ETH_P_IP, EXC_Packet().IPv4(kPeer, kOwn).Id(id).UDP(9, 9).Build()));
            kern::InjectFrame(Eth0(), EthFrame(bcast, ETH_P_ARP, ArpRequest(EXC_IpAddr(10, 0, 0, 77))));
            kern::RunBacklog(M());
            ++nSent;
        }
    });
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(lm_.Load(), 0);
        std::this_thread::yield();
        ASSERT_EQ(lm_.Unload(), 0);
    }
    bDone = true;
    sender.join();
    const std::vector<kern::Received> ip = kern::KernelIpReceived(M());
    ASSERT_EQ(ip.size(), static_cast<std::size_t>(nSent));
    for (int i = 0; i < nSent; ++i) ASSERT_EQ(EXC_LdBe16(ip[i].bytes.data(), 4), static_cast<u16>(i)) << i;
    EXPECT_EQ(kern::KernelArpReceived(M()).size(), static_cast<std::size_t>(nSent));
}

TEST_F(ModuleLoadTest, AnOpenControlDeviceKeepsTheModuleLoaded) {
    ASSERT_EQ(lm_.Load(), 0);
    file* filp = nullptr;
    ASSERT_EQ(kern::OpenDevice(M(), "ostvx", &filp), 0);
    EXPECT_EQ(lm_.Unload(), -EBUSY);
    EXPECT_TRUE(lm_.Loaded());
    EXC_Command c(EXC_COMMAND_GetExecutor);
    EXPECT_EQ(c.Run(), 0);
    kern::CloseDevice(filp);
    EXPECT_EQ(lm_.Unload(), 0);
}

TEST_F(ModuleLoadTest, EachLoadStartsFromAZeroedState) {
    ASSERT_EQ(lm_.Load(), 0);
    EXC_Command c(EXC_COMMAND_SetExecutorExtra, 0x20);
    c.U32(0x10, 0x77);
    ASSERT_EQ(c.Run(), 0);
    ucbInKernel.auc[EXC_UCB_SIZE - 1] = 0xEE;
    ASSERT_EQ(lm_.Unload(), 0);
    ASSERT_EQ(lm_.Load(), 0);
    EXPECT_EQ(eTheVXExecutor.ulControllerWord2, 0u);
    EXPECT_EQ(ucbInKernel.auc[EXC_UCB_SIZE - 1], 0);
}

// The tick's HA step stands for its housekeeping here: it notes when each
// tick ran, and can make one last two jiffies or wait for the test.
struct TickProbe {
    std::mutex mtx;
    std::condition_variable cv;
    kern::VirtualClock* pClock = nullptr;
    std::vector<unsigned long> vAt;
    bool bSlow = false;      // the next tick takes two jiffies
    bool bHold = false;      // the next tick waits until released
    bool bInTick = false;
    bool bReleased = false;
};
TickProbe g_probe;

void ProbeTick(HaFsm* pfsm) {
    if (pfsm != &peTheVXExecutor->fsmPri) return;
    std::unique_lock<std::mutex> g(g_probe.mtx);
    g_probe.vAt.push_back(jiffies);
    if (std::exchange(g_probe.bSlow, false)) g_probe.pClock->Advance(2);
    if (std::exchange(g_probe.bHold, false)) {
        g_probe.bInTick = true;
        g_probe.cv.notify_all();
        g_probe.cv.wait(g, [] { return g_probe.bReleased; });
        g_probe.bInTick = false;
    }
}

class TickTest : public ModuleLoadTest {
protected:
    void SetUp() override {
        ASSERT_EQ(lm_.Load(), 0);
        std::lock_guard<std::mutex> g(g_probe.mtx);
        g_probe.pClock = &clock_;
        g_probe.vAt.clear();
        g_probe.bSlow = g_probe.bHold = g_probe.bInTick = g_probe.bReleased = false;
        EXC_EngineSlot().pfnHaTimers = &ProbeTick;
        ulLoad_ = jiffies;
    }
    std::vector<unsigned long> Ticks() {
        std::lock_guard<std::mutex> g(g_probe.mtx);
        std::vector<unsigned long> v;
        for (unsigned long j : g_probe.vAt) v.push_back(j - ulLoad_);
        return v;
    }
    unsigned long ulLoad_ = 0;
};

// 50 jiffies after the load, then 50 after each tick's housekeeping ended:
// one that took two jiffies puts the next 52 after it.
TEST_F(TickTest, TicksComeFiftyJiffiesAfterTheLastOneEnded) {
    clock_.Advance(49);
    EXPECT_TRUE(Ticks().empty());
    clock_.Advance(1);
    EXPECT_EQ(Ticks(), (std::vector<unsigned long>{50}));
    {
        std::lock_guard<std::mutex> g(g_probe.mtx);
        g_probe.bSlow = true;
    }
    clock_.Advance(50);
    EXPECT_EQ(jiffies - ulLoad_, 102u);  // the housekeeping's own time
    clock_.Advance(49);
    EXPECT_EQ(Ticks(), (std::vector<unsigned long>{50, 100}));
    clock_.Advance(1);
    EXPECT_EQ(Ticks(), (std::vector<unsigned long>{50, 100, 152}));
    EXPECT_EQ(peTheVXExecutor->ulBPSHalfSeconds, 3u);
}

TEST_F(TickTest, NoTickRunsAfterTheUnload) {
    clock_.Advance(50);
    ASSERT_EQ(Ticks().size(), 1u);
    ASSERT_EQ(lm_.Unload(), 0);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    clock_.Advance(500);
    EXPECT_EQ(Ticks().size(), 1u);
}

// A tick running on another processor holds the unload until it ends, and
// re-arms nothing after.
TEST_F(TickTest, AnUnloadWaitsForARunningTick) {
    {
        std::lock_guard<std::mutex> g(g_probe.mtx);
        g_probe.bHold = true;
    }
    std::thread timer([&] { clock_.Advance(50); });
    {
        std::unique_lock<std::mutex> g(g_probe.mtx);
        g_probe.cv.wait(g, [] { return g_probe.bInTick; });
    }
    std::atomic<bool> bUnloaded{false};
    std::thread unloader([&] {
        EXPECT_EQ(lm_.Unload(), 0);
        bUnloaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bUnloaded.load());
    {
        std::lock_guard<std::mutex> g(g_probe.mtx);
        g_probe.bReleased = true;
    }
    g_probe.cv.notify_all();
    timer.join();
    unloader.join();
    EXPECT_TRUE(bUnloaded.load());
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    clock_.Advance(500);
    EXPECT_EQ(Ticks().size(), 1u);
}

TEST_F(ModuleLoadTest, TheTimeBaseIsTheWallClocksSecond) {
    const u32 ulStart = getVxTime();
    clock_.Advance(99 - jiffies % 100);
    EXPECT_EQ(getVxTime(), ulStart);
    clock_.Advance(1);
    EXPECT_EQ(getVxTime(), ulStart + 1);
    clock_.SetWallSeconds(2000000000L);
    EXPECT_EQ(getVxTime(), 2000000000u);
}

// Two loaded machines on one wire: each has its own module, configured
// through its own device, and frames cross between them.
class TwoMachinesTest : public EXC_TwoMachineTest {};

TEST_F(TwoMachinesTest, EachMachineRunsItsOwnModule) {
    for (auto [pm, ulWord] : {std::pair{a_.get(), 0xAu}, std::pair{b_.get(), 0xBu}}) {
        EXC_Command c(EXC_COMMAND_SetExecutorExtra, 0x20);
        c.U32(0x10, ulWord);
        EXPECT_EQ(pm->Ioctl(c.Record()), 0);
    }
    EXPECT_EQ(a_->E().ulControllerWord2, 0xAu);
    EXPECT_EQ(b_->E().ulControllerWord2, 0xBu);
    const std::vector<u8> ping = EXC_Packet().IPv4(EXC_IpAddr(10, 0, 0, 1), EXC_IpAddr(10, 0, 0, 2)).UDP(7, 7).Build();
    ASSERT_EQ(kern::LocalOut(a_->M(), ping), static_cast<int>(NF_ACCEPT));
    net_.RunUntilIdle();
    const std::vector<kern::Received> got = kern::KernelIpReceived(b_->M());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, ping);
}

}  // namespace
