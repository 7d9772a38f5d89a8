// A load-balanced port configured by command records alone, then driven by
// frames: the servers come out in the weighted order of the rule's set, and
// marking one down by command takes its connections away.
#include <algorithm>
#include <map>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../include/EXC_Packet.h"
#include "../../platform/kernel/netsim.h"
#include "../../runtime/EXC_qm_queue.h"
#include "../support/EXC_WireCapture.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "EXC_CommandTest.h"

namespace {

constexpr u32 kOwn = EXC_IpAddr(192, 0, 2, 250);
constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kKey = 0x51;
constexpr u16 kPort = 80;
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u32 kRouter = EXC_IpAddr(203, 0, 113, 1);
constexpr EXC_Mac kEth0Mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr EXC_Mac kEth1Mac = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr EXC_Mac kClientsMac = {0x02, 0xAA, 0, 0, 0, 0x02};  // what the clients' packets come from
constexpr EXC_Mac ServerMac(u32 ulKey) { return {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(ulKey)}; }

struct Backend {
    u32 ulKey;
    u32 ulAddr;
    const char* name;
    i16 sWeight;
};
// Linked in this order, so the set lists them newest first: c, b, a.
constexpr Backend kBackends[] = {
    {1, EXC_IpAddr(10, 0, 1, 1), "a", 3},
    {2, EXC_IpAddr(10, 0, 1, 2), "b", 2},
    {3, EXC_IpAddr(10, 0, 1, 3), "c", 1},
};

class CommandEndToEndTest : public EXC_CommandTest {
protected:
    // The executor starts without an own address; a command gives it one.
    u32 NFA() override { return 0; }
    // Clients on eth0, the servers behind eth1.
    EXC_HostConfig Config() override {
        return {.strDevices = "eth0 mac=02:00:00:00:00:01 192.0.2.250/24; eth1 mac=02:00:00:00:01:01 10.0.1.254/24"};
    }

    void SetUp() override {
        EXC_CommandTest::SetUp();
        for (const Backend& b : kBackends)
            kern::SetNeighbour(lm_->M(), kern::FindDevice(lm_->M(), "eth1"), b.ulAddr, ServerMac(b.ulKey));
        // High availability is not configurable by command yet: the primary
        // machine is made a single active one directly.
        EXC_Executor* pe = E();
        pe->fsmPri.mode = HA_MODE_SINGLE;
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.ha_qh = f_createQ("haqueue", 0, 12, 0);
    }

    void Configure() {
        const u8 aucRouterMac[6] = {0x02, 0xAA, 0, 0, 0, 1};
        EXC_Command exec(EXC_COMMAND_SetExecutor);
        using X = rec::ExecutorSettings;
        exec.Addr(X::kNFA, kOwn).U8(X::kFlagNFA, 1).Addr(X::kClientRouterAddr, kRouter);
        exec.Bytes(X::kClientRouterMac, aucRouterMac).U8(X::kFlagClientRouter, 1);
        ASSERT_EQ(exec.Run(), 0);

        ASSERT_EQ(AddCluster(kCluster, kKey, "shop"), 0);
        // TCP only.
        ASSERT_EQ(AddPort(kKey, kPort, [](EXC_Command& c) { c.U8(PortRec::kType, 1).U8(PortRec::kFlagType, 1); }), 0);
        for (const Backend& b : kBackends) {
            ASSERT_EQ(AddServer(kKey, kPort, b.ulKey, b.ulAddr, b.name, [&](EXC_Command& c) {
                c.I16(ServerRec::kWeight, b.sWeight).U8(ServerRec::kFlagWeight, 1);
            }), 0);
        }
        ASSERT_EQ(AddRule(kKey, kPort, "all", [](EXC_Command& c) {
            c.U8(RuleRec::kType, 0).U8(RuleRec::kFlagType, 1);
        }), 0);
        for (const Backend& b : kBackends) ASSERT_EQ(Link(kKey, kPort, "all", b.ulKey), 0);
    }

    // One client SYN from its own port, in through eth0; the server whose
    // link address it left for, unchanged, or null.
    EXC_Server* Syn(u16 usClientPort) {
        const EXC_Packet syn = EXC_Packet().IPv4(kClient, kCluster).TCP(usClientPort, kPort, EXC_TCP_SYN).Seq(1000);
        kern::InjectFrame(kern::FindDevice(lm_->M(), "eth0"), EXC_Packet(syn).Eth(kClientsMac, kEth0Mac).Build());
        (void)kern::RunBacklog(lm_->M());
        const std::vector<kern::Frame> sent = EXC_WireCapture(lm_->M()).Take();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return nullptr;
        EXPECT_EQ(sent[0].strDev, "eth1");
        for (const Backend& b : kBackends) {
            if (!std::equal(sent[0].bytes.begin(), sent[0].bytes.begin() + 6, ServerMac(b.ulKey).begin())) continue;
            EXPECT_FRAME_EQ(sent[0].bytes, EXC_Packet(syn).Eth(kEth1Mac, ServerMac(b.ulKey)).Build());
            return Server(kKey, kPort, b.ulKey);
        }
        ADD_FAILURE() << "the SYN left for no server";
        return nullptr;
    }

