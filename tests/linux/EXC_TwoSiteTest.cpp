// Two sites on one virtual wire, each a loaded machine configured by its
// own controller's commands. Site A has no server of its own for the
// cluster: it forwards to site B inside the wide-area tunnel, and site B
// serves the connection from its local server by NAT.
//
//   clients --- router 10.1.0.254 --- eth0 [A] wan0 192.0.2.1 ===wire=== 192.0.2.2 wan0 [B] eth1 10.2.0.1
//                                                                  server 10.2.0.11, router 10.2.0.254
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/netsim.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/EXC_WireCapture.h"
#include "EXC_ForwardingFixture.h"

namespace {

using fw::Framed;
using fw::Gre;

constexpr u32 kCluster = EXC_IpAddr(203, 0, 113, 100);
constexpr u32 kClusterKey = 7;
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u16 kClientPort = 40000;

constexpr u32 kA = EXC_IpAddr(10, 1, 0, 1);
constexpr u32 kRouterA = EXC_IpAddr(10, 1, 0, 254);
constexpr u32 kWanA = EXC_IpAddr(192, 0, 2, 1);
constexpr u32 kWanB = EXC_IpAddr(192, 0, 2, 2);
constexpr u32 kRouterB = EXC_IpAddr(10, 2, 0, 254);
constexpr u32 kServerB = EXC_IpAddr(10, 2, 0, 11);
constexpr u32 kReturnB = EXC_IpAddr(10, 2, 0, 200);
constexpr u16 kEphemeral = 260;  // 1025, as the record holds it

constexpr EXC_Mac kEthA = {0x02, 0x0A, 0, 0, 0, 0x01};
constexpr EXC_Mac kWanMacA = {0x02, 0x0A, 0, 0, 0, 0x02};
constexpr EXC_Mac kWanMacB = {0x02, 0x0B, 0, 0, 0, 0x02};
constexpr EXC_Mac kEthB = {0x02, 0x0B, 0, 0, 0, 0x11};
constexpr EXC_Mac kRouterMacA = {0x02, 0xAA, 0, 0, 0, 0x0A};
constexpr EXC_Mac kRouterMacB = {0x02, 0xAA, 0, 0, 0, 0x0B};
constexpr EXC_Mac kServerMacB = {0x02, 0x00, 0x5E, 0, 0, 11};

class TwoSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = std::make_unique<EXC_LoadedMachine>(
            &clock_, EXC_HostConfig{.strName = "a",
                                    .strDevices = "eth0 mac=02:0a:00:00:00:01 10.1.0.1/24;"
                                                  "wan0 mac=02:0a:00:00:00:02 192.0.2.1/24"});
        b_ = std::make_unique<EXC_LoadedMachine>(
            &clock_, EXC_HostConfig{.strName = "b",
                                    .strDevices = "wan0 mac=02:0b:00:00:00:02 192.0.2.2/24;"
                                                  "eth1 mac=02:0b:00:00:00:11 10.2.0.1/24"});
        // Only the wide-area link is shared; each site's own link is its capture.
        for (EXC_LoadedMachine* pm : {a_.get(), b_.get()}) pm->Run([&] { wire_.Attach(Dev(*pm, "wan0")); });
        net_.Add(wire_);
        net_.Add(a_->M());
        net_.Add(b_->M());

