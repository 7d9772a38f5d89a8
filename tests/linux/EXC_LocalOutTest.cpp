// The local-output hook: what the machine sends itself from ulNFA to a
// cluster or return address is dispatched; everything else goes on.
#include <gtest/gtest.h>

#include <vector>

#include "../../model/EXC_ModelState.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "EXC_DataPathFixture.h"

namespace dp {
namespace {

constexpr EXC_Mac kClusterMac = {0x02, 0xEE, 0, 0, 0, 100};

class LocalOutTest : public DataPathTest {
protected:
    void SetUp() override {
        DataPathTest::SetUp();
        kern::SetNeighbour(M(), eth0_, kCluster, kClusterMac);
    }
    int Send(const EXC_Packet& pkt) { return kern::LocalOut(M(), pkt.Build()); }
};

TEST_F(LocalOutTest, OnlyOwnPacketsToAClusterOrReturnAddressAreDispatched) {
    MacPortWithServer();
    const auto tcp = [](u32 src, u32 dst) { return EXC_Packet().IPv4(src, dst).TCP(kClientPort, 80, EXC_TCP_SYN); };
    const struct {
        const char* what;
        EXC_Packet pkt;
        int iVerdict;
        u64 ullDispatched;
        const char* pszDev;  // where it left, null: nowhere yet
    } cases[] = {
        {"ICMP", EXC_Packet().IPv4(kNfa, kCluster).Protocol(EXC_IPPROTO_ICMP).PayloadOfSize(8), NF_ACCEPT, 0, "eth0"},
        {"from another own address", tcp(kEth1Addr, kCluster), NF_ACCEPT, 0, "eth0"},
        {"to an address that is neither", tcp(kNfa, EXC_IpAddr(10, 0, 0, 9)), NF_ACCEPT, 0, nullptr},
        {"a SYN to the cluster: to the server", tcp(kNfa, kCluster), NF_STOLEN, 1, "eth1"},
        {"to a port the cluster lacks: the kernel sends it on",
         EXC_Packet(tcp(kNfa, kCluster)).TCP(kClientPort, 81, 0x02), NF_ACCEPT, 1, "eth0"},
        // Its first bytes read as the ports of the connection the SYN made.
        {"a later fragment, on its own", EXC_Packet(tcp(kNfa, kCluster)).Fragment(10, false), NF_STOLEN, 1, "eth1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 ullPackets = E()->ullPackets;
        EXPECT_EQ(Send(c.pkt), c.iVerdict);
        EXPECT_EQ(E()->ullPackets - ullPackets, c.ullDispatched);
        std::vector<kern::Frame> sent;
        for (kern::Frame& f : Sent())
            if (EXC_LdBe16(f.bytes.data(), 12) == ETH_P_IP) sent.push_back(std::move(f));  // not the ARP queries
        if (c.pszDev == nullptr) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].strDev, c.pszDev);
        // It leaves as the stack sent it (checksums completed by the stack).
        const std::vector<u8> ip = c.pkt.Build();
        EXPECT_EQ(std::vector<u8>(sent[0].bytes.begin() + 14 + 20, sent[0].bytes.end()),
                  std::vector<u8>(ip.begin() + 20, ip.end()));
        EXPECT_TRUE(EXC_ChecksumsValid(sent[0].bytes));
    }
}

TEST_F(LocalOutTest, ShortPacketsGoOn) {
    const auto runt = [](u32 dst) { return EXC_Packet().IPv4(kNfa, dst).Protocol(EXC_IPPROTO_TCP).PayloadOfSize(10); };
    EXPECT_EQ(Send(runt(kCluster)), NF_ACCEPT);
    EXPECT_EQ(E()->ullLocalDelivered, 0u);
    EXPECT_EQ(E()->ullShortDropped, 0u);
    EXPECT_EQ(Send(runt(EXC_LOCAL_HOST)), NF_ACCEPT);
    EXPECT_EQ(E()->ullLocalDelivered, 1u);
    EXPECT_EQ(E()->ullPackets, 0u);
}

TEST_F(LocalOutTest, ReturnAddressesAreLookedUpToo) {
    constexpr u32 kReturnAddr = EXC_IpAddr(10, 0, 1, 200);
    {
        EXC_LockGuard g(E()->lockExecutor);
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, EXC_NULL_ADDRESS, kReturnAddr), 0);
    }
    kern::SetNeighbour(M(), eth1_, kReturnAddr, kClusterMac);
    // No cluster has it: the dispatcher leaves it to the stack, which sends it.
    EXPECT_EQ(Send(EXC_Packet().IPv4(kNfa, kReturnAddr).UDP(5000, 53).Payload("q")), NF_ACCEPT);
    EXPECT_EQ(E()->ullPackets, 1u);
    EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace dp