    u32 RecordsOf(const EXC_Server* ps) {
        u32 n = 0;
        EXC_LockGuard g(E()->lockConnectionTable);
        for (EXC_MemoryPoolElement* head : pctTheVXConnectionTable->apmpeBucket) {
            for (EXC_MemoryPoolElement* p = head; p != nullptr; p = p->pmpeNext) {
                n += EXC_MPData<EXC_ConnectionRecord>(p)->pserver == ps ? 1 : 0;
            }
        }
        return n;
    }
    bool HasRecord(u16 usClientPort) {
        EXC_LockGuard g(E()->lockConnectionTable);
        return EXC_CTLookup(pctTheVXConnectionTable, kCluster, kClient, EXC_htons(kPort), EXC_htons(usClientPort)) !=
               nullptr;
    }
    static const char* Name(const EXC_Server* ps) { return ps == nullptr ? "none" : ps->szName; }
};

TEST_F(CommandEndToEndTest, WeightedOrderThenMarkDownByCommand) {
    Configure();
    if (HasFatalFailure()) return;

    // The configuration as the controller reads it back.
    EXC_Command list(EXC_COMMAND_ListServers);
    using SL = rec::ServerList;
    using WL = rec::ServerWeightList;
    list.U32(rec::kSelClusterKey, kKey).Port(rec::kSelPort, kPort).U32(WL::kCount, 10);
    ASSERT_EQ(list.Run(), 0);
    ASSERT_EQ(list.R32(WL::kCount), 3u);
    EXC_Command rs(EXC_COMMAND_ListRuleServers);
    rs.U32(rec::kSelClusterKey, kKey).Port(rec::kSelPort, kPort).Text(rec::kSelRuleName, "all").U32(SL::kCount, 10);
    ASSERT_EQ(rs.Run(), 0);
    EXPECT_EQ(rs.R32(SL::kCount), 3u);
    EXPECT_EQ(rs.RText(SL::Entry(0) + SL::kName, 76), "c");

    // Within every pass the set goes newest link first; a server of weight w
    // is taken in the passes whose threshold is at most w: a cycle of six
    // connections is a, b a, c b a.
    const char* const apszCycle[] = {"a", "b", "a", "c", "b", "a"};
    std::map<u16, std::string> chosen;
    u16 usClientPort = 40000;
    for (int round = 0; round < 2; ++round) {
        for (const char* pszWant : apszCycle) {
            SCOPED_TRACE(usClientPort);
            EXC_Server* ps = Syn(usClientPort);
            ASSERT_NE(ps, nullptr);
            EXPECT_STREQ(Name(ps), pszWant);
            chosen[usClientPort] = Name(ps);
            ++usClientPort;
        }
    }
    EXC_Server* psA = Server(kKey, kPort, 1);
    EXC_Server* psB = Server(kKey, kPort, 2);
    EXC_Server* psC = Server(kKey, kPort, 3);
    EXPECT_EQ(RecordsOf(psA), 6u);
    EXPECT_EQ(RecordsOf(psB), 4u);
    EXPECT_EQ(RecordsOf(psC), 2u);
    EXC_Command st(EXC_COMMAND_GetServerStatus);
    using ST = rec::ServerStatus;
    st.U32(ST::kClusterKey, kKey).Port(ST::kPort, kPort).U32(ST::kServerIdKey, 1);
    ASSERT_EQ(st.Run(), 0);
    EXPECT_EQ(st.R32(ST::kTotalConnections), 6u);
    EXPECT_EQ(st.R32(ST::kActiveConnections), 6u);

    // Mark a down by command: its connections go, the others stay.
    EXC_Command down(EXC_COMMAND_MarkServersDown);
    down.U32(rec::kSelClusterKey, kKey).Port(rec::kSelPort, kPort);
    down.U32(SL::kCount, 1).U32(SL::Entry(0) + SL::kServerIdKey, 1);
    ASSERT_EQ(down.Run(), 0);
    EXPECT_EQ(down.RI32(SL::Entry(0) + SL::kResult), 0);
    EXPECT_EQ(RecordsOf(psA), 0u);
    EXPECT_EQ(RecordsOf(psB), 4u);
    EXPECT_EQ(RecordsOf(psC), 2u);
    for (const auto& [port, name] : chosen) EXPECT_EQ(HasRecord(port), name != "a") << port;
    ASSERT_EQ(st.Run(), 0);
    EXPECT_EQ(st.R32(ST::kActiveConnections), 0u);
    EXPECT_EQ(st.RI16(ST::kSavedWeight), 3);

    // New connections now go to b and c only, still by their weights.
    std::map<std::string, int> counts;
    for (int i = 0; i < 9; ++i) {
        EXC_Server* ps = Syn(usClientPort++);
        ASSERT_NE(ps, nullptr);
        ++counts[Name(ps)];
    }
    EXPECT_EQ(counts["a"], 0);
    EXPECT_EQ(counts["b"], 6);
    EXPECT_EQ(counts["c"], 3);

    // Marked up again, a takes its share.
    EXC_Command up(EXC_COMMAND_MarkServersUp);
    up.U32(rec::kSelClusterKey, kKey).Port(rec::kSelPort, kPort);
    up.U32(SL::kCount, 1).U32(SL::Entry(0) + SL::kServerIdKey, 1);
    ASSERT_EQ(up.Run(), 0);
    counts.clear();
    for (int i = 0; i < 12; ++i) ++counts[Name(Syn(usClientPort++))];
    EXPECT_EQ(counts["a"], 6);
    EXPECT_EQ(counts["b"], 4);
    EXPECT_EQ(counts["c"], 2);
}

}  // namespace
