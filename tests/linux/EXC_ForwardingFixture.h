// A loaded machine configured by command records alone, with frames in and
// captured frames out, both built with the packet builder.
//
//   clients --- router 10.0.0.254 --- eth0 10.0.0.1 (own address)   cluster 10.0.0.100
//   servers 10.0.1.11-14, return address 10.0.1.200,
//   the router toward other sites 10.0.1.254 ------ eth1 10.0.1.1
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/netsim.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/EXC_WireCapture.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "EXC_SiteCommands.h"

namespace fw {

constexpr u32 kNfa = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kCluster = EXC_IpAddr(10, 0, 0, 100);
constexpr u32 kClusterKey = 1;
constexpr u32 kRouter = EXC_IpAddr(10, 0, 0, 254);
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u16 kClientPort = 40000;
constexpr u32 kReturn = EXC_IpAddr(10, 0, 1, 200);
constexpr u32 kRemoteRouter = EXC_IpAddr(10, 0, 1, 254);

constexpr EXC_Mac kEth0Mac = {0x02, 0, 0, 0, 0, 0x01};
constexpr EXC_Mac kEth1Mac = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr EXC_Mac kRouterMac = {0x02, 0xAA, 0, 0, 0, 0xFE};
constexpr EXC_Mac kRemoteRouterMac = {0x02, 0xBB, 0, 0, 0, 0xFE};

// The wide-area tunnel as it lies on the wire.
constexpr u16 kGreKeyFlags = 0x2000;
constexpr u32 kGreKeyWideArea = 0xDEADBEEF;
constexpr u16 kFirstGreId = 0xDEAD;

constexpr EXC_Mac ServerMac(u32 ulKey) { return {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(ulKey)}; }
constexpr u32 ServerAddr(u32 ulKey) { return EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey)); }

// A local server on eth1's subnet, its address 10.0.1.<key>.
inline site::Server LocalServer(u32 ulKey, u16 usMapPort) {
    return {.ulKey = ulKey, .ulAddr = ServerAddr(ulKey), .usMapPort = usMapPort, .mac = ServerMac(ulKey)};
}

// The packet with an Ethernet header from src to dst.
inline std::vector<u8> Framed(const EXC_Packet& pkt, const EXC_Mac& src, const EXC_Mac& dst) {
    return EXC_Packet(pkt).Eth(src, dst).Build();
}

// An IPv4 + GRE packet around the inner packet, as the module sends it:
// TTL 32, DF clear.
inline EXC_Packet Gre(u32 ulSrc, u32 ulDst, u16 usId, const std::vector<u8>& inner) {
    std::vector<u8> body(8);
    EXC_StBe16(body.data(), 0, kGreKeyFlags);
    EXC_StBe16(body.data(), 2, 0x0800);
    EXC_StBe32(body.data(), 4, kGreKeyWideArea);
    body.insert(body.end(), inner.begin(), inner.end());
    return EXC_Packet().IPv4(ulSrc, ulDst).Id(usId).Ttl(32).Protocol(47).Payload(body);
}

// Where a frame ends up.
constexpr const char* kLocalStack = "(local stack)";
constexpr const char* kNowhere = "(nowhere)";

// One frame in on a device, and what must come of it: a frame out of a
// device, a packet handed to the local stack, or nothing.
struct Hop {
    const char* what;
    const char* pszIn;
    std::vector<u8> in;
    const char* pszOut;
    std::vector<u8> want;  // a frame; for the local stack the packet
    // The device the stack hears it from, when not the one it came in on.
    const char* pszLocalDev = nullptr;
};

class ForwardingTest : public EXC_LoadedMachineTest {
protected:
    EXC_HostConfig Config() override {
        return {.strDevices = "eth0 mac=02:00:00:00:00:01 10.0.0.1/24; eth1 mac=02:00:00:00:01:01 10.0.1.1/24"};
    }
    void SetUp() override {
        EXC_LoadedMachineTest::SetUp();
        kern::SetNeighbour(M(), Dev("eth0"), kRouter, kRouterMac);
        kern::SetNeighbour(M(), Dev("eth1"), kRemoteRouter, kRemoteRouterMac);
        for (u32 ulKey = 11; ulKey <= 14; ++ulKey)
            kern::SetNeighbour(M(), Dev("eth1"), ServerAddr(ulKey), ServerMac(ulKey));
        site::StandAlone();
        ASSERT_EQ(site::Executor(kNfa, kRouter, kRouterMac), 0);
        ASSERT_EQ(site::Cluster(kCluster, kClusterKey), 0);
    }
    void TearDown() override {
        (void)kern::RunBacklog(M());
        EXC_LoadedMachineTest::TearDown();
    }

    kern::Machine& M() { return lm_->M(); }
    net_device* Dev(const char* pszName) { return kern::FindDevice(M(), pszName); }

    // A port of the cluster with one server.
    void Service(const site::Port& port, const site::Server& server) {
        ASSERT_EQ(site::AddPort(kClusterKey, port), 0);
        ASSERT_EQ(site::AddServer(kClusterKey, port.usPort, server), 0);
    }

    void Inject(const char* pszDev, const std::vector<u8>& frame) {
        kern::InjectFrame(Dev(pszDev), frame);
        (void)kern::RunBacklog(M());
    }
    std::vector<kern::Frame> Sent() { return EXC_WireCapture(M()).Take(); }

    // Each hop's frame in, then exactly its outcome, byte by byte; whatever
    // leaves has valid checksums.
    void ExpectHops(std::span<const Hop> hops) {
        for (const Hop& h : hops) {
            SCOPED_TRACE(h.what);
            kern::ClearKernelReceived(M());
            Inject(h.pszIn, h.in);
            const std::vector<kern::Frame> sent = Sent();
            const std::vector<kern::Received> local = kern::KernelIpReceived(M());
            if (h.pszOut == kNowhere) {
                EXPECT_TRUE(sent.empty());
                EXPECT_TRUE(local.empty());
            } else if (h.pszOut == kLocalStack) {
                EXPECT_TRUE(sent.empty());
                ASSERT_EQ(local.size(), 1u);
                EXPECT_EQ(local[0].strDev, h.pszLocalDev != nullptr ? h.pszLocalDev : h.pszIn);
                EXPECT_PACKET_EQ(local[0].bytes, h.want);
            } else {
                EXPECT_TRUE(local.empty());
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].strDev, h.pszOut);
                EXPECT_FRAME_EQ(sent[0].bytes, h.want);
                EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));
            }
        }
    }
};

}  // namespace fw