        a_->Run([&] {
            kern::SetNeighbour(a_->M(), Dev(*a_, "eth0"), kRouterA, kRouterMacA);
            site::StandAlone();
            ASSERT_EQ(site::Executor(kA, kRouterA, kRouterMacA), 0);
            ASSERT_EQ(site::Cluster(kCluster, kClusterKey), 0);
            ASSERT_EQ(site::AddPort(kClusterKey, {.usPort = 80}), 0);
            // Site B stands for the cluster's servers there.
            ASSERT_EQ(site::AddServer(kClusterKey, 80,
                                      {.ulKey = 1,
                                       .ulAddr = kWanB,
                                       .usMapPort = 80,
                                       .mac = kWanMacB,
                                       .bRemote = true,
                                       .ulRouter = kWanB}),
                      0);
        });
        b_->Run([&] {
            kern::SetNeighbour(b_->M(), Dev(*b_, "eth1"), kRouterB, kRouterMacB);
            kern::SetNeighbour(b_->M(), Dev(*b_, "eth1"), kServerB, kServerMacB);
            site::StandAlone();
            ASSERT_EQ(site::Executor(kWanB, kRouterB, kRouterMacB), 0);
            ASSERT_EQ(site::Cluster(kCluster, kClusterKey), 0);
            ASSERT_EQ(site::AddPort(kClusterKey, {.usPort = 80, .usMethod = site::kNat}), 0);
            ASSERT_EQ(
                site::AddServer(
                    kClusterKey, 80,
                    {.ulKey = 11, .ulAddr = kServerB, .usMapPort = 8080, .mac = kServerMacB, .ulReturn = kReturnB}),
                0);
        });
    }
    void TearDown() override {
        for (EXC_LoadedMachine* pm : {b_.get(), a_.get()}) {
            if (pm->Loaded()) {
                EXPECT_EQ(pm->Unload(), 0);
            }
            EXC_ExpectCleanUnload(*pm);
        }
        EXPECT_EQ(clock_.PendingTimers(), 0u);
        b_.reset();
        a_.reset();
    }

    static net_device* Dev(EXC_LoadedMachine& m, const char* pszName) { return kern::FindDevice(m.M(), pszName); }
    void Inject(EXC_LoadedMachine& m, const char* pszDev, const std::vector<u8>& frame) {
        m.Run([&] { kern::InjectFrame(Dev(m, pszDev), frame); });
        net_.RunUntilIdle();
    }
    // The IPv4 frames that entered the wire since the last call (not the
    // sites' ARP).
    std::vector<std::vector<u8>> Tunnel() {
        std::vector<std::vector<u8>> v;
        const std::vector<kern::Frame> all = wire_.Sent();
        for (std::size_t i = ulSeen_; i < all.size(); ++i)
            if (EXC_LdBe16(all[i].bytes.data(), 12) == 0x0800) v.push_back(all[i].bytes);
        ulSeen_ = all.size();
        return v;
    }

    kern::VirtualClock clock_;
    kern::VirtualSwitch wire_;
    kern::Network net_;
    std::unique_ptr<EXC_LoadedMachine> a_, b_;
    std::size_t ulSeen_ = 0;
};

EXC_Packet FromClient(u16 usPort, u8 ucFlags, u32 ulSeq, u32 ulAck) {
    return EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, usPort, ucFlags).Seq(ulSeq).Ack(ulAck);
}

TEST_F(TwoSiteTest, AServerAtTheOtherSiteIsReachedThroughTheTunnel) {
    u16 usId = fw::kFirstGreId;
    for (const auto& [what, ucFlags, ulSeq, ulAck] :
         {std::tuple{"SYN", u8{EXC_TCP_SYN}, 1000u, 0u}, std::tuple{"ACK", u8{EXC_TCP_ACK}, 1001u, 7001u}}) {
        SCOPED_TRACE(what);
        const EXC_Packet pkt = FromClient(80, ucFlags, ulSeq, ulAck);
        Inject(*a_, "eth0", Framed(pkt, kRouterMacA, kEthA));
        // Site A encapsulates toward site B.
        const auto tunnel = Tunnel();
        ASSERT_EQ(tunnel.size(), 1u);
        EXPECT_FRAME_EQ(tunnel[0], Framed(Gre(kA, kWanB, usId++, pkt.Build()), kWanMacA, kWanMacB));
        EXPECT_TRUE(EXC_ChecksumsValid(tunnel[0]));
        // Site B decapsulates and forwards to its server from its return address.
        const auto toServer = EXC_WireCapture(b_->M()).TakeFrom("eth1");
        ASSERT_EQ(toServer.size(), 1u);
        EXPECT_FRAME_EQ(
            toServer[0],
            Framed(EXC_Packet().IPv4(kReturnB, kServerB).TCP(kEphemeral, 8080, ucFlags).Seq(ulSeq).Ack(ulAck), kEthB,
                   kServerMacB));
        EXPECT_TRUE(EXC_ChecksumsValid(toServer[0]));
        EXPECT_TRUE(EXC_WireCapture(a_->M()).Take().empty());
        if (ucFlags != EXC_TCP_SYN) continue;

        // The server's answer goes back to the client from site B.
        Inject(*b_, "eth1",
               Framed(EXC_Packet()
                          .IPv4(kServerB, kReturnB)
                          .TCP(8080, kEphemeral, EXC_TCP_SYN | EXC_TCP_ACK)
                          .Seq(7000)
                          .Ack(1001),
                      kServerMacB, kEthB));
        const auto answer = EXC_WireCapture(b_->M()).TakeFrom("eth1");
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_FRAME_EQ(answer[0], Framed(EXC_Packet()
                                              .IPv4(kCluster, kClient)
                                              .TCP(80, kClientPort, EXC_TCP_SYN | EXC_TCP_ACK)
                                              .Seq(7000)
                                              .Ack(1001),
                                          kEthB, kRouterMacB));
        EXPECT_TRUE(EXC_ChecksumsValid(answer[0]));
        EXPECT_TRUE(Tunnel().empty());
    }
    for (EXC_LoadedMachine* pm : {a_.get(), b_.get()}) EXPECT_TRUE(kern::KernelIpReceived(pm->M()).empty());
}

