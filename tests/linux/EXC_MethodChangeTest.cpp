// A port switched to content-based routing and back to MAC forwarding by
// the controller forwards again: no engine handshake is left behind.
#include <gtest/gtest.h>

#include "../../model/EXC_ClusterSet.h"
#include "../../model/EXC_ModelTypes.h"
#include "EXC_ForwardingFixture.h"

namespace fw {
namespace {

using MethodChangeTest = ForwardingTest;

EXC_Port* PortOf(u16 usPort) {
    EXC_Cluster* pclus = nullptr;
    if (EXC_CSFindClusterByKey(peTheVXExecutor->pcs, kClusterKey, &pclus) != 0) return nullptr;
    for (EXC_Port* p = pclus->pportHead; p != nullptr; p = p->pportNext)
        if (p->usPort == EXC_htons(usPort)) return p;
    return nullptr;
}

TEST_F(MethodChangeTest, MacAfterContentRoutingForwardsTheSyn) {
    constexpr u16 kContentRouting = 2;
    Service({.usPort = 80, .usMethod = kContentRouting}, LocalServer(11, 80));
    EXC_Port* pport = PortOf(80);
    ASSERT_NE(pport, nullptr);
    ASSERT_EQ(pport->bKCBR, 1);
    EXC_Command set = site::ServerSelector(EXC_COMMAND_SetPort, kClusterKey, 80);
    set.U16(site::PortRec::kMethod, site::kMac).U8(site::PortRec::kFlagMethod, 1);
    ASSERT_EQ(set.Run(), 0);
    EXPECT_EQ(pport->sMethod, EXC_METHOD_MAC);
    EXPECT_EQ(pport->bKCBR, 0);

    // The controller reads the method back as MAC.
    EXC_Command get = site::ServerSelector(EXC_COMMAND_GetPort, kClusterKey, 80);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_EQ(get.R16(site::PortRec::kMethod), site::kMac);

    // The SYN leaves for the server as it came, and nothing answers it here.
    const EXC_Packet syn = EXC_Packet().IPv4(kClient, kCluster).TCP(kClientPort, 80, EXC_TCP_SYN).Seq(1000);
    const Hop hops[] = {
        {"SYN", "eth0", Framed(syn, kRouterMac, kEth0Mac), "eth1", Framed(syn, kEth1Mac, ServerMac(11))},
    };
    ExpectHops(hops);
}

}  // namespace
}  // namespace fw