// A full-sized segment no longer fits the wire inside the tunnel: site A's
// packet crosses in fragments, and site B puts it together before it looks
// into the tunnel.
TEST_F(TwoSiteTest, AFullSizedSegmentCrossesTheTunnelInFragments) {
    Inject(*a_, "eth0", Framed(FromClient(80, EXC_TCP_SYN, 1000, 0), kRouterMacA, kEthA));
    ASSERT_EQ(Tunnel().size(), 1u);
    ASSERT_EQ(EXC_WireCapture(b_->M()).TakeFrom("eth1").size(), 1u);

    const EXC_Packet data = FromClient(80, EXC_TCP_ACK | EXC_TCP_PSH, 1001, 7001).PayloadOfSize(1460);
    ASSERT_EQ(data.Build().size(), 1500u);
    Inject(*a_, "eth0", Framed(data, kRouterMacA, kEthA));
    const auto tunnel = Tunnel();
    ASSERT_EQ(tunnel.size(), 2u);
    for (const auto& f : tunnel) EXPECT_TRUE(EXC_ChecksumsValid(f));
    const auto toServer = EXC_WireCapture(b_->M()).TakeFrom("eth1");
    ASSERT_EQ(toServer.size(), 1u);
    EXPECT_FRAME_EQ(toServer[0], Framed(EXC_Packet()
                                            .IPv4(kReturnB, kServerB)
                                            .TCP(kEphemeral, 8080, EXC_TCP_ACK | EXC_TCP_PSH)
                                            .Seq(1001)
                                            .Ack(7001)
                                            .PayloadOfSize(1460),
                                        kEthB, kServerMacB));
    EXPECT_TRUE(EXC_ChecksumsValid(toServer[0]));
}

// What comes out of the tunnel reaches site B's own stack only through a
// collocated server: a tunnelled SYN for a port site B does not serve is
// dropped there.
TEST_F(TwoSiteTest, TheTunnelLeadsToTheStackOnlyThroughACollocatedServer) {
    a_->Run([&] {
        ASSERT_EQ(site::AddPort(kClusterKey, {.usPort = 443}), 0);
        ASSERT_EQ(
            site::AddServer(
                kClusterKey, 443,
                {.ulKey = 2, .ulAddr = kWanB, .usMapPort = 443, .mac = kWanMacB, .bRemote = true, .ulRouter = kWanB}),
            0);
    });
    const EXC_Packet syn = FromClient(443, EXC_TCP_SYN, 1000, 0);
    Inject(*a_, "eth0", Framed(syn, kRouterMacA, kEthA));
    ASSERT_EQ(Tunnel().size(), 1u);
    EXPECT_TRUE(EXC_WireCapture(b_->M()).Take().empty());
    EXPECT_TRUE(kern::KernelIpReceived(b_->M()).empty());

    // Collocated there, the same SYN is delivered to site B's stack.
    b_->Run([&] {
        ASSERT_EQ(site::AddPort(kClusterKey, {.usPort = 443}), 0);
        site::Server colo{.ulKey = 12, .ulAddr = EXC_IpAddr(10, 2, 0, 12), .usMapPort = 443, .mac = kServerMacB};
        colo.bCollocated = true;
        ASSERT_EQ(site::AddServer(kClusterKey, 443, colo), 0);
    });
    Inject(*a_, "eth0", Framed(FromClient(443, EXC_TCP_SYN, 5000, 0), kRouterMacA, kEthA));
    ASSERT_EQ(Tunnel().size(), 1u);
    const std::vector<kern::Received> got = kern::KernelIpReceived(b_->M());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strDev, "wan0");
    EXPECT_PACKET_EQ(got[0].bytes, FromClient(443, EXC_TCP_SYN, 5000, 0).Build());
}

}  // namespace
